// The agent's clipboard on sway (Qt's wayland platform), where it works reliably: the person's copies
// reach the supporter while the agent's window has the keyboard focus, or once it gets it back; the
// supporter's text reaches the person's other programs right after an input event in the agent's window.
// The agent runs as its own process (WaylandClipboardAgent); wl-copy and wl-paste (Debian package
// wl-clipboard) are the person's other programs.
#include "platform/wayland/WlrInputEventPoster.h"
#include "tests/support/EventLoop.h"
#include "tests/wlroots/SwayHeadless.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <memory>
#include <vector>

namespace korventa {
namespace {

using namespace std::chrono_literals;

QProcessEnvironment onSway(const QString& socketPath) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("WAYLAND_DISPLAY"), socketPath);
  env.remove(QStringLiteral("DISPLAY"));
  return env;
}

// What the supporter got: the text of a "clipboard" message in one piece.
QString supporterText(const QString& line) {
  if (!line.startsWith(QStringLiteral("sent "))) return {};
  const QJsonObject message = QJsonDocument::fromJson(line.mid(5).toUtf8()).object();
  return message.value(QStringLiteral("kind")).toString() == QStringLiteral("clipboard")
             ? message.value(QStringLiteral("text")).toString()
             : QString();
}

class WlrClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"wl-copy", "wl-paste"}) {
      ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
          << tool << " is needed (Debian package wl-clipboard)";
    }
    QString error;
    ASSERT_TRUE(sway_.start(&error)) << error.toStdString();
    sway_.exportDisplay();
    // The person's keyboard and pointer: without a keyboard on the seat no window has the keyboard focus.
    poster_ = std::make_shared<WlrInputEventPoster>();
    ASSERT_TRUE(poster_->isOpen());
    ASSERT_TRUE(agent_.startProgram(QStringLiteral(KORVENTA_WAYLAND_CLIPBOARD_AGENT), sway_.socketPath(), &error))
        << error.toStdString();
    ASSERT_TRUE(agent_.waitFor([](const QString& line) { return line == QStringLiteral("focus in"); }, 10s))
        << agent_.lines().join(QStringLiteral(" | ")).toStdString();
  }
  void TearDown() override {
    for (const auto& copier : copiers_) {
      copier->kill();
      copier->waitForFinished(3000);
    }
  }

  // The person copies `text` in another program (which keeps serving it until the test ends); returns
  // once other programs paste it.
  void personCopies(const QString& text) {
    auto copier = std::make_unique<QProcess>();
    copier->setProcessEnvironment(onSway(sway_.socketPath()));
    copier->start(QStringLiteral("wl-copy"), {QStringLiteral("--foreground"), text});
    ASSERT_TRUE(copier->waitForStarted(5000));
    copiers_.push_back(std::move(copier));
    ASSERT_TRUE(test::waitUntil([&] { return personPastes() == text; })) << personPastes().toStdString();
  }
  // What the person's other programs paste.
  QString personPastes() {
    QProcess paste;
    paste.setProcessEnvironment(onSway(sway_.socketPath()));
    paste.start(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")});
    paste.waitForFinished(5000);
    return QString::fromUtf8(paste.readAllStandardOutput());
  }
  bool supporterGets(const QString& text) {
    return agent_.waitFor([&](const QString& line) { return supporterText(line) == text; }).has_value();
  }

  test::SwayHeadless sway_{{1280, 720}};
  std::shared_ptr<WlrInputEventPoster> poster_;
  test::WaylandTestClient agent_;
  std::vector<std::unique_ptr<QProcess>> copiers_;
};

TEST_F(WlrClipboardTest, CopiesReachTheSupporterWithTheFocusAndSupporterTextsAfterAClick) {
  {
    SCOPED_TRACE("a copy while the agent's window has the keyboard focus");
    personCopies(QStringLiteral("kopiert mit Fokus"));
    EXPECT_TRUE(supporterGets(QStringLiteral("kopiert mit Fokus")))
        << agent_.lines().join(QStringLiteral(" | ")).toStdString();
  }
  {
    // The copy above is newer than the window's last input event: without the click the compositor
    // would refuse the agent's selection.
    SCOPED_TRACE("the supporter's text right after a click into the agent's window");
    poster_->post(InputEvent::mouse(InputEvent::Type::leftMouseDown, QPointF(200, 200)));
    poster_->post(InputEvent::mouse(InputEvent::Type::leftMouseUp, QPointF(200, 200)));
    test::pumpFor(300ms);
    const QJsonObject message{{QStringLiteral("kind"), QStringLiteral("clipboard")},
                              {QStringLiteral("text"), QStringLiteral("vom Supporter: Grüße €")}};
    agent_.send(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    EXPECT_TRUE(test::waitUntil([&] { return personPastes() == QStringLiteral("vom Supporter: Grüße €"); }))
        << personPastes().toStdString();
  }
  {
    SCOPED_TRACE("a copy while another window has the focus, reported when the agent's window has it again");
    test::WaylandTestClient other;
    QString error;
    ASSERT_TRUE(other.start(sway_.socketPath(), {1280, 720}, &error)) << error.toStdString();
    ASSERT_TRUE(agent_.waitFor([](const QString& line) { return line == QStringLiteral("focus out"); }));
    personCopies(QStringLiteral("kopiert ohne Fokus"));
    agent_.clear();
  }  // the other window closes: the agent's has the focus again
  EXPECT_TRUE(supporterGets(QStringLiteral("kopiert ohne Fokus")))
      << agent_.lines().join(QStringLiteral(" | ")).toStdString();
}

}  // namespace
}  // namespace korventa

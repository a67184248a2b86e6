/*
 * Runs a peer in a child process and talks to it over pipes, one JSON object per line in each
 * direction. start() launches the process and waits for its ready event, send() writes commands to
 * its stdin, and readLines() turns its stdout into entries of events_, which keeps them in order
 * of arrival. waitFor() searches that list, and request() and channelMessage() are built on it, so
 * a caller notes a position in the list before acting and searches from there. The destructor asks
 * the process to exit before resorting to kill().
 */
#include "tests/screen/BrowserPeer.h"

#include "tests/support/EventLoop.h"

#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <csignal>
#include <unistd.h>

namespace korventa::test {

BrowserPeer::BrowserPeer(const QJsonObject& options) : options_(options) {
  connect(&process_, &QProcess::readyReadStandardOutput, this, [this] { readLines(); });
  connect(&process_, &QProcess::readyReadStandardError, this,
          [this] { stderr_ += process_.readAllStandardError(); });
  // Its own process group, so that kill() takes Chromium down with node.
  process_.setChildProcessModifier([] { ::setpgid(0, 0); });
}

BrowserPeer::~BrowserPeer() {
  if (process_.state() != QProcess::NotRunning) {
    // The exit command must be written before the channel is closed, since nothing can be sent
    // afterwards. A process that hasn't ended after ten seconds is killed with its whole group.
    send(QJsonObject{{QStringLiteral("type"), QStringLiteral("exit")}});
    process_.closeWriteChannel();
    if (!process_.waitForFinished(10000)) kill();
  }
}

bool BrowserPeer::start(std::chrono::milliseconds timeout) {
  clock_.start();
  if (options_.value(QStringLiteral("browser")).toString() == QLatin1String("aiortc")) {
    // Debian's python3 (where python3-aiortc lives), whatever python3 comes first on the PATH.
    process_.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(KORVENTA_SOURCE_DIR "/tests/screen/aiortc-offerer.py")});
  } else {
    process_.setWorkingDirectory(QStringLiteral(KORVENTA_SOURCE_DIR "/tests/browser"));
    process_.start(QStringLiteral("node"), {QStringLiteral(KORVENTA_SOURCE_DIR "/tests/browser/offerer.mjs"),
                                            QString::fromUtf8(QJsonDocument(options_).toJson(QJsonDocument::Compact))});
  }
  if (!process_.waitForStarted(10000)) return false;
  // The search begins at event 0, so a ready event that arrived while the process was still
  // starting is found too.
  return waitFor(QStringLiteral("ready"), timeout).has_value();
}

void BrowserPeer::send(const QJsonObject& command) {
  if (QThread::currentThread() != thread()) {
    // The command is captured by value because the caller's object may be gone when the main
    // thread gets to it. The QPointer turns the call into nothing if the peer was destroyed in
    // between.
    QMetaObject::invokeMethod(this, [self = QPointer<BrowserPeer>(this), command] {
      if (self) self->send(command);
    }, Qt::QueuedConnection);
    return;
  }
  // Without a running process the command is dropped silently, and a request() waiting for its
  // reply ends by timeout.
  if (process_.state() != QProcess::Running) return;
  process_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
}

void BrowserPeer::sendSignal(const QJsonObject& payload) {
  send(QJsonObject{{QStringLiteral("type"), QStringLiteral("signal")}, {QStringLiteral("payload"), payload}});
}

void BrowserPeer::readLines() {
  pending_ += process_.readAllStandardOutput();
  int newline;
  // A read can end in the middle of a line. Given {"a":1}, a newline and {"b", the loop handles
  // the first object and leaves {"b" in pending_ until the rest arrives.
  while ((newline = pending_.indexOf('\n')) >= 0) {
    const QByteArray line = pending_.left(newline);
    pending_.remove(0, newline + 1);
    const QJsonObject event = QJsonDocument::fromJson(line).object();
    // Text that isn't a JSON object, and the empty object, are skipped and take up no position in
    // events_.
    if (event.isEmpty()) continue;
    // Stored before onSignal runs, so a handler that looks at events() already finds this one.
    events_.push_back(event);
    if (qEnvironmentVariableIsSet("KORVENTA_TRACE_BROWSER")) {
      std::fprintf(stderr, "[browser %lld ms] %s\n", static_cast<long long>(clock_.elapsed()), line.left(160).constData());
    }
    if (event.value(QStringLiteral("type")).toString() == QLatin1String("signal") && onSignal) {
      onSignal(event.value(QStringLiteral("payload")).toObject());
    }
  }
}

std::optional<QJsonObject> BrowserPeer::waitFor(const QString& type, std::chrono::milliseconds timeout,
                                                const std::function<bool(const QJsonObject&)>& match,
                                                std::size_t from) {
  std::optional<QJsonObject> found;
  waitUntil([&] {
    // Each pass scans again from the start position, so match may see the same event several
    // times. The index stays usable when new events make the vector reallocate.
    for (std::size_t i = from; i < events_.size(); ++i) {
      if (events_[i].value(QStringLiteral("type")).toString() == type && (!match || match(events_[i]))) {
        found = events_[i];
        return true;
      }
    }
    return false;
  }, timeout);
  return found;
}

std::optional<QJsonObject> BrowserPeer::request(const QJsonObject& command, const QString& replyType,
                                                std::chrono::milliseconds timeout) {
  // Taken before sending, so that an older reply of the same type isn't mistaken for the answer to
  // this command.
  const std::size_t from = events_.size();
  send(command);
  return waitFor(replyType, timeout, {}, from);
}

std::optional<QJsonObject> BrowserPeer::channelMessage(const QString& kind, std::size_t from,
                                                       std::chrono::milliseconds timeout) {
  std::optional<QJsonObject> message;
  // The decoded message is kept by the match function itself, because waitFor() would return the
  // outer event with the text still encoded. Text that isn't a JSON object decodes to an empty
  // one, whose missing kind matches nothing.
  waitFor("message", timeout, [&](const QJsonObject& event) {
    const QJsonObject decoded = QJsonDocument::fromJson(event.value("text").toString().toUtf8()).object();
    if (decoded.value("kind") != kind) return false;
    message = decoded;
    return true;
  }, from);
  return message;
}

void BrowserPeer::sendOnChannel(const QByteArray& text) {
  request(QJsonObject{{"type", "send"}, {"messages", QJsonArray{QJsonObject{{"text", QString::fromUtf8(text)}}}}},
          "sent");
}

void BrowserPeer::kill() {
  const qint64 pid = process_.processId();
  // The negative id addresses the process group set up in the constructor. The check matters
  // because processId() is 0 when nothing runs, and signalling 0 would hit the test's own group.
  if (pid > 0) ::kill(-pid_t(pid), SIGKILL);
  process_.waitForFinished(5000);
}

QString BrowserPeer::errors() const {
  QString text = QString::fromUtf8(stderr_);
  // Error events follow the raw stderr text, one per line, in the order they arrived.
  for (const QJsonObject& event : events_) {
    if (event.value(QStringLiteral("type")).toString() == QLatin1String("error")) {
      text += QLatin1Char('\n') + event.value(QStringLiteral("message")).toString();
    }
  }
  return text;
}

}  // namespace korventa::test

#pragma once
// Fakes for what the session asks of the system and of the screen-sharing peer.

#include "input/RemoteInputInjector.h"
#include "platform/Attention.h"
#include "platform/Permissions.h"
#include "screen/ScreenSharing.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace korventa::test {

class FakePermissions : public Permissions {
 public:
  bool screen = true;
  bool accessibility = true;
  QStringList requests;  // "screenCapture", "accessibility"
  QList<QUrl> openedPages;

  bool screenCaptureGranted() override { return screen; }
  bool accessibilityGranted() override { return accessibility; }
  void requestScreenCapture() override { requests << QStringLiteral("screenCapture"); }
  void requestAccessibility() override { requests << QStringLiteral("accessibility"); }
  void openSettingsPage(const QUrl& url) override { openedPages << url; }
};

class FakeAttention : public Attention {
 public:
  QStringList calls;
  void requestUserAttention() override { calls << QStringLiteral("attention"); }
  void activateApplication() override { calls << QStringLiteral("activate"); }
};

// Records what the session does with it. Like a real peer it reports the close that stop() causes
// (at once, from inside stop()), and it can be told to fail inside start().
class FakeScreenSharing : public ScreenSharing {
 public:
  explicit FakeScreenSharing(std::shared_ptr<RemoteInputInjector> injector) : injector(std::move(injector)) {}

  void start(const QJsonArray& ice) override {
    ++starts;
    iceServers = ice;
    if (failOnStart && onClosed) onClosed();
  }
  void handleRemoteSignal(const QJsonObject& payload) override { remoteSignals << payload; }
  void stop() override {
    ++stops;
    if (reportCloseOnStop && onClosed) onClosed();
  }
  void sendToSupporter(const QJsonObject& message) override { sentToSupporter << message; }

  std::shared_ptr<RemoteInputInjector> injector;
  int starts = 0;
  int stops = 0;
  QJsonArray iceServers;
  QList<QJsonObject> remoteSignals;
  QList<QJsonObject> sentToSupporter;
  bool failOnStart = false;
  bool reportCloseOnStop = true;
};

}  // namespace korventa::test

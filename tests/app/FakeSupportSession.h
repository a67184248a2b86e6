/*
 * Feeds a view with session state from plain fields and records what the view does with it. A test
 * writes a field through a setter, the setter emits the change signal, QML bindings read the
 * property again, and the getter raises that property's count in `reads`. In the other direction
 * an invokable operation raises its count in `calls` and changes nothing else, so a reaction on
 * the screen has to be set by the test. Neither hash is cleared here; a test that wants a fresh
 * count empties it itself.
 */
#pragma once
// A stand-in for SupportSession in pure view tests: the same properties and operations, values set by
// the test, every property read counted (to see which ones a screen reads) and every operation call
// counted (to see what a click did).

#include "chat/SessionChat.h"
#include "consent/PersonAllowances.h"
#include "history/SessionHistory.h"
#include "transfer/FileReceiving.h"
#include "transfer/FileSending.h"
#include "transfer/SessionActivity.h"

#include <QHash>
#include <QObject>
#include <QString>

namespace korventa::test {

// QML finds these properties by name at run time, so a misspelt one gives the view an undefined
// value instead of a build error. The three supporter properties share one signal, as do status
// and statusDetail, so one emission makes the bindings on each of them read again.
class FakeSupportSession : public QObject {
  Q_OBJECT
  Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(QString deviceId READ deviceId NOTIFY deviceIdChanged)
  Q_PROPERTY(QString code READ code NOTIFY codeChanged)
  Q_PROPERTY(QString supporter READ supporter NOTIFY supporterChanged)
  Q_PROPERTY(bool supporterVerified READ supporterVerified NOTIFY supporterChanged)
  Q_PROPERTY(QString supporterOrganisation READ supporterOrganisation NOTIFY supporterChanged)
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  Q_PROPERTY(QString statusDetail READ statusDetail NOTIFY statusChanged)
  Q_PROPERTY(bool screenGranted READ screenGranted NOTIFY screenGrantedChanged)
  Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY accessibilityGrantedChanged)
  Q_PROPERTY(bool online READ online NOTIFY onlineChanged)
  Q_PROPERTY(bool sessionRunning READ sessionRunning NOTIFY sessionRunningChanged)
  Q_PROPERTY(bool reconfirmPending READ reconfirmPending NOTIFY reconfirmPendingChanged)
  Q_PROPERTY(qint64 sessionStartedAtMs READ sessionStartedAtMs NOTIFY sessionStartedAtMsChanged)
  Q_PROPERTY(bool codeRenewedAfterGuesses READ codeRenewedAfterGuesses NOTIFY codeRenewedAfterGuessesChanged)
  Q_PROPERTY(bool screenLocked READ screenLocked NOTIFY screenLockedChanged)
  // The real switches and chat: plain objects the test drives directly.
  Q_PROPERTY(QObject* allowances READ allowancesObject CONSTANT)
  Q_PROPERTY(QObject* chat READ chatObject CONSTANT)
  Q_PROPERTY(QObject* incomingFile READ incomingFileObject CONSTANT)
  Q_PROPERTY(QObject* activity READ activityObject CONSTANT)
  Q_PROPERTY(QObject* outgoingFiles READ outgoingFilesObject CONSTANT)
  Q_PROPERTY(QObject* history READ historyObject CONSTANT)

 public:
  // The values run from 0 for connecting to 3 for connected. Q_ENUM registers them with the
  // meta-object system, so QML can handle the property's value.
  enum Phase { connecting, ready, incoming, connected };
  Q_ENUM(Phase)

  Phase phase() const { return counted("phase", phase_); }
  // A direct C++ call counts as a read just as a QML binding does, so a test that checks `reads`
  // should not call the getters in between.
  QString deviceId() const { return counted("deviceId", deviceId_); }
  QString code() const { return counted("code", code_); }
  QString supporter() const { return counted("supporter", supporter_); }
  bool supporterVerified() const { return counted("supporterVerified", supporterVerified_); }
  QString supporterOrganisation() const { return counted("supporterOrganisation", supporterOrganisation_); }
  QString status() const { return counted("status", status_); }
  QString statusDetail() const { return counted("statusDetail", statusDetail_); }
  bool screenGranted() const { return counted("screenGranted", screenGranted_); }
  bool accessibilityGranted() const { return counted("accessibilityGranted", accessibilityGranted_); }
  bool online() const { return counted("online", online_); }
  bool sessionRunning() const { return counted("sessionRunning", sessionRunning_); }
  bool reconfirmPending() const { return counted("reconfirmPending", reconfirmPending_); }
  qint64 sessionStartedAtMs() const { return counted("sessionStartedAtMs", sessionStartedAtMs_); }
  bool codeRenewedAfterGuesses() const { return counted("codeRenewedAfterGuesses", codeRenewedAfterGuesses_); }
  bool screenLocked() const { return counted("screenLocked", screenLocked_); }

  // The count covers fetching the object itself; reading a property of the object, such as a
  // single switch, is not counted. The pointer passed to counted() is a temporary that lives until
  // the return value has been made from it.
  QObject* allowancesObject() const { return counted("allowances", &allowances); }
  QObject* chatObject() const { return counted("chat", &chat); }
  // Mutable, like the other child objects, because the const getter hands out a non-const pointer
  // to it. The session owns these objects by value, so their addresses stay the same for its whole
  // life, as the CONSTANT properties promise.
  mutable PersonAllowances allowances;
  QObject* incomingFileObject() const { return counted("incomingFile", &incomingFile); }
  QObject* activityObject() const { return counted("activity", &activity); }
  mutable SessionChat chat;
  mutable SessionActivity activity;
  QObject* outgoingFilesObject() const { return counted("outgoingFiles", &outgoingFiles); }
  mutable FileSending outgoingFiles;
  QObject* historyObject() const { return counted("history", &history); }
  mutable SessionHistory history{QString()};  // in memory only
  mutable FileReceiving incomingFile{FileReceiving::Settings{}};

  void setPhase(Phase v) { assign(phase_, v, &FakeSupportSession::phaseChanged); }
  void setDeviceId(const QString& v) { assign(deviceId_, v, &FakeSupportSession::deviceIdChanged); }
  void setCode(const QString& v) { assign(code_, v, &FakeSupportSession::codeChanged); }
  // Changes the name alone; the verified flag and the organisation keep their values.
  void setSupporter(const QString& v) { assign(supporter_, v, &FakeSupportSession::supporterChanged); }
  // A name the server checked, with its organisation.
  void setVerifiedSupporter(const QString& name, const QString& organisation) {
    // All three fields are written before the one signal goes out, so a binding that runs on it
    // cannot see the new name with the old flag or organisation.
    supporterVerified_ = true;
    supporterOrganisation_ = organisation;
    supporter_ = name;
    // Emitted even when the values are the same as before, unlike the setters that go through
    // assign().
    emit supporterChanged();
  }
  void setStatus(const QString& code, const QString& detail = {}) {
    // Code and detail are compared together: the same code with a new detail still counts as a
    // change and is announced.
    if (status_ == code && statusDetail_ == detail) return;
    status_ = code;
    statusDetail_ = detail;
    emit statusChanged();
  }
  void setScreenGranted(bool v) { assign(screenGranted_, v, &FakeSupportSession::screenGrantedChanged); }
  void setAccessibilityGranted(bool v) {
    assign(accessibilityGranted_, v, &FakeSupportSession::accessibilityGrantedChanged);
  }
  void setOnline(bool v) { assign(online_, v, &FakeSupportSession::onlineChanged); }
  void setSessionRunning(bool v) { assign(sessionRunning_, v, &FakeSupportSession::sessionRunningChanged); }
  void setReconfirmPending(bool v) { assign(reconfirmPending_, v, &FakeSupportSession::reconfirmPendingChanged); }
  void setCodeRenewedAfterGuesses(bool v) {
    assign(codeRenewedAfterGuesses_, v, &FakeSupportSession::codeRenewedAfterGuessesChanged);
  }
  void setScreenLocked(bool v) { assign(screenLocked_, v, &FakeSupportSession::screenLockedChanged); }
  void setSessionStartedAtMs(qint64 v) {
    assign(sessionStartedAtMs_, v, &FakeSupportSession::sessionStartedAtMsChanged);
  }

  // operator[] creates a missing entry as 0 before the increment, so the first call leaves 1.
  Q_INVOKABLE void start() { ++calls["start"]; }
  Q_INVOKABLE void refreshPermissions() { ++calls["refreshPermissions"]; }
  Q_INVOKABLE void requestScreenCapture() { ++calls["requestScreenCapture"]; }
  Q_INVOKABLE void requestAccessibility() { ++calls["requestAccessibility"]; }
  Q_INVOKABLE void requestInputMonitoring() { ++calls["requestInputMonitoring"]; }
  Q_INVOKABLE void approve() { ++calls["approve"]; }
  Q_INVOKABLE void deny() { ++calls["deny"]; }
  Q_INVOKABLE void hangup() { ++calls["hangup"]; }
  Q_INVOKABLE void continueSession() { ++calls["continueSession"]; }

  // How often each property was read, and each operation called, since the last reset.
  mutable QHash<QString, int> reads;
  // Holds an entry just for operations that were called, so size() is the number of different
  // operations used, not the number of calls.
  QHash<QString, int> calls;

 signals:
  void phaseChanged();
  void deviceIdChanged();
  void codeChanged();
  void supporterChanged();
  void statusChanged();
  void screenGrantedChanged();
  void accessibilityGrantedChanged();
  void onlineChanged();
  void sessionRunningChanged();
  void reconfirmPendingChanged();
  void sessionStartedAtMsChanged();
  void codeRenewedAfterGuessesChanged();
  void screenLockedChanged();

 private:
  template <typename T>
  const T& counted(const char* name, const T& value) const {
    // Works in a const getter because `reads` is mutable.
    ++reads[QString::fromLatin1(name)];
    return value;
  }
  template <typename T>
  void assign(T& field, const T& value, void (FakeSupportSession::*changed)()) {
    // An unchanged value emits nothing and causes no new reads: setOnline(false) on a new object
    // is silent, since online_ starts as false.
    if (field == value) return;
    field = value;
    // The field is already set here, because bindings read it back while the signal is being
    // delivered.
    emit(this->*changed)();
  }

  // The starting state is a session still connecting, without permissions or supporter; the ID and
  // the code are dashes rather than empty texts.
  Phase phase_ = connecting;
  QString deviceId_ = QStringLiteral("—");
  QString code_ = QStringLiteral("——————");
  QString supporter_;
  bool supporterVerified_ = false;
  QString supporterOrganisation_;
  QString status_ = QStringLiteral("connecting");
  QString statusDetail_ = QStringLiteral("127.0.0.1:8443");
  bool screenGranted_ = false;
  bool accessibilityGranted_ = false;
  bool online_ = false;
  bool sessionRunning_ = false;
  bool reconfirmPending_ = false;
  qint64 sessionStartedAtMs_ = 0;
  bool codeRenewedAfterGuesses_ = false;
  bool screenLocked_ = false;
};

}  // namespace korventa::test

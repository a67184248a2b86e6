#pragma once
// The agent's state as the window shows it, and everything that changes it: the signalling client's
// reports, the person's decisions and the screen-sharing peer of a running remote session. One instance
// lives for the whole run. Main thread only (the one exception is the peer's local signal, which is
// handed to the client from whatever thread produces it).

#include "screen/ScreenSharing.h"
#include "history/SessionTally.h"
#include "session/SessionExtension.h"
#include "session/SessionStatus.h"
#include "signalling/Requester.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

class QTimer;

#include <chrono>
#include <functional>
#include <memory>
#include <vector>
#include <optional>

namespace korventa {

class Attention;
class InputEventPoster;
class FileReceiving;
class FileSending;
class PersonAllowances;
class Permissions;
class SessionActivity;
class SessionChat;
class SessionHistory;
class RemoteInputInjector;
class SupportSettings;
class SupportSignalClient;
class SessionReconfirmation;

using ScreenSharingFactory =
    std::function<std::shared_ptr<ScreenSharing>(std::shared_ptr<RemoteInputInjector> injector)>;

class SupportSession : public QObject {
  Q_OBJECT
  Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(QString deviceId READ deviceId NOTIFY deviceIdChanged)
  Q_PROPERTY(QString code READ code NOTIFY codeChanged)
  // Who asks or is connected: the name the server checked, or else the name the requester typed;
  // `supporterVerified` says which. The organisation comes only with a checked name.
  Q_PROPERTY(QString supporter READ supporter NOTIFY supporterChanged)
  Q_PROPERTY(bool supporterVerified READ supporterVerified NOTIFY supporterChanged)
  Q_PROPERTY(QString supporterOrganisation READ supporterOrganisation NOTIFY supporterChanged)
  // The status line as a code (SessionStatus's name) and its detail; the window says it in words.
  Q_PROPERTY(QString status READ statusName NOTIFY statusChanged)
  Q_PROPERTY(QString statusDetail READ statusDetail NOTIFY statusChanged)
  Q_PROPERTY(bool screenGranted READ screenGranted NOTIFY screenGrantedChanged)
  Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY accessibilityGrantedChanged)
  Q_PROPERTY(bool online READ online NOTIFY onlineChanged)
  // A screen-sharing peer exists. Stays true while the server connection is lost, so the window can keep
  // showing the running session and its hang-up control.
  Q_PROPERTY(bool sessionRunning READ sessionRunning NOTIFY sessionRunningChanged)
  // The signalling server's host as configured.
  Q_PROPERTY(QString host READ host CONSTANT)
  // A running remote session asks whether it may go on ("Sitzung fortsetzen?"); continueSession() or
  // hangup() answers, and no answer within reconfirmAnswerTime ends it.
  Q_PROPERTY(bool reconfirmPending READ reconfirmPending NOTIFY reconfirmPendingChanged)
  // The server renewed the code because wrong codes were tried for this device; true for
  // codeNoticeDuration after that renewal (or until the next code or registration).
  Q_PROPERTY(bool codeRenewedAfterGuesses READ codeRenewedAfterGuesses NOTIFY codeRenewedAfterGuessesChanged)
  // The person's screen is locked: the supporter's input waits until it is unlocked.
  Q_PROPERTY(bool screenLocked READ screenLocked NOTIFY screenLockedChanged)
  // When the running remote session started, in milliseconds since the epoch; 0 when none runs.
  Q_PROPERTY(qint64 sessionStartedAtMs READ sessionStartedAtMs NOTIFY sessionStartedAtMsChanged)
  // The person's switches of the running remote session (consent/PersonAllowances.h).
  Q_PROPERTY(QObject* allowances READ allowancesObject CONSTANT)
  // The chat of the running remote session (chat/SessionChat.h).
  Q_PROPERTY(QObject* chat READ chatObject CONSTANT)
  // A file the supporter sends to the person (transfer/FileReceiving.h).
  Q_PROPERTY(QObject* incomingFile READ incomingFileObject CONSTANT)
  // Files the person sends to the supporter (transfer/FileSending.h).
  Q_PROPERTY(QObject* outgoingFiles READ outgoingFilesObject CONSTANT)
  // What moved in the latest remote session (transfer/SessionActivity.h).
  Q_PROPERTY(QObject* activity READ activityObject CONSTANT)
  // The person's history of remote sessions ("Verlauf", history/SessionHistory.h).
  Q_PROPERTY(QObject* history READ historyObject CONSTANT)

 public:
  enum class Phase { connecting, ready, incoming, connected };
  Q_ENUM(Phase)

  // Delay of the one reconnect attempt after each report that the server connection is down.
  static constexpr std::chrono::milliseconds reconnectDelay{3000};
  // How long the window says that the code was renewed after wrong guesses.
  static constexpr std::chrono::milliseconds codeNoticeDuration{15000};
  // How long the question whether a running session may go on waits for an answer.
  static constexpr std::chrono::milliseconds reconfirmAnswerTime{60000};

  struct Dependencies {
    std::shared_ptr<SupportSettings> settings;
    std::shared_ptr<Permissions> permissions;
    std::shared_ptr<Attention> attention;
    // The system's input, for the session's one injector.
    std::shared_ptr<InputEventPoster> inputPoster;
    // Makes the peer of one remote session, around the session's injector.
    ScreenSharingFactory makeScreenSharing;
    // Features carried on the supporter's data channel; each is told of every remote session.
    std::vector<std::shared_ptr<SessionExtension>> extensions;
    // Tests only: a shorter reconnect delay, and a fixed computer name to register under.
    std::chrono::milliseconds reconnectDelay = SupportSession::reconnectDelay;
    std::function<QString()> computerName;
    // Tests only: the length of the minute of "support.reconfirmMinutes", and of the wait for an answer.
    std::chrono::milliseconds reconfirmMinute = std::chrono::minutes(1);
    std::chrono::milliseconds reconfirmAnswerTime = SupportSession::reconfirmAnswerTime;
    // Tests only: a shorter notice of a code renewed after wrong guesses.
    std::chrono::milliseconds codeNoticeDuration = SupportSession::codeNoticeDuration;
    // Where received files go; unset: the person's download folder (QStandardPaths::DownloadLocation).
    std::function<QString()> downloadFolder;
    // Tests only: a shorter wait for the person's answer to a file.
    std::optional<std::chrono::milliseconds> fileAnswerTime;
    // The file of the person's session history; empty: kept in memory only.
    QString historyFile;
  };

  // Sets the initial state, creates the signalling client and the injector and queries the permissions.
  // Does not connect.
  explicit SupportSession(Dependencies dependencies, QObject* parent = nullptr);
  ~SupportSession() override;

  Phase phase() const { return phase_; }
  QString deviceId() const { return deviceId_; }
  QString code() const { return code_; }
  QString supporter() const { return requester_.name; }
  bool supporterVerified() const { return requester_.verified; }
  QString supporterOrganisation() const { return requester_.organisation; }
  Requester requester() const { return requester_; }
  SessionStatus status() const { return status_; }
  QString statusName() const { return sessionStatusName(status_); }
  QString statusDetail() const { return statusDetail_; }
  bool screenGranted() const { return screenGranted_; }
  bool accessibilityGranted() const { return accessibilityGranted_; }
  bool online() const { return online_; }
  bool sessionRunning() const { return webrtc_ != nullptr; }
  QString host() const { return host_; }
  bool reconfirmPending() const { return reconfirmPending_; }
  bool codeRenewedAfterGuesses() const { return codeRenewedAfterGuesses_; }
  qint64 sessionStartedAtMs() const { return sessionStartedAtMs_; }
  bool screenLocked() const { return screenLocked_; }
  // The desktop locked (true) or unlocked the screen. While it is locked no input of the supporter is
  // carried out, whatever the person allows.
  void setScreenLocked(bool locked);
  // Until the next question whether the session may go on, or while it is asked until the session ends.
  std::optional<std::chrono::milliseconds> reconfirmDueIn() const;

  std::optional<QString> pendingSessionId() const { return pendingSessionId_; }
  std::optional<QString> activeSessionId() const { return activeSessionId_; }
  std::shared_ptr<RemoteInputInjector> injector() const { return injector_; }
  PersonAllowances& allowances() const { return *allowances_; }
  SessionChat& chat() const { return *chat_; }
  FileReceiving& incomingFile() const { return *fileReceiving_; }
  QObject* allowancesObject() const;
  QObject* chatObject() const;
  QObject* incomingFileObject() const;
  FileSending& outgoingFiles() const { return *fileSending_; }
  QObject* outgoingFilesObject() const;
  SessionActivity& activity() const { return *activity_; }
  QObject* activityObject() const;
  SessionHistory& history() const { return *history_; }
  QObject* historyObject() const;
  // A clipboard text went to the person (`toPerson`) or from them, of `bytes` in UTF-8: counted for the
  // session's report and history (the clipboard feature is handed in, so it reports here).
  void clipboardTextMoved(bool toPerson, qint64 bytes);
  // The signalling client, for diagnostics and tests. Its slots are the session's reactions.
  SupportSignalClient& signalClient() const { return *client_; }
  // Time left until each scheduled reconnect attempt, earliest first.
  QList<std::chrono::milliseconds> pendingReconnects() const;

  // Queries the permissions again, then connects (the window calls this once its content is shown).
  Q_INVOKABLE void start();
  Q_INVOKABLE void refreshPermissions();
  Q_INVOKABLE void requestScreenCapture();
  Q_INVOKABLE void requestAccessibility();
  Q_INVOKABLE void requestInputMonitoring();
  // Allow the pending request: answers the server; the session starts when the server says so.
  Q_INVOKABLE void approve();
  // Refuse the pending request (if any) and return to ready.
  Q_INVOKABLE void deny();
  // End the running remote session.
  Q_INVOKABLE void hangup();
  // Answer "Fortsetzen" to the question whether the running session may go on.
  Q_INVOKABLE void continueSession();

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
  void codeRenewedAfterGuessesChanged();
  void sessionStartedAtMsChanged();
  void screenLockedChanged();
  void pendingSessionIdChanged();
  void activeSessionIdChanged();

 private:
  void wire();
  void handleState(bool up);
  void handleRegistered(const QString& deviceId, const QString& code);
  void handleCode(const QString& code, bool afterGuesses);
  void setCodeRenewedAfterGuesses(bool renewed);
  void handleConnectionRequest(const QString& sessionId, const Requester& requester);
  void handleSessionStart(const QString& sessionId, const QString& role, const QJsonArray& iceServers);
  void handleSignal(const QString& sessionId, const QJsonObject& payload);
  void handleSessionEnd(const QString& sessionId, const QString& reason);
  void scheduleReconnect();
  void endLocal(SessionStatus status, const QString& detail = {});
  // Ends a remote session that its peer cannot carry on, telling the supporter.
  void endFailed(SessionStatus status);
  // Stops a peer that is no longer the session's and lets it go once the current call has returned (the
  // running call may be the peer's own report).
  void stopAndRelease(std::shared_ptr<ScreenSharing> peer);
  void openSettings(const QString& page);
  // The running session is over: its report goes to the server and its entry into the history.
  void recordEnd(const QString& sessionId);

  template <typename T>
  void assign(T& field, const T& value, void (SupportSession::*changed)());
  void setPhase(Phase phase) { assign(phase_, phase, &SupportSession::phaseChanged); }
  void setStatus(SessionStatus status, const QString& detail = {});
  void setPendingSessionId(const std::optional<QString>& id) {
    assign(pendingSessionId_, id, &SupportSession::pendingSessionIdChanged);
  }
  void setActiveSessionId(const std::optional<QString>& id) {
    assign(activeSessionId_, id, &SupportSession::activeSessionIdChanged);
  }
  void setWebrtc(std::shared_ptr<ScreenSharing> peer);
  void connectExtensions(const std::shared_ptr<ScreenSharing>& peer, quint64 generation);
  void endExtensions();
  void applyControl();  // the person's control switch, unless the screen is locked
  void askToContinue();
  void setReconfirmPending(bool pending) {
    assign(reconfirmPending_, pending, &SupportSession::reconfirmPendingChanged);
  }

  std::shared_ptr<SupportSettings> settings_;
  std::shared_ptr<Permissions> permissions_;
  std::shared_ptr<Attention> attention_;
  ScreenSharingFactory makeScreenSharing_;
  std::shared_ptr<PersonAllowances> allowances_;
  std::shared_ptr<SessionChat> chat_;
  std::shared_ptr<FileReceiving> fileReceiving_;
  std::shared_ptr<FileSending> fileSending_;
  SessionActivity* activity_ = nullptr;  // child of the session
  SessionHistory* history_ = nullptr;    // child of the session
  SessionTally tally_;                   // what moved in the running session
  Requester sessionRequester_;           // who asked for the running session
  // The session's own features first, then the ones handed in.
  std::vector<std::shared_ptr<SessionExtension>> extensions_;
  bool extensionsRunning_ = false;
  std::chrono::milliseconds reconnectDelay_;
  std::chrono::milliseconds reconfirmMinute_;
  SessionReconfirmation* reconfirmation_ = nullptr;  // child of the session
  QTimer* codeNoticeTimer_ = nullptr;                // child of the session
  QString host_;

  Phase phase_ = Phase::connecting;
  QString deviceId_;
  QString code_;
  Requester requester_;
  SessionStatus status_ = SessionStatus::connecting;
  QString statusDetail_;
  bool screenGranted_ = false;
  bool accessibilityGranted_ = false;
  bool online_ = false;
  bool reconfirmPending_ = false;
  bool codeRenewedAfterGuesses_ = false;
  qint64 sessionStartedAtMs_ = 0;
  bool screenLocked_ = false;

  std::shared_ptr<SupportSignalClient> client_;
  std::shared_ptr<RemoteInputInjector> injector_;
  std::shared_ptr<ScreenSharing> webrtc_;
  quint64 peerGeneration_ = 0;  // which peer's reports count
  std::optional<QString> pendingSessionId_;
  std::optional<QString> activeSessionId_;
  // The session that ended here last: the server's end for it may still come, with its reason.
  std::optional<QString> endedSessionId_;
  // The request the person allowed with "Zulassen"; only a session start for this ID may share the screen.
  std::optional<QString> approvedSessionId_;
};

}  // namespace korventa

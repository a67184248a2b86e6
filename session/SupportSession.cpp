#include "session/SupportSession.h"

#include "chat/SessionChat.h"
#include "consent/PersonAllowances.h"
#include "history/SessionHistory.h"
#include "input/RemoteInputInjector.h"
#include "platform/Attention.h"
#include "platform/Permissions.h"
#include "settings/SupportSettings.h"
#include "session/SessionReconfirmation.h"
#include "transfer/FileReceiving.h"
#include "transfer/FileSending.h"
#include "transfer/SessionActivity.h"
#include "signalling/SupportSignalClient.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QThread>
#include <QDateTime>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <utility>

Q_LOGGING_CATEGORY(lcSession, "korventa.session")

namespace korventa {

namespace {

// Why the window's status line names an end the peer reported.
SessionStatus failureStatus(SharingFailure failure) {
  switch (failure) {
    case SharingFailure::sharingCancelled:
      return SessionStatus::sharingCancelled;
    case SharingFailure::sharingRefused:
      return SessionStatus::sharingRefused;
    case SharingFailure::sharingEnded:
      return SessionStatus::sharingEnded;
    case SharingFailure::sharingUnavailable:
      return SessionStatus::sharingUnavailable;
    case SharingFailure::unsupportedVideo:
      return SessionStatus::unsupportedVideo;
    case SharingFailure::unsupportedOffer:
      break;
  }
  return SessionStatus::unsupportedOffer;
}

const QString kSettingsPrefix = QStringLiteral("x-apple.systempreferences:com.apple.preference.security?");
const char* const kReconnectTimerName = "korventa-reconnect";

// The client may be let go on a thread that relays a local signal at that moment; it is a QObject of the
// main thread, so it is then deleted there.
void releaseClient(SupportSignalClient* client) {
  if (client->thread() == QThread::currentThread()) {
    delete client;
  } else {
    client->deleteLater();
  }
}

}  // namespace

void SupportSession::setStatus(SessionStatus status, const QString& detail) {
  if (status_ == status && statusDetail_ == detail) return;
  status_ = status;
  statusDetail_ = detail;
  emit statusChanged();
}

template <typename T>
void SupportSession::assign(T& field, const T& value, void (SupportSession::*changed)()) {
  if (field == value) return;
  field = value;
  emit(this->*changed)();
}

SupportSession::SupportSession(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      settings_(std::move(dependencies.settings)),
      permissions_(std::move(dependencies.permissions)),
      attention_(std::move(dependencies.attention)),
      makeScreenSharing_(std::move(dependencies.makeScreenSharing)),
      allowances_(std::make_shared<PersonAllowances>(
          SessionAllowances{settings_->allowControl(), settings_->allowClipboard(), settings_->allowFiles()})),
      chat_(std::make_shared<SessionChat>()),
      extensions_{allowances_, chat_},
      reconnectDelay_(dependencies.reconnectDelay),
      reconfirmMinute_(dependencies.reconfirmMinute),
      reconfirmation_(new SessionReconfirmation(dependencies.reconfirmAnswerTime, this)) {
  host_ = settings_->host();
  const std::optional<QUrl> endpoint = SupportSettings::endpointUrl(host_);

  phase_ = Phase::connecting;
  deviceId_ = QString(QChar(0x2014));
  code_ = QString(6, QChar(0x2014));
  requester_ = {};
  // A host that forms no endpoint is said so at once; the client then never connects.
  status_ = endpoint ? SessionStatus::connecting : SessionStatus::invalidHost;
  statusDetail_ = host_;
  screenGranted_ = false;
  accessibilityGranted_ = false;
  online_ = false;
  if (!endpoint) qCWarning(lcSession) << "the configured signalling host forms no valid URL:" << host_;

  const QList<QSslCertificate> extraCas = settings_->caCertificates();
  if (extraCas.isEmpty() && !settings_->caCertificatesPath().isEmpty()) {
    qCWarning(lcSession) << "no certificates could be read from" << settings_->caCertificatesPath();
  }
  client_ = std::shared_ptr<SupportSignalClient>(new SupportSignalClient(endpoint, settings_, extraCas),
                                                 &releaseClient);
  if (dependencies.computerName) client_->setComputerNameSource(std::move(dependencies.computerName));
  injector_ = std::make_shared<RemoteInputInjector>(std::move(dependencies.inputPoster));
  for (auto& extension : dependencies.extensions) extensions_.push_back(std::move(extension));
  FileReceiving::Settings files;
  files.downloadFolder = dependencies.downloadFolder ? std::move(dependencies.downloadFolder) : [] {
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  };
  files.maxFileBytes = settings_->maxFileMiB() * 1024 * 1024;
  if (dependencies.fileAnswerTime) files.answerTime = *dependencies.fileAnswerTime;
  fileReceiving_ = std::make_shared<FileReceiving>(std::move(files));
  fileSending_ = std::make_shared<FileSending>();
  activity_ = new SessionActivity(this);
  history_ = new SessionHistory(dependencies.historyFile, this);

  codeNoticeTimer_ = new QTimer(this);
  codeNoticeTimer_->setSingleShot(true);
  codeNoticeTimer_->setInterval(dependencies.codeNoticeDuration);
  QObject::connect(codeNoticeTimer_, &QTimer::timeout, this, [this] { setCodeRenewedAfterGuesses(false); });

  wire();
  refreshPermissions();
}

// Nothing is sent and nothing is stopped; later reports of the client and the peer find the session gone.
SupportSession::~SupportSession() = default;

QObject* SupportSession::allowancesObject() const { return allowances_.get(); }
QObject* SupportSession::chatObject() const { return chat_.get(); }
QObject* SupportSession::incomingFileObject() const { return fileReceiving_.get(); }
QObject* SupportSession::activityObject() const { return activity_; }
QObject* SupportSession::historyObject() const { return history_; }
QObject* SupportSession::outgoingFilesObject() const { return fileSending_.get(); }

void SupportSession::clipboardTextMoved(bool toPerson, qint64 bytes) {
  if (!webrtc_) return;
  tally_.clipboardMoved(toPerson ? SessionTally::Direction::toPerson : SessionTally::Direction::fromPerson, bytes);
}

void SupportSession::wire() {
  QPointer<SupportSession> self(this);
  client_->onState = [self](bool up) {
    if (self) self->handleState(up);
  };
  client_->onRegistered = [self](const QString& deviceId, const QString& code) {
    if (self) self->handleRegistered(deviceId, code);
  };
  client_->onCode = [self](const QString& code, bool afterGuesses) {
    if (self) self->handleCode(code, afterGuesses);
  };
  client_->onConnectionRequest = [self](const QString& sessionId, const Requester& requester) {
    if (self) self->handleConnectionRequest(sessionId, requester);
  };
  client_->onSessionStart = [self](const QString& sessionId, const QString& role, const QJsonArray& ice) {
    if (self) self->handleSessionStart(sessionId, role, ice);
  };
  client_->onSignal = [self](const QString& sessionId, const QJsonObject& payload) {
    if (self) self->handleSignal(sessionId, payload);
  };
  client_->onSessionEnd = [self](const QString& sessionId, const QString& reason) {
    if (self) self->handleSessionEnd(sessionId, reason);
  };
  // Taking control away drops the supporter's input at once, and giving it back lets it through at once.
  QObject::connect(allowances_.get(), &PersonAllowances::controlChanged, this, [this] { applyControl(); });
  QObject::connect(fileReceiving_.get(), &FileReceiving::fileSaved, activity_, &SessionActivity::fileReceived);
  QObject::connect(fileSending_.get(), &FileSending::fileSent, activity_, &SessionActivity::fileSent);
  QObject::connect(fileReceiving_.get(), &FileReceiving::fileSaved, this,
                   [this](const QString& name, qint64 size, const QByteArray& sha256) {
                     tally_.fileMoved(SessionTally::Direction::toPerson, name, size, sha256);
                   });
  QObject::connect(fileSending_.get(), &FileSending::fileSent, this,
                   [this](const QString& name, qint64 size, const QByteArray& sha256) {
                     tally_.fileMoved(SessionTally::Direction::fromPerson, name, size, sha256);
                   });
  chat_->onMessageMoved = [this](bool fromSupporter) {
    tally_.chatMoved(fromSupporter ? SessionTally::Direction::toPerson : SessionTally::Direction::fromPerson);
  };
  // A file offer is a question like a connection request: the window comes forward.
  QObject::connect(fileReceiving_.get(), &FileReceiving::changed, this, [this] {
    if (fileReceiving_->state() == FileReceiving::State::asking && attention_) {
      attention_->requestUserAttention();
      attention_->activateApplication();
    }
  });
  QObject::connect(allowances_.get(), &PersonAllowances::filesChanged, this, [this] {
    if (allowances_->files()) return;
    fileReceiving_->filesNoLongerAllowed();
    fileSending_->filesNoLongerAllowed();
  });
  reconfirmation_->onAsk = [this] { askToContinue(); };
  // Silence is taken as a hang-up: the supporter is told, as with "Verbindung beenden".
  reconfirmation_->onExpired = [this] { endFailed(SessionStatus::noAnswer); };
}

// --- permissions ---------------------------------------------------------------------------------

void SupportSession::start() {
  refreshPermissions();
  client_->connect();
}

void SupportSession::refreshPermissions() {
  assign(screenGranted_, permissions_->screenCaptureGranted(), &SupportSession::screenGrantedChanged);
  assign(accessibilityGranted_, permissions_->accessibilityGranted(),
         &SupportSession::accessibilityGrantedChanged);
}

void SupportSession::requestScreenCapture() {
  permissions_->requestScreenCapture();
  openSettings(QStringLiteral("Privacy_ScreenCapture"));
}

void SupportSession::requestAccessibility() {
  permissions_->requestAccessibility();
  openSettings(QStringLiteral("Privacy_Accessibility"));
}

void SupportSession::requestInputMonitoring() { openSettings(QStringLiteral("Privacy_ListenEvent")); }

void SupportSession::openSettings(const QString& page) {
  const QUrl url(kSettingsPrefix + page, QUrl::StrictMode);
  if (!url.isValid()) return;
  permissions_->openSettingsPage(url);
}

// --- registration and presence -------------------------------------------------------------------

void SupportSession::handleState(bool up) {
  assign(online_, up, &SupportSession::onlineChanged);
  if (up) {
    if (phase_ == Phase::connecting) setStatus(SessionStatus::registering);
    return;
  }
  setStatus(SessionStatus::serverLost);
  setPhase(Phase::connecting);
  scheduleReconnect();
}

void SupportSession::scheduleReconnect() {
  // One attempt per down report; attempts are neither merged nor cancelled. The timer is a child of the
  // session, so an attempt dies with it.
  auto* timer = new QTimer(this);
  timer->setObjectName(QString::fromLatin1(kReconnectTimerName));
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, this, [this, timer] {
    timer->deleteLater();
    client_->connect();
  });
  timer->start(reconnectDelay_);
}

QList<std::chrono::milliseconds> SupportSession::pendingReconnects() const {
  QList<std::chrono::milliseconds> left;
  const auto timers = findChildren<QTimer*>(QString::fromLatin1(kReconnectTimerName), Qt::FindDirectChildrenOnly);
  for (const QTimer* timer : timers) {
    if (timer->isActive()) left.append(timer->remainingTimeAsDuration());
  }
  std::sort(left.begin(), left.end());
  return left;
}

void SupportSession::handleRegistered(const QString& deviceId, const QString& code) {
  setCodeRenewedAfterGuesses(false);
  assign(deviceId_, deviceId, &SupportSession::deviceIdChanged);
  assign(code_, code, &SupportSession::codeChanged);
  setPhase(Phase::ready);
  setStatus(screenGranted_ && accessibilityGranted_ ? SessionStatus::ready : SessionStatus::permissionsMissing);
}

void SupportSession::handleCode(const QString& code, bool afterGuesses) {
  assign(code_, code, &SupportSession::codeChanged);
  setCodeRenewedAfterGuesses(afterGuesses);
}

void SupportSession::setCodeRenewedAfterGuesses(bool renewed) {
  if (renewed) codeNoticeTimer_->start();
  else codeNoticeTimer_->stop();
  assign(codeRenewedAfterGuesses_, renewed, &SupportSession::codeRenewedAfterGuessesChanged);
}

// --- connection requests and decisions -----------------------------------------------------------

void SupportSession::handleConnectionRequest(const QString& sessionId, const Requester& requester) {
  setPendingSessionId(sessionId);
  // A new request is a new question: an earlier "Zulassen" does not carry over to it.
  approvedSessionId_.reset();
  assign(requester_, requester, &SupportSession::supporterChanged);
  // What the header said about an earlier request or session is over; a running session keeps its line.
  if (!activeSessionId_) setStatus(SessionStatus::incomingRequest);
  setPhase(Phase::incoming);
  if (attention_) {
    attention_->requestUserAttention();
    attention_->activateApplication();
  }
}

void SupportSession::approve() {
  if (!pendingSessionId_) return;
  client_->accept(*pendingSessionId_);
  approvedSessionId_ = pendingSessionId_;
  setStatus(SessionStatus::establishing);
}

void SupportSession::deny() {
  if (pendingSessionId_) client_->reject(*pendingSessionId_);
  setPendingSessionId(std::nullopt);
  approvedSessionId_.reset();
  setPhase(Phase::ready);
  setStatus(SessionStatus::ready);
}

// --- remote session lifecycle --------------------------------------------------------------------

void SupportSession::handleSessionStart(const QString& sessionId, const QString& /*role*/,
                                        const QJsonArray& iceServers) {
  // The screen is shared only for the request the person allowed.
  if (!approvedSessionId_ || *approvedSessionId_ != sessionId) {
    qCInfo(lcSession) << "ignoring a session start that was not allowed:" << sessionId;
    return;
  }
  std::shared_ptr<ScreenSharing> peer = makeScreenSharing_ ? makeScreenSharing_(injector_) : nullptr;
  if (!peer) {
    qCWarning(lcSession) << "no screen-sharing peer could be made for" << sessionId;
    return;
  }
  approvedSessionId_.reset();  // one start per "Zulassen"
  if (webrtc_) {
    // An earlier peer is stopped before the new one takes its place; its reports no longer count.
    if (activeSessionId_) recordEnd(*activeSessionId_);
    ++peerGeneration_;
    endExtensions();
    stopAndRelease(webrtc_);
  }

  setActiveSessionId(sessionId);
  std::weak_ptr<SupportSignalClient> client = client_;
  // May run on a library thread: it touches nothing but the client, whose signal() is thread-safe.
  peer->onLocalSignal = [client, sessionId](const QJsonObject& payload) {
    if (auto c = client.lock()) c->signal(sessionId, payload);
  };
  const quint64 generation = ++peerGeneration_;
  QPointer<SupportSession> self(this);
  peer->onClosed = [self, generation] {
    // A report of a peer that is no longer the session's (for example the close that stop() caused)
    // does not end anything.
    if (self && self->webrtc_ && self->peerGeneration_ == generation) self->endLocal(SessionStatus::peerLost);
  };
  peer->onFailed = [self, generation](SharingFailure failure) {
    if (self && self->webrtc_ && self->peerGeneration_ == generation) self->endFailed(failureStatus(failure));
  };
  setWebrtc(peer);
  tally_.clear();
  sessionRequester_ = requester_;  // a request during the session changes requester_, not who this one is
  connectExtensions(peer, generation);
  peer->start(iceServers);
  // The peer may have reported its end from inside start().
  if (webrtc_ != peer) return;
  setPhase(Phase::connected);
  setStatus(SessionStatus::supporterConnected);
  assign(sessionStartedAtMs_, QDateTime::currentMSecsSinceEpoch(), &SupportSession::sessionStartedAtMsChanged);
  setReconfirmPending(false);
  reconfirmation_->begin(settings_->reconfirmMinutes() * reconfirmMinute_);
}

void SupportSession::askToContinue() {
  setReconfirmPending(true);
  if (attention_) {
    attention_->requestUserAttention();
    attention_->activateApplication();
  }
}

void SupportSession::continueSession() {
  if (!reconfirmPending_) return;
  reconfirmation_->confirm();
  setReconfirmPending(false);
}

std::optional<std::chrono::milliseconds> SupportSession::reconfirmDueIn() const { return reconfirmation_->dueIn(); }

void SupportSession::handleSignal(const QString& sessionId, const QJsonObject& payload) {
  // Only the running session's payloads reach its peer.
  if (webrtc_ && activeSessionId_ == sessionId) webrtc_->handleRemoteSignal(payload);
}

void SupportSession::handleSessionEnd(const QString& sessionId, const QString& reason) {
  // An end ends the running session or the pending request it names, or, once the peer's close has
  // already ended that session here, gives its reason; one for any other ID is not ours.
  const bool endedHere = !activeSessionId_ && !pendingSessionId_ && endedSessionId_ == sessionId;
  if (activeSessionId_ != sessionId && pendingSessionId_ != sessionId && !endedHere) {
    qCInfo(lcSession) << "ignoring the end of a session that is not this device's:" << sessionId;
    return;
  }
  // A request that ends before its session started was no session: the server's reason says it all
  // ("Supporter hat die Anfrage zurückgezogen", "Anfrage abgelaufen").
  if (pendingSessionId_ && !activeSessionId_) {
    if (reason.isEmpty()) {
      endLocal(SessionStatus::requestEnded);
    } else {
      endLocal(SessionStatus::requestEndedByServer, reason);
    }
    return;
  }
  endLocal(SessionStatus::ended, reason);
}

void SupportSession::hangup() {
  if (activeSessionId_) client_->hangup(*activeSessionId_);
  endLocal(SessionStatus::hungUp);
}

void SupportSession::endFailed(SessionStatus status) {
  // The supporter is told as with a hang-up, so their side does not wait for a stream that never comes.
  if (activeSessionId_) client_->hangup(*activeSessionId_);
  endLocal(status);
}

void SupportSession::endLocal(SessionStatus status, const QString& detail) {
  if (webrtc_ && activeSessionId_) recordEnd(*activeSessionId_);
  if (webrtc_) {
    std::shared_ptr<ScreenSharing> peer = webrtc_;
    ++peerGeneration_;
    setWebrtc(nullptr);
    endExtensions();
    stopAndRelease(std::move(peer));
  }
  reconfirmation_->end();
  setReconfirmPending(false);
  assign(sessionStartedAtMs_, qint64{0}, &SupportSession::sessionStartedAtMsChanged);
  if (activeSessionId_) endedSessionId_ = activeSessionId_;
  setActiveSessionId(std::nullopt);
  setPendingSessionId(std::nullopt);
  approvedSessionId_.reset();
  setStatus(status, detail);
  setPhase(Phase::ready);
}

void SupportSession::recordEnd(const QString& sessionId) {
  client_->report(sessionId, tally_.toJson());
  SessionHistory::Session entry;
  entry.supporter = sessionRequester_.name;
  entry.organisation = sessionRequester_.organisation;
  entry.verified = sessionRequester_.verified;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // A peer that ended from inside its start never set a start time.
  entry.startedAtMs = sessionStartedAtMs_ > 0 ? sessionStartedAtMs_ : now;
  entry.durationMs = now - entry.startedAtMs;
  entry.moved = tally_;
  history_->add(entry);
  tally_.clear();
}

void SupportSession::stopAndRelease(std::shared_ptr<ScreenSharing> peer) {
  peer->stop();
  // Released on the next turn of the event loop: the running call may be the peer's own onClosed.
  QMetaObject::invokeMethod(this, [peer = std::move(peer)]() mutable { peer.reset(); }, Qt::QueuedConnection);
}

void SupportSession::connectExtensions(const std::shared_ptr<ScreenSharing>& peer, quint64 generation) {
  QPointer<SupportSession> self(this);
  auto current = [self, generation] { return self && self->webrtc_ && self->peerGeneration_ == generation; };
  peer->onChannelOpen = [self, current] {
    if (!current()) return;
    for (const auto& extension : self->extensions_) extension->channelOpened();
  };
  peer->onSupporterMessage = [self, current](const QJsonObject& message) {
    if (!current()) return;
    // What the person has not allowed never reaches its feature.
    if (!self->allowances_->permits(message.value(QLatin1String("kind")).toString())) return;
    for (const auto& extension : self->extensions_) {
      if (extension->handle(message)) return;
    }
  };
  std::weak_ptr<ScreenSharing> weakPeer = peer;
  for (const auto& extension : extensions_) {
    extension->begin([self, weakPeer, current](const QJsonObject& message) {
      auto p = weakPeer.lock();
      if (!p || !current()) return;
      if (self->allowances_->permits(message.value(QLatin1String("kind")).toString())) p->sendToSupporter(message);
    });
  }
  activity_->clear();
  peer->onFileChannelOpen = [self, current] {
    if (current()) self->fileSending_->channelOpened();
  };
  peer->onFileChannelMessage = [self, current](const QByteArray& bytes) {
    if (!current()) return;
    const std::optional<transfer::FileMessage> message = transfer::decodeFileMessage(bytes);
    if (!message) return;
    if (transfer::isPersonsTransfer(*message)) {
      self->fileSending_->handle(*message);
    } else {
      self->fileReceiving_->handle(*message);
    }
  };
  fileSending_->begin(
      FileSending::Channel{
          [weakPeer, current](const QJsonObject& message) {
            auto p = weakPeer.lock();
            if (p && current()) p->sendOnFileChannel(message);
          },
          [weakPeer, current](const QByteArray& bytes) {
            auto p = weakPeer.lock();
            if (p && current()) p->sendBinaryOnFileChannel(bytes);
          },
          [weakPeer]() -> quint64 {
            auto p = weakPeer.lock();
            return p ? p->fileChannelBufferedAmount() : 0;
          },
          [weakPeer]() -> qint64 {
            auto p = weakPeer.lock();
            return p ? p->fileChannelBudgetBps() : 0;
          }},
      [self] { return self && self->allowances_->files(); });
  fileReceiving_->begin(
      [weakPeer, current](const QJsonObject& message) {
        auto p = weakPeer.lock();
        if (p && current()) p->sendOnFileChannel(message);
      },
      [self] { return self && self->allowances_->files(); }, requester_.name);
  extensionsRunning_ = true;
  applyControl();
}

void SupportSession::applyControl() { injector_->setControlAllowed(allowances_->control() && !screenLocked_); }

void SupportSession::setScreenLocked(bool locked) {
  if (locked == screenLocked_) return;
  screenLocked_ = locked;
  applyControl();
  emit screenLockedChanged();
}

void SupportSession::endExtensions() {
  if (!extensionsRunning_) return;
  extensionsRunning_ = false;
  for (const auto& extension : extensions_) extension->end();
  fileReceiving_->end();
  fileSending_->end();
}

void SupportSession::setWebrtc(std::shared_ptr<ScreenSharing> peer) {
  if (webrtc_ == peer) return;
  const bool wasRunning = webrtc_ != nullptr;
  webrtc_ = std::move(peer);
  if (wasRunning != (webrtc_ != nullptr)) emit sessionRunningChanged();
}

}  // namespace korventa

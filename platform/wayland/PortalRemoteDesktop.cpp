/*
 * Runs one portal session over D-Bus, from its creation to the input sent into it. start() sets
 * off a chain in which each successful answer issues the next call: create the session, select
 * devices if input is wanted, select monitors, start, open the PipeWire connection. Only then is
 * the state running, which input calls require. One request is pending at a time; its path and the
 * member function to continue with are shared fields. A failure on the way, or the desktop closing
 * the session, returns to idle and is reported through onFailed, while a plain close() reports
 * nothing.
 */
#include "platform/wayland/PortalRemoteDesktop.h"

#include "platform/DesktopOffer.h"
#include "platform/wayland/PortalNames.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QPointer>

#include <algorithm>
#include <utility>

Q_LOGGING_CATEGORY(lcPortal, "korventa.portal")

namespace korventa {

namespace {

constexpr std::uint32_t kPersistUntilRevoked = 2;
constexpr int kInputCallTimeoutMs = 1000;

// Our unique bus name as the portal writes it into request and session paths: ":1.42" → "1_42".
QString senderPathPart(const QDBusConnection& bus) {
  QString name = bus.baseService();
  if (name.startsWith(QLatin1Char(':'))) name.remove(0, 1);
  return name.replace(QLatin1Char('.'), QLatin1Char('_'));
}

// A (ii) pair of a stream's properties.
std::optional<QPoint> pairOf(const QVariant& value) {
  // A property the portal left out arrives as an invalid QVariant and ends here as nullopt, so
  // callers can tell "not given" from (0, 0).
  if (!value.canConvert<QDBusArgument>()) return std::nullopt;
  const QDBusArgument argument = value.value<QDBusArgument>();
  int first = 0;
  int second = 0;
  argument.beginStructure();
  argument >> first >> second;
  argument.endStructure();
  return QPoint(first, second);
}

// The streams of Start's "streams" a(ua{sv}), in display order; side by side when none has a position.
std::vector<PortalStream> streamsOf(const QVariant& streams) {
  // An answer without streams gives an empty list, which afterStart() treats as a refusal.
  if (!streams.canConvert<QDBusArgument>()) return {};
  const QDBusArgument argument = streams.value<QDBusArgument>();
  std::vector<PortalStream> all;
  bool anyPosition = false;
  argument.beginArray();
  while (!argument.atEnd()) {
    PortalStream stream;
    QVariantMap properties;
    // A QDBusArgument is read in sequence, so the node must be taken before the properties and
    // each structure closed before the next one is opened.
    argument.beginStructure();
    argument >> stream.node >> properties;
    argument.endStructure();
    if (const auto size = pairOf(properties.value(QStringLiteral("size")))) {
      stream.size = QSize(size->x(), size->y());
    }
    if (const auto position = pairOf(properties.value(QStringLiteral("position")))) {
      stream.position = *position;
      anyPosition = true;
    }
    all.push_back(stream);
  }
  argument.endArray();
  // One stream with a position is enough to keep the positions as they came; the side-by-side
  // layout is made up only when no stream has one.
  if (!anyPosition) all = portalstreams::placedSideBySide(std::move(all));
  return portalstreams::inDisplayOrder(std::move(all));
}

}  // namespace

PortalRemoteDesktop::PortalRemoteDesktop(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

PortalRemoteDesktop::~PortalRemoteDesktop() { close(); }

void PortalRemoteDesktop::start(Options options) {
  // Ends a session still running or starting, so its late answers cannot continue in the new one.
  // This is silent: onFailed is not called.
  close();
  options_ = options;
  state_ = State::starting;
  ++sessionSerial_;
  // Session and request tokens draw on the same counter, so no number is used twice. With the
  // counter at 4, the session token is korventa_session5 and the CreateSession request that
  // follows gets korventa6.
  const QString sessionToken = QStringLiteral("korventa_session%1").arg(++tokenCounter_);
  const QString interface = options_.withInput ? portal::remoteDesktop : portal::screenCast;
  request(interface, QStringLiteral("CreateSession"), {},
          {{QStringLiteral("session_handle_token"), sessionToken}}, &PortalRemoteDesktop::afterCreateSession);
}

void PortalRemoteDesktop::close() {
  if (state_ == State::idle) return;
  if (!sessionHandle_.isEmpty()) {
      // Has to go out before reset(), which clears the handle it is addressed to. NoBlock sends it
      // without waiting for an answer, so closing does not hold up the caller or the destructor.
      bus_.call(QDBusMessage::createMethodCall(portal::service, sessionHandle_, portal::session,
                                             QStringLiteral("Close")),
              QDBus::NoBlock);
  }
  reset();
}

void PortalRemoteDesktop::reset() {
  // Dropping both subscriptions is what keeps a finished session quiet: neither a late Response
  // nor the Closed signal of a session we closed ourselves reaches a slot afterwards. The handle
  // is needed for the disconnect and so is cleared after it.
  unsubscribeResponse();
  if (!sessionHandle_.isEmpty()) {
    bus_.disconnect(portal::service, sessionHandle_, portal::session, QStringLiteral("Closed"), this,
                    SLOT(handleSessionClosed(QVariantMap)));
  }
  sessionHandle_.clear();
  streams_.clear();
  shown_.clear();
  devices_ = 0;
  state_ = State::idle;
}

bool PortalRemoteDesktop::canControl() const {
  constexpr std::uint32_t both = PortalBits::deviceKeyboard | PortalBits::devicePointer;
  // Both device bits must be granted: if the person allows only the pointer, the session still
  // shows the screen but counts as watching only.
  return state_ == State::running && options_.withInput && (devices_ & both) == both;
}

QString PortalRemoteDesktop::requestPath(const QString& token) const {
  // The portal builds the same path from our bus name and token: for ":1.42" and "korventa7" it is
  // /org/freedesktop/portal/desktop/request/1_42/korventa7.
  return portal::objectPath + QStringLiteral("/request/") + senderPathPart(bus_) + QLatin1Char('/') + token;
}

void PortalRemoteDesktop::subscribeResponse(const QString& path) {
  pendingRequestPath_ = path;
  bus_.connect(portal::service, path, portal::request, QStringLiteral("Response"), this,
               SLOT(handleResponse(uint, QVariantMap)));
}

void PortalRemoteDesktop::unsubscribeResponse() {
  if (pendingRequestPath_.isEmpty()) return;
  bus_.disconnect(portal::service, pendingRequestPath_, portal::request, QStringLiteral("Response"), this,
                  SLOT(handleResponse(uint, QVariantMap)));
  pendingRequestPath_.clear();
  // The handler goes together with the path, so whoever still needs it must copy it before calling
  // this.
  pendingHandler_ = nullptr;
}

void PortalRemoteDesktop::request(const QString& interface, const QString& method, QList<QVariant> arguments,
                                  QVariantMap options, ResponseHandler onSuccess) {
  const QString token = QStringLiteral("korventa%1").arg(++tokenCounter_);
  options.insert(QStringLiteral("handle_token"), token);
  unsubscribeResponse();
  // Subscribes before the call is sent: the portal may emit Response as soon as it has handled the
  // call, and a subscription made after the method's reply could miss it.
  subscribeResponse(requestPath(token));
  pendingHandler_ = onSuccess;

  QDBusMessage call = QDBusMessage::createMethodCall(portal::service, portal::objectPath, interface, method);
  // The options map is the last argument of the portal methods called through here, so callers
  // pass only what precedes it.
  arguments.append(options);
  call.setArguments(arguments);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  // Kept by value to recognise this request later. If Response arrives before the method's reply,
  // handleResponse() has already cleared or replaced the pending path, and the late reply must not
  // touch the next step.
  const QString expectedPath = pendingRequestPath_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, expectedPath](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (pendingRequestPath_ != expectedPath) return;  // closed or superseded meanwhile
    QDBusPendingReply<QDBusObjectPath> reply = *w;
    if (reply.isError()) {
      qCWarning(lcPortal).noquote() << "portal call failed:" << reply.error().message();
      fail(CaptureFailure::unavailable);
      return;
    }
    // Portals older than the handle_token rule answer on a path of their own choosing.
    const QString handle = reply.value().path();
    if (handle != expectedPath) {
      // Saved first because unsubscribeResponse() clears it; without it the answer on the new path
      // would find no handler and the chain would stop.
      ResponseHandler handler = pendingHandler_;
      unsubscribeResponse();
      subscribeResponse(handle);
      pendingHandler_ = handler;
    }
  });
}

void PortalRemoteDesktop::handleResponse(uint response, const QVariantMap& results) {
  // The handler is copied and the subscription dropped before anything else runs. The handler
  // usually issues the next request, and unsubscribing after it would throw away that new
  // request's subscription.
  ResponseHandler handler = pendingHandler_;
  unsubscribeResponse();
  if (!handler || state_ != State::starting) return;
  if (response == portal::responseCancelled) {
    fail(CaptureFailure::cancelled);
  } else if (response != portal::responseSuccess) {
    fail(CaptureFailure::refused);
  } else {
    (this->*handler)(results);
  }
}

void PortalRemoteDesktop::afterCreateSession(const QVariantMap& results) {
  sessionHandle_ = results.value(QStringLiteral("session_handle")).toString();
  if (sessionHandle_.isEmpty()) {
    fail(CaptureFailure::unavailable);
    return;
  }
  // Subscribed as soon as the handle is known, so a session that the desktop ends while its dialog
  // is still open is noticed too.
  bus_.connect(portal::service, sessionHandle_, portal::session, QStringLiteral("Closed"), this,
               SLOT(handleSessionClosed(QVariantMap)));
  if (!options_.withInput) {
    // Watching only has no devices to choose, so the step is called directly; it ignores its
    // results.
    selectSources({});
    return;
  }
  QVariantMap deviceOptions{{QStringLiteral("types"), PortalBits::deviceKeyboard | PortalBits::devicePointer}};
  // Version 2 of the RemoteDesktop interface introduced persist_mode and restore_token. With a
  // token from an earlier session the desktop may restore that grant without asking again.
  if (options_.remoteDesktopVersion >= 2) {
    deviceOptions.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
    const QString token = loadRestoreToken ? loadRestoreToken() : QString();
    if (!token.isEmpty()) deviceOptions.insert(QStringLiteral("restore_token"), token);
  }
  request(portal::remoteDesktop, QStringLiteral("SelectDevices"),
          {QVariant::fromValue(QDBusObjectPath(sessionHandle_))}, deviceOptions, &PortalRemoteDesktop::selectSources);
}

void PortalRemoteDesktop::selectSources(const QVariantMap& /*results*/) {
  const QVariantMap sourceOptions{{QStringLiteral("types"), PortalBits::sourceMonitor},
                                  {QStringLiteral("multiple"), true},
                                  {QStringLiteral("cursor_mode"), PortalBits::cursorEmbedded}};
  // Monitors are selected through ScreenCast even when RemoteDesktop created the session; both
  // interfaces work on the same session handle.
  request(portal::screenCast, QStringLiteral("SelectSources"), {QVariant::fromValue(QDBusObjectPath(sessionHandle_))},
          sourceOptions, &PortalRemoteDesktop::startSession);
}

void PortalRemoteDesktop::startSession(const QVariantMap& /*results*/) {
  // Start must go to the interface that created the session, so this makes the same choice as
  // start().
  const QString interface = options_.withInput ? portal::remoteDesktop : portal::screenCast;
  request(interface, QStringLiteral("Start"), {QVariant::fromValue(QDBusObjectPath(sessionHandle_)), QString()},
          {}, &PortalRemoteDesktop::afterStart);
}

void PortalRemoteDesktop::afterStart(const QVariantMap& results) {
  std::vector<PortalStream> streams = streamsOf(results.value(QStringLiteral("streams")));
  // One stream without a usable size turns down the whole answer, not just that stream.
  const bool anyEmpty = std::any_of(streams.begin(), streams.end(), [](const PortalStream& s) { return s.size.isEmpty(); });
  if (streams.empty() || anyEmpty) {
    fail(CaptureFailure::refused);
    return;
  }
  streams_ = std::move(streams);
  shown_ = streams_;
  // A missing "devices" entry reads as 0, that is, no control.
  devices_ = results.value(QStringLiteral("devices")).toUInt();
  const QString restoreToken = results.value(QStringLiteral("restore_token")).toString();
  // Stored before the PipeWire connection is opened, so the new token is kept even if that last
  // step fails.
  if (!restoreToken.isEmpty() && saveRestoreToken) saveRestoreToken(restoreToken);
  openFirstPipeWireRemote();
}

void PortalRemoteDesktop::openFirstPipeWireRemote() {
  QDBusMessage call = QDBusMessage::createMethodCall(portal::service, portal::objectPath, portal::screenCast,
                                                     QStringLiteral("OpenPipeWireRemote"));
  call.setArguments({QVariant::fromValue(QDBusObjectPath(sessionHandle_)), QVariantMap()});
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  // The state alone is not enough: after a close() and a new start() it is "starting" again, and
  // only the handle shows that this reply belongs to the earlier session.
  const QString session = sessionHandle_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, session](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (state_ != State::starting || sessionHandle_ != session) return;
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
    if (reply.isError() || !reply.value().isValid()) {
      if (reply.isError()) qCWarning(lcPortal).noquote() << "no PipeWire remote:" << reply.error().message();
      fail(CaptureFailure::unavailable);
      return;
    }
    // Set before canControl() is asked, because that gives false in every other state.
    state_ = State::running;
    const bool control = canControl();
    lastAnswerWithheldControl_ = options_.withInput && !control;
    if (options_.withInput && !control) qCInfo(lcPortal) << "the person allowed watching only";
    // Both reports get the value worked out above, so they agree even if the first receiver
    // changes the session. Each callback is copied before the call, so a receiver may replace it
    // while it runs.
    if (auto report = onStarted) report(streams_.front(), reply.value(), control);
    if (auto report = onControlAnswered) report(control);
  });
}

std::optional<PortalStream> PortalRemoteDesktop::stream() const {
  if (state_ != State::running || shown_.empty()) return std::nullopt;
  return shown_.front();
}

void PortalRemoteDesktop::show(const std::vector<PortalStream>& shown) {
  std::vector<PortalStream> known;
  for (const PortalStream& stream : shown) {
    // Drops streams that are not part of this session, such as those remembered from an earlier
    // one. With A and B shared, {B} sends the pointer to B alone, while {} or a list of unknown
    // streams falls back to both.
    if (std::find(streams_.begin(), streams_.end(), stream) != streams_.end()) known.push_back(stream);
  }
  shown_ = known.empty() ? streams_ : known;
}

void PortalRemoteDesktop::openPipeWireRemote(std::function<void(const QDBusUnixFileDescriptor&)> done) {
  // Here `done` runs before this function returns, otherwise later from the event loop, so callers
  // must cope with both. Failure is told by an invalid descriptor and leaves the session running.
  if (state_ != State::running) {
    done(QDBusUnixFileDescriptor());
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(portal::service, portal::objectPath, portal::screenCast,
                                                     QStringLiteral("OpenPipeWireRemote"));
  call.setArguments({QVariant::fromValue(QDBusObjectPath(sessionHandle_)), QVariantMap()});
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  // The state is not checked again, so `done` also runs if the session was closed meanwhile; the
  // caller has to judge whether it still wants the connection. If this object is destroyed first,
  // the watcher goes with it and `done` is not called.
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [done = std::move(done)](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
    if (reply.isError()) qCWarning(lcPortal).noquote() << "no further PipeWire remote:" << reply.error().message();
    done(reply.isError() ? QDBusUnixFileDescriptor() : reply.value());
  });
}

void PortalRemoteDesktop::handleSessionClosed(const QVariantMap& /*details*/) {
  // reset() rather than close(): the desktop has already ended the session, so there is nothing
  // left to send Close to.
  reset();
  // A copy: the receiver may replace the slot while it runs.
  if (auto report = onFailed) report(CaptureFailure::ended);
}

void PortalRemoteDesktop::fail(CaptureFailure failure) {
  // Closes first, so the receiver finds the object idle and can call start() from within the
  // report without its new session being closed here afterwards.
  close();
  if (auto report = onFailed) report(failure);
}

void PortalRemoteDesktop::notify(const QString& method, QList<QVariant> arguments) {
  if (state_ != State::running || !options_.withInput) return;
  QDBusMessage call = QDBusMessage::createMethodCall(portal::service, portal::objectPath, portal::remoteDesktop, method);
  // Prepending twice puts the session in front of the options: a left press (0x110) goes out as
  // session, empty options, 272, 1. The portal's Notify methods share this beginning.
  arguments.prepend(QVariantMap());
  arguments.prepend(QVariant::fromValue(QDBusObjectPath(sessionHandle_)));
  call.setArguments(arguments);
  // One call at a time, each waiting for its answer: the portal handles calls on several threads, so calls
  // in flight together can overtake each other (a key release before its press, Return before the text).
  const QDBusMessage reply = bus_.call(call, QDBus::Block, kInputCallTimeoutMs);
  // One line per session is enough to tell why input does nothing (e.g. the person did not allow it).
  if (reply.type() == QDBusMessage::ErrorMessage && !inputErrorLogged_) {
    inputErrorLogged_ = true;
    qCWarning(lcPortal).noquote() << "input refused by the desktop:" << reply.errorMessage();
  }
}

void PortalRemoteDesktop::notifyPointerMotionAbsolute(double x, double y) {
  // Only the streams now shown are considered, so after show() with one monitor the pointer cannot
  // land on another. The result pairs a stream's node with a position for that stream; without a
  // target nothing is sent.
  const std::optional<portalstreams::StreamPoint> target = portalstreams::pointerTarget(QPointF(x, y), shown_);
  if (!target) return;
  notify(QStringLiteral("NotifyPointerMotionAbsolute"), {target->node, target->position.x(), target->position.y()});
}

void PortalRemoteDesktop::notifyPointerButton(std::int32_t evdevButton, bool pressed) {
  // The C++ types matter: QtDBus derives the call's signature from them, and the portal expects a
  // signed button and an unsigned state, 1 for pressed and 0 for released.
  notify(QStringLiteral("NotifyPointerButton"), {evdevButton, static_cast<std::uint32_t>(pressed ? 1 : 0)});
}

void PortalRemoteDesktop::notifyPointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) {
  // Here the signs are the other way round: the axis is unsigned, while the steps are signed
  // because their sign gives the direction.
  notify(QStringLiteral("NotifyPointerAxisDiscrete"), {axis, steps});
}

void PortalRemoteDesktop::notifyKeyboardKeycode(std::int32_t evdevKeycode, bool pressed) {
  notify(QStringLiteral("NotifyKeyboardKeycode"), {evdevKeycode, static_cast<std::uint32_t>(pressed ? 1 : 0)});
}

void PortalRemoteDesktop::notifyKeyboardKeysym(std::int32_t keysym, bool pressed) {
  // The portal takes the keysym as a signed integer, which is why callers convert from the
  // unsigned type that libxkbcommon uses.
  notify(QStringLiteral("NotifyKeyboardKeysym"), {keysym, static_cast<std::uint32_t>(pressed ? 1 : 0)});
}

}  // namespace korventa

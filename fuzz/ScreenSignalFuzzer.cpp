// Fuzzes ScreenWebRTC with what the supporter's side controls: the ICE server entries of the session start,
// the signal payloads, and the order in which the library's completions and reports arrive, including
// after stop() and after the component is gone.
//
// The input is one JSON object:
//   {"peerConnection": false,            // optional: the library makes no peer connection
//    "display": [w, h] | null,           // optional: the display the capture lists (null: none)
//    "captureFails": true,               // optional: the capture cannot start
//    "iceServers": [...],                // handed to start()
//    "steps": [ {...}, ... ]}            // in order, each one object with one of these keys:
//   "remote": payload       handleRemoteSignal(payload)
//   "remoteDone": null|"error text"      the oldest pending setRemoteDescription completes
//   "answerDone": "sdp"|null             the oldest pending createAnswer completes (null: no answer)
//   "local": {candidate, sdpMLineIndex, sdpMid}   the library reports a local candidate
//   "ice": n                the library reports ICE connection state n (0..6)
//   "channel": any          the remote peer opens a data channel
//   "message": text|object  a message on every open channel (an object is sent as its JSON text)
//   "frame": any            the capture delivers an image
//   "pump": any             the main queue runs
//   "stop": any             stop()
//   "drop": any             the component is released
// At the end the component is stopped and released, the main queue runs, and every completion still
// pending runs.
//
// Checked besides memory safety: the ICE servers made from the entries, the form of every outgoing
// payload, that answers follow only applied offers, that nothing reaches the peer connection after stop(),
// that the peer connection is closed once, that a started capture is always stopped, and that onClosed
// comes at most once per closing report.
#include "fuzz/FuzzWebRtc.h"
#include "input/RemoteInputInjector.h"
#include "platform/InputEventPoster.h"
#include "screen/ScreenWebRTC.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace korventa;
using namespace korventa::fuzz;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_screen_signal: %s\n", what);
  std::abort();
}

class CountingPoster : public InputEventPoster {
 public:
  void post(const InputEvent&) override { ++events; }
  int events = 0;
};

void pump() {
  for (int i = 0; i < 4; ++i) QCoreApplication::sendPostedEvents();
}

bool isInteger(const QJsonValue& v) { return v.isDouble() && std::trunc(v.toDouble()) == v.toDouble(); }

void checkOutgoing(const QJsonObject& payload) {
  if (payload.size() != 1) fail("an outgoing payload has more or less than one top-level key");
  if (payload.contains(QStringLiteral("sdp"))) {
    const QJsonObject d = payload.value(QStringLiteral("sdp")).toObject();
    if (d.size() != 2 || d.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("answer")) ||
        !d.value(QStringLiteral("sdp")).isString()) {
      fail("an outgoing description is not {type: answer, sdp: text}");
    }
    return;
  }
  const QJsonValue c = payload.value(QStringLiteral("candidate"));
  if (!c.isObject()) fail("an outgoing payload is neither a description nor a candidate");
  const QJsonObject o = c.toObject();
  const QJsonValue mid = o.value(QStringLiteral("sdpMid"));
  if (o.size() != 3 || !o.value(QStringLiteral("candidate")).isString() ||
      !isInteger(o.value(QStringLiteral("sdpMLineIndex"))) || !(mid.isString() || mid.isNull())) {
    fail("an outgoing candidate is malformed");
  }
}

void checkConfiguration(const WebRtcConfiguration& configuration, const QJsonArray& entries) {
  // Entries without "urls" are dropped; every other one gives a server, in order, with at least one URL
  // unless its "urls" is an empty list, and with both login parts or neither.
  std::size_t next = 0;
  for (const QJsonValue& entryValue : entries) {
    const QJsonObject entry = entryValue.toObject();
    if (!entry.contains(QStringLiteral("urls"))) continue;
    if (next >= configuration.iceServers.size()) fail("an ICE server entry with urls was dropped");
    const WebRtcIceServer& server = configuration.iceServers[next++];
    const QJsonValue urls = entry.value(QStringLiteral("urls"));
    if (server.urls.isEmpty() && urls != QJsonValue(QJsonArray())) fail("an ICE server without URLs");
    if (urls.isString() && server.urls != QStringList{urls.toString()}) fail("a single URL was not kept");
    if (server.username.has_value() != server.credential.has_value()) fail("an ICE server with half a login");
    const bool login = entry.value(QStringLiteral("username")).isString() &&
                       entry.value(QStringLiteral("credential")).isString();
    if (server.username.has_value() != login) fail("the login of an ICE server does not match its entry");
  }
  if (next != configuration.iceServers.size()) fail("more ICE servers than entries with urls");
}

struct Outgoing {
  std::vector<QJsonObject> payloads;
  int closed = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);
  // The capture's failure line would flood the output.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QJsonParseError error{};
  const QJsonDocument document =
      QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return 0;
  const QJsonObject input = document.object();

  auto record = std::make_shared<LibraryRecord>();
  FuzzWebRtcFactory factory(record);
  factory.makesPeerConnections = input.value(QStringLiteral("peerConnection")).toBool(true);
  auto capture = std::make_shared<FuzzScreenCapture::State>();
  const QJsonValue display = input.value(QStringLiteral("display"));
  if (!display.isNull()) {
    const QJsonArray wh = display.toArray();
    // Sizes as a capture could report them; the fuzzer keeps them within what a display can be.
    const int w = wh.size() == 2 ? std::clamp(wh[0].toInt(2560), 1, 16384) : 2560;
    const int h = wh.size() == 2 ? std::clamp(wh[1].toInt(1440), 1, 16384) : 1440;
    capture->display = CaptureDisplay{QStringLiteral("screen"), 0, 0, w, h};
  }
  capture->startFails = input.value(QStringLiteral("captureFails")).toBool(false);
  const QJsonArray iceServers = input.value(QStringLiteral("iceServers")).toArray();

  auto poster = std::make_shared<CountingPoster>();
  auto injector = std::make_shared<RemoteInputInjector>(poster);
  auto outgoing = std::make_shared<Outgoing>();
  auto component = std::make_unique<ScreenWebRTC>(injector, [&factory]() -> WebRtcFactory& { return factory; },
                                                   std::make_unique<FuzzScreenCapture>(capture));
  // The answer may arrive off the main thread in real use; here everything runs on this one.
  component->onLocalSignal = [outgoing](const QJsonObject& payload) { outgoing->payloads.push_back(payload); };
  component->onClosed = [outgoing] { ++outgoing->closed; };
  component->start(iceServers);

  if (record->configurations.size() != 1) fail("start() did not ask for exactly one peer connection");
  checkConfiguration(record->configurations.front(), iceServers);
  const std::shared_ptr<FuzzPeerConnection> pc = factory.lastPeerConnection;
  if (pc && record->tracksAdded != 1) fail("the track was not added once");

  std::vector<std::shared_ptr<FuzzDataChannel>> channels;
  int closingReports = 0;
  bool stopped = false;
  LibraryRecord atStop;

  auto stopNow = [&] {
    if (!component || stopped) return;
    component->stop();
    stopped = true;
    atStop = *record;
  };

  for (const QJsonValue& stepValue : input.value(QStringLiteral("steps")).toArray()) {
    const QJsonObject step = stepValue.toObject();
    if (step.contains(QStringLiteral("remote"))) {
      if (component) component->handleRemoteSignal(step.value(QStringLiteral("remote")).toObject());
    } else if (step.contains(QStringLiteral("remoteDone"))) {
      const QJsonValue e = step.value(QStringLiteral("remoteDone"));
      if (pc) {
        pc->completeRemoteDescription(e.isString() ? std::optional<WebRtcError>(WebRtcError{WebRtcError::Kind::refused, e.toString()})
                                                   : std::nullopt);
      }
    } else if (step.contains(QStringLiteral("answerDone"))) {
      const QJsonValue sdp = step.value(QStringLiteral("answerDone"));
      if (pc) pc->completeAnswer(sdp.isString() ? std::optional<QString>(sdp.toString()) : std::nullopt);
    } else if (step.contains(QStringLiteral("local"))) {
      const QJsonObject c = step.value(QStringLiteral("local")).toObject();
      WebRtcIceCandidate candidate;
      candidate.sdp = c.value(QStringLiteral("candidate")).toString();
      candidate.sdpMLineIndex = c.value(QStringLiteral("sdpMLineIndex")).toInt();
      if (c.value(QStringLiteral("sdpMid")).isString()) candidate.sdpMid = c.value(QStringLiteral("sdpMid")).toString();
      if (pc) pc->delegate().didGenerateIceCandidate(candidate);
    } else if (step.contains(QStringLiteral("ice"))) {
      const int n = step.value(QStringLiteral("ice")).toInt();
      const auto state = static_cast<WebRtcIceConnectionState>(((n % 7) + 7) % 7);
      if (state == WebRtcIceConnectionState::failed || state == WebRtcIceConnectionState::disconnected ||
          state == WebRtcIceConnectionState::closed) {
        ++closingReports;
      }
      if (pc) pc->delegate().didChangeIceConnectionState(state);
    } else if (step.contains(QStringLiteral("channel"))) {
      channels.push_back(std::make_shared<FuzzDataChannel>());
      if (pc) pc->delegate().didOpenDataChannel(channels.back());
    } else if (step.contains(QStringLiteral("message"))) {
      const QJsonValue m = step.value(QStringLiteral("message"));
      const QByteArray bytes = m.isObject() ? QJsonDocument(m.toObject()).toJson(QJsonDocument::Compact)
                                            : m.toString().toUtf8();
      for (const auto& channel : channels) channel->receive(bytes);
    } else if (step.contains(QStringLiteral("frame"))) {
      FuzzScreenCapture::deliver(*capture);
    } else if (step.contains(QStringLiteral("pump"))) {
      pump();
    } else if (step.contains(QStringLiteral("stop"))) {
      stopNow();
    } else if (step.contains(QStringLiteral("drop"))) {
      stopNow();
      component.reset();
    }
  }

  stopNow();
  pump();
  component.reset();
  pump();
  // The library may still complete what it was given after the component is gone.
  if (pc) {
    while (pc->completeRemoteDescription(std::nullopt)) {}
    while (pc->completeAnswer(QStringLiteral("v=0"))) {}
    pc->delegate().didChangeIceConnectionState(WebRtcIceConnectionState::closed);
    pc->delegate().didGenerateIceCandidate(WebRtcIceCandidate{QStringLiteral("candidate:late"), 0, std::nullopt});
  }
  pump();

  for (const QJsonObject& payload : outgoing->payloads) checkOutgoing(payload);
  int answersSent = 0;
  for (const QJsonObject& payload : outgoing->payloads) answersSent += payload.contains(QStringLiteral("sdp"));
  if (answersSent > record->answersMade) fail("an answer was sent that the library never made");
  if (record->answersRequested > record->offersApplied) fail("an answer was made without an applied offer");
  if (stopped && (record->remoteDescriptions != atStop.remoteDescriptions ||
                  record->candidatesAdded != atStop.candidatesAdded ||
                  record->localDescriptions != atStop.localDescriptions ||
                  record->answersRequested != atStop.answersRequested)) {
    fail("the peer connection was used after stop()");
  }
  if (pc && record->closes != 1) fail("the peer connection was not closed exactly once");
  if (capture->running) fail("a started capture was never stopped");
  if (outgoing->closed > closingReports) fail("onClosed came without a closing report");
  return 0;
}

// Fuzzes the reading of the signalling server's text messages: the text the socket delivers goes through
// the protocol reader, and the typed message is turned into the slot call the client makes for it
// (including the device ID written to the settings file for "registered").
//
// Besides "does not crash, leak or misbehave under the sanitizers", every message that is accepted is
// checked for:
// - stability: writing the message back in its canonical form and reading that gives the same message;
// - pass-through: a "signal" payload relayed in an outbound "signal" message arrives unchanged when read
//   as an inbound one, and the outbound messages are compact JSON objects;
// - the device ID of "registered" reads back unchanged from the settings file.
#include "settings/SupportSettings.h"
#include "signalling/SignalProtocol.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <variant>

using namespace korventa;

namespace {

[[noreturn]] void fail(const char* what, const QByteArray& detail = {}) {
  std::fprintf(stderr, "fuzz_signal_message: %s\n%s\n", what, detail.constData());
  std::abort();
}

// Strings that UTF-8 cannot carry (a surrogate without its partner, from a "\ud800" escape) cannot survive
// any trip through UTF-8 text; such messages are only checked for crashes.
bool hasLoneSurrogate(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      ++i;
    } else if (c.isSurrogate()) {
      return true;
    }
  }
  return false;
}

bool hasLoneSurrogate(const QJsonValue& value) {
  if (value.isString()) return hasLoneSurrogate(value.toString());
  if (value.isArray()) {
    for (const QJsonValue& v : value.toArray()) {
      if (hasLoneSurrogate(v)) return true;
    }
  }
  if (value.isObject()) {
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (hasLoneSurrogate(it.key()) || hasLoneSurrogate(it.value())) return true;
    }
  }
  return false;
}

// Whether two JSON values say the same: objects with the same members in any order. QJsonObject's own ==
// compares the members in its stored order, and for keys with unusual characters (U+FFFD next to
// controls, as invalid UTF-8 decodes) that order depends on the order the keys were inserted in, so the
// same object parsed from two orderings of its text can compare unequal.
bool sameJson(const QJsonValue& a, const QJsonValue& b) {
  if (a.isObject() && b.isObject()) {
    const QJsonObject x = a.toObject();
    const QJsonObject y = b.toObject();
    if (x.size() != y.size()) return false;
    for (auto it = x.begin(); it != x.end(); ++it) {
      bool found = false;
      for (auto other = y.begin(); other != y.end() && !found; ++other) {
        found = other.key() == it.key() && sameJson(it.value(), other.value());
      }
      if (!found) return false;
    }
    return true;
  }
  if (a.isArray() && b.isArray()) {
    const QJsonArray x = a.toArray();
    const QJsonArray y = b.toArray();
    if (x.size() != y.size()) return false;
    for (qsizetype i = 0; i < x.size(); ++i) {
      if (!sameJson(x.at(i), y.at(i))) return false;
    }
    return true;
  }
  return a == b;
}

// The message in the form a well-behaved server would write it.
QJsonObject canonical(const InboundMessage& message) {
  return std::visit(
      [](const auto& m) -> QJsonObject {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, inbound::Registered>) {
          return {{"type", "registered"}, {"deviceId", m.deviceId}, {"code", m.code}};
        } else if constexpr (std::is_same_v<T, inbound::Code>) {
          return {{"type", "code"}, {"code", m.code}};
        } else if constexpr (std::is_same_v<T, inbound::ConnectionRequest>) {
          QJsonObject request{{"type", "connection-request"}, {"sessionId", m.sessionId}};
          if (!m.requester.verified) {
            request.insert("supporter", m.requester.name);
            return request;
          }
          request.insert("verified", true);
          request.insert("verifiedName", m.requester.name);
          if (!m.requester.organisation.isEmpty()) request.insert("verifiedOrganisation", m.requester.organisation);
          return request;
        } else if constexpr (std::is_same_v<T, inbound::SessionStart>) {
          return {{"type", "session-start"},
                  {"sessionId", m.sessionId},
                  {"role", m.role},
                  {"iceServers", m.iceServers}};
        } else if constexpr (std::is_same_v<T, inbound::Signal>) {
          return {{"type", "signal"}, {"sessionId", m.sessionId}, {"data", m.data}};
        } else {
          return {{"type", "session-end"}, {"sessionId", m.sessionId}, {"reason", m.reason}};
        }
      },
      message);
}

// Whether two read messages are the same, their JSON members compared by content (sameJson).
bool sameMessage(const InboundMessage& a, const InboundMessage& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<inbound::Signal>(&a)) {
    const auto& y = std::get<inbound::Signal>(b);
    return x->sessionId == y.sessionId && sameJson(x->data, y.data);
  }
  if (const auto* x = std::get_if<inbound::SessionStart>(&a)) {
    const auto& y = std::get<inbound::SessionStart>(b);
    return x->sessionId == y.sessionId && x->role == y.role && sameJson(x->iceServers, y.iceServers);
  }
  return a == b;
}

QJsonObject parseObject(const QByteArray& text) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(text, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    fail("an outbound message is not one JSON object", text);
  }
  return document.object();
}

void checkOutbound(const QJsonObject& message) {
  const QByteArray text = compactJson(message);
  if (text.contains('\n')) fail("outbound JSON is not compact", text);
  if (!sameJson(parseObject(text), message)) fail("outbound message changed on the way", text);
}

SupportSettings& settings() {
  // In memory where the system offers it: the file is written at every "registered".
  static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/korventa-fuzz-XXXXXX")
                                                                       : QDir::tempPath() + QStringLiteral("/korventa-fuzz-XXXXXX"));
  static SupportSettings instance(dir.filePath(QStringLiteral("support.conf")));
  return instance;
}

// What the client does with one message: the device ID is stored before onRegistered; every other message
// only becomes the call of its slot. The calls are checked rather than recorded.
void deliver(const InboundMessage& message) {
  if (const auto* registered = std::get_if<inbound::Registered>(&message)) {
    // Writing the file costs a thousand times more than the rest, so only one device ID in 32 (chosen
    // by its hash, so that a failing input fails again) makes the trip through the file.
    std::optional<QString> stored = registered->deviceId;
    if (qHash(registered->deviceId, 0) % 32 == 0) {
      settings().setDeviceId(registered->deviceId);
      stored = settings().deviceId();
      if (!hasLoneSurrogate(registered->deviceId) && stored != registered->deviceId) {
        fail("the stored device ID reads back differently", registered->deviceId.toUtf8());
      }
    }
    // The next registration sends it back.
    if (!hasLoneSurrogate(*stored) && !hasLoneSurrogate(registered->deviceSecret.value_or(QString()))) {
      checkOutbound(registerMessage(QStringLiteral("Mac"), stored, registered->deviceSecret));
    }
  }
  if (const auto* signal = std::get_if<inbound::Signal>(&message)) {
    // The session relays payloads of its own peer the same way; relay this one and read it back.
    const QJsonObject outbound = signalMessage(signal->sessionId, signal->data);
    if (!hasLoneSurrogate(QJsonValue(outbound))) {
      checkOutbound(outbound);
      const std::optional<InboundMessage> back = readSignalMessage(compactJson(outbound));
      if (!back || !std::holds_alternative<inbound::Signal>(*back) || !sameMessage(*back, message)) {
        fail("a relayed signal payload changed", compactJson(outbound));
      }
    }
  }
  if (const auto* request = std::get_if<inbound::ConnectionRequest>(&message)) {
    if (!hasLoneSurrogate(request->sessionId)) {
      checkOutbound(acceptMessage(request->sessionId));
      checkOutbound(rejectMessage(request->sessionId));
    }
  }
  if (const auto* start = std::get_if<inbound::SessionStart>(&message)) {
    for (const QJsonValue& entry : start->iceServers) {
      if (!entry.isObject()) fail("session-start passed on an ICE server entry that is not an object");
    }
    if (!hasLoneSurrogate(start->sessionId)) checkOutbound(hangupMessage(start->sessionId));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);  // QSettings and QTemporaryDir want one
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));

  // The bytes as they are, and as the client sees them: the socket hands over text decoded from UTF-8,
  // and the client encodes it again for the reader.
  const std::optional<InboundMessage> direct = readSignalMessage(raw);
  const QByteArray viaText = QString::fromUtf8(raw).toUtf8();
  const std::optional<InboundMessage> message = readSignalMessage(viaText);
  if (viaText == raw && direct.has_value() != message.has_value()) fail("the reader is not deterministic");
  if (!message) return 0;

  const QJsonObject form = canonical(*message);
  if (!hasLoneSurrogate(QJsonValue(form))) {
    const std::optional<InboundMessage> again = readSignalMessage(compactJson(form));
    if (!again || !sameMessage(*again, *message)) fail("reading a message back in its canonical form differs", compactJson(form));
  }
  deliver(*message);
  return 0;
}

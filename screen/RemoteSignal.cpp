/*
 * Turns a signal payload into one variant value by trying two readers in turn, each of which
 * returns nullopt for input it can't use. Neither reader keeps state or checks the SDP text
 * itself, so an empty string still counts as present.
 */
#include "screen/RemoteSignal.h"

#include <QJsonValue>

#include <cmath>
#include <limits>
#include <optional>

namespace korventa {

namespace {

std::optional<RemoteDescription> readDescription(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject description = value.toObject();
  const QJsonValue type = description.value(QStringLiteral("type"));
  const QJsonValue sdp = description.value(QStringLiteral("sdp"));
  if (!type.isString() || !sdp.isString()) return std::nullopt;
  const QString typeText = type.toString();
  const WebRtcSdpType sdpType = typeText == QLatin1String("offer")    ? WebRtcSdpType::offer
                                : typeText == QLatin1String("answer") ? WebRtcSdpType::answer
                                                                      : WebRtcSdpType::provisionalAnswer;
  return RemoteDescription{sdpType, sdp.toString()};
}

std::optional<WebRtcIceCandidate> readCandidate(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject object = value.toObject();
  const QJsonValue line = object.value(QStringLiteral("candidate"));
  if (!line.isString()) return std::nullopt;
  WebRtcIceCandidate candidate;
  candidate.sdp = line.toString();
  const QJsonValue index = object.value(QStringLiteral("sdpMLineIndex"));
  // A missing or non-numeric index doesn't reject the candidate; the field just keeps its default.
  if (index.isDouble()) {
    const double number = index.toDouble();
    // JSON numbers arrive as doubles: 1.0 passes as 1, while 1.5 is skipped and the candidate is
    // still returned.
    if (std::trunc(number) == number) {
      // The library takes a 32-bit index; an integer beyond it names no media line.
      if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) return std::nullopt;
      // The range check must precede this cast, because converting a double outside int's range is
      // undefined; 2147483647 passes, 2147483648 does not.
      candidate.sdpMLineIndex = static_cast<int>(number);
    }
  }
  const QJsonValue mid = object.value(QStringLiteral("sdpMid"));
  if (mid.isString()) candidate.sdpMid = mid.toString();
  return candidate;
}

}  // namespace

RemoteSignal readRemoteSignal(const QJsonObject& payload) {
  // A payload holding both a usable description and a candidate yields the description alone. A
  // missing key reads as an undefined value, which the reader's isObject() test turns away.
  if (std::optional<RemoteDescription> description = readDescription(payload.value(QStringLiteral("sdp")))) {
    return *description;
  }
  if (std::optional<WebRtcIceCandidate> candidate = readCandidate(payload.value(QStringLiteral("candidate")))) {
    return *candidate;
  }
  return std::monostate{};
}

}  // namespace korventa

#pragma once
// What the payload of a "signal" message from the supporter carries, read without acting on it: a
// session description ({"sdp": {"type": …, "sdp": …}}), an ICE candidate ({"candidate": {"candidate": …,
// "sdpMLineIndex": …, "sdpMid": …}}), or nothing the peer can use.
// - A description needs both fields as strings; "offer" and "answer" are themselves, any other type a
//   provisional answer. A payload whose "sdp" is not such a description is read for a candidate.
// - A candidate needs its line as a string. An integer index is taken; one beyond 32 bits names no media
//   line and drops the candidate; an index that is no integer is left at 0. A string mid is taken.

#include "platform/WebRtc.h"

#include <QJsonObject>
#include <QString>

#include <variant>

namespace korventa {

struct RemoteDescription {
  WebRtcSdpType type = WebRtcSdpType::offer;
  QString sdp;

  friend bool operator==(const RemoteDescription&, const RemoteDescription&) = default;
};

using RemoteSignal = std::variant<std::monostate, RemoteDescription, WebRtcIceCandidate>;

RemoteSignal readRemoteSignal(const QJsonObject& payload);

}  // namespace korventa

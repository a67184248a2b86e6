/*
 * Checks how readRemoteSignal turns a JSON payload into a description, a candidate or
 * std::monostate, using one table of payloads and expected values compared by equality.
 */
#include "screen/RemoteSignal.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace korventa {
namespace {

// Malformed JSON parses to a null document whose object() is empty, so a typo in a row behaves
// like `{}` and can pass where std::monostate is expected.
RemoteSignal read(const char* json) { return readRemoteSignal(QJsonDocument::fromJson(json).object()); }

// The candidate text is fixed, so a row expecting a candidate must carry this exact string in its
// payload.
WebRtcIceCandidate candidate(int index, std::optional<QString> mid) {
  return WebRtcIceCandidate{QStringLiteral("candidate:1 1 udp 1 127.0.0.1 9 typ host"), index, std::move(mid)};
}

TEST(RemoteSignal, ReadsDescriptionsCandidatesAndNothingElse) {
  struct Row {
    const char* payload;
    RemoteSignal signal;
  };
  // A missing or fractional sdpMLineIndex (1.5) gives index 0, and a non-string sdpMid gives
  // nullopt; 2147483648, one above the int maximum, rejects the whole candidate, while the int
  // minimum is kept.
  const std::vector<Row> rows{
      {R"({"sdp": {"type": "offer", "sdp": "v=0"}})", RemoteDescription{WebRtcSdpType::offer, "v=0"}},
      {R"({"sdp": {"type": "answer", "sdp": "v=1"}})", RemoteDescription{WebRtcSdpType::answer, "v=1"}},
      {R"({"sdp": {"type": "pranswer", "sdp": ""}})", RemoteDescription{WebRtcSdpType::provisionalAnswer, ""}},
      {R"({"sdp": {"type": "offer"}})", std::monostate{}},
      {R"({"sdp": {"type": 1, "sdp": "v=0"}})", std::monostate{}},
      // A description that cannot be read leaves the candidate beside it to be read.
      {R"({"sdp": "v=0", "candidate": {"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host"}})",
       candidate(0, std::nullopt)},
      {R"({"candidate": {"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host", "sdpMLineIndex": 2, "sdpMid": "v"}})",
       candidate(2, QStringLiteral("v"))},
      {R"({"candidate": {"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host", "sdpMLineIndex": 1.5, "sdpMid": 3}})",
       candidate(0, std::nullopt)},
      {R"({"candidate": {"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host", "sdpMLineIndex": -2147483648}})",
       candidate(-2147483648, std::nullopt)},
      {R"({"candidate": {"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host", "sdpMLineIndex": 2147483648}})",
       std::monostate{}},
      {R"({"candidate": {"candidate": 5}})", std::monostate{}},
      {R"({"candidate": "candidate:1"})", std::monostate{}},
      {R"({})", std::monostate{}},
  };
  // EXPECT_EQ lets later rows run after a mismatch; the payload printed identifies the row.
  for (const Row& row : rows) EXPECT_EQ(read(row.payload), row.signal) << row.payload;
}

}  // namespace
}  // namespace korventa

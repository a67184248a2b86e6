/*
 * Looks up the numbers an SDP offer assigned and writes them into the caps for the video
 * transceiver. Both lookups take one media section from mediaSection as plain lines and match its
 * attributes by regular expression. The extension IDs found this way go into the caps string that
 * codecPreferences builds.
 */
#include "platform/gstreamer/GstWebRtcFeedbackSdp.h"

#include <QRegularExpression>

namespace korventa::gstwebrtc {

namespace {
QStringList sdpLines(const QString& sdp) {
  QStringList lines = sdp.split(QLatin1Char('\n'));
  for (QString& line : lines) {
    // SDP ends its lines with CRLF; without this the CR would stay in the lines mediaSection
    // returns.
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
  }
  return lines;
}

std::optional<int> extensionIdIn(const QStringList& lines, const QString& uri) {
  static const QRegularExpression extmap(QStringLiteral("^a=extmap:(\\d+)(?:/\\w+)? (\\S+)"));
  for (const QString& line : lines) {
    const QRegularExpressionMatch match = extmap.match(line);
    if (!match.hasMatch() || match.captured(2) != uri) continue;
    const int id = match.captured(1).toInt();
    // The first line with the URI decides: ID 15 there gives nullopt even if a later line has a
    // valid one.
    return id >= 1 && id <= 14 ? std::optional<int>(id) : std::nullopt;
  }
  return std::nullopt;
}
}  // namespace

QStringList mediaSection(const QString& sdp, int mlineIndex) {
  QStringList section;
  // Lines before the first "m=" count as index -1; an index past the last section yields an empty
  // list.
  int index = -1;
  for (const QString& line : sdpLines(sdp)) {
    if (line.startsWith(QLatin1String("m="))) ++index;
    if (index == mlineIndex) section << line;
    if (index > mlineIndex) break;
  }
  return section;
}

std::optional<int> extensionId(const QString& sdp, int mlineIndex, const QString& uri) {
  // For -1 mediaSection would return the session lines, since its counter starts there.
  if (mlineIndex < 0) return std::nullopt;
  const QStringList section = mediaSection(sdp, mlineIndex);
  if (section.isEmpty()) return std::nullopt;
  // An out-of-range ID in the section also leads on to the session part.
  if (std::optional<int> id = extensionIdIn(section, uri)) return id;
  QStringList sessionPart;
  for (const QString& line : sdpLines(sdp)) {
    if (line.startsWith(QLatin1String("m="))) break;
    sessionPart << line;
  }
  return extensionIdIn(sessionPart, uri);
}

std::optional<int> retransmissionPayloadType(const QString& sdp, int mlineIndex, int payloadType) {
  // With "a=fmtp:97 apt=96", payload type 96 gives 97.
  static const QRegularExpression apt(QStringLiteral("^a=fmtp:(\\d+) .*\\bapt=(\\d+)\\b"));
  for (const QString& line : mediaSection(sdp, mlineIndex)) {
    const QRegularExpressionMatch match = apt.match(line);
    if (match.hasMatch() && match.captured(2).toInt() == payloadType) return match.captured(1).toInt();
  }
  return std::nullopt;
}

QByteArray codecPreferences(VideoCodec codec, int payloadType, std::optional<int> transportCcExtensionId,
                            std::optional<int> playoutDelayExtensionId) {
  const QByteArray payload = QByteArray::number(payloadType);
  QByteArray caps = codec == VideoCodec::h264
                        ? "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" + payload +
                              ",packetization-mode=(string)1"
                        : "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=" + payload;
  caps += ",rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";
  // ID 3 adds the feedback flag and "extmap-3=(string)" with the URI; without an ID both are left
  // out.
  if (transportCcExtensionId) {
    caps += ",rtcp-fb-transport-cc=(boolean)true,extmap-" + QByteArray::number(*transportCcExtensionId) +
            "=(string)" + kTransportCcUri;
  }
  if (playoutDelayExtensionId) {
    caps += ",extmap-" + QByteArray::number(*playoutDelayExtensionId) + "=(string)" + kPlayoutDelayUri;
  }
  return caps;
}

}  // namespace korventa::gstwebrtc

/*
 * Reads single facts out of SDP text by splitting it into lines and matching patterns.
 * mediaSection() cuts out one media section, and the two lookups search its lines; extensionId()
 * falls back to the lines before the first media section. Nothing is kept between calls but the
 * compiled patterns.
 */
#include "platform/gstreamer/GstWebRtcFeedbackSdp.h"

#include <QRegularExpression>

namespace korventa::gstwebrtc {

namespace {
QStringList sdpLines(const QString& sdp) {
  QStringList lines = sdp.split(QLatin1Char('\n'));
  for (QString& line : lines) {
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
    // The first line with the URI decides: ID 15 gives nullopt even if a later line has a valid
    // one.
    return id >= 1 && id <= 14 ? std::optional<int>(id) : std::nullopt;
  }
  return std::nullopt;
}
}  // namespace

QStringList mediaSection(const QString& sdp, int mlineIndex) {
  QStringList section;
  // Lines before the first m= line keep index -1, so section 0 starts at that line.
  int index = -1;
  for (const QString& line : sdpLines(sdp)) {
    if (line.startsWith(QLatin1String("m="))) ++index;
    if (index == mlineIndex) section << line;
    if (index > mlineIndex) break;
  }
  return section;
}

std::optional<int> extensionId(const QString& sdp, int mlineIndex, const QString& uri) {
  // Without this check, -1 would make mediaSection() return the session lines.
  if (mlineIndex < 0) return std::nullopt;
  const QStringList section = mediaSection(sdp, mlineIndex);
  if (section.isEmpty()) return std::nullopt;
  if (std::optional<int> id = extensionIdIn(section, uri)) return id;
  QStringList sessionPart;
  for (const QString& line : sdpLines(sdp)) {
    if (line.startsWith(QLatin1String("m="))) break;
    sessionPart << line;
  }
  return extensionIdIn(sessionPart, uri);
}

std::optional<int> retransmissionPayloadType(const QString& sdp, int mlineIndex, int payloadType) {
  static const QRegularExpression apt(QStringLiteral("^a=fmtp:(\\d+) .*\\bapt=(\\d+)\\b"));
  for (const QString& line : mediaSection(sdp, mlineIndex)) {
    const QRegularExpressionMatch match = apt.match(line);
    // With payloadType 96, the line a=fmtp:97 apt=96 gives 97.
    if (match.hasMatch() && match.captured(2).toInt() == payloadType) return match.captured(1).toInt();
  }
  return std::nullopt;
}

}  // namespace korventa::gstwebrtc

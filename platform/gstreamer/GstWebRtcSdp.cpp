#include "platform/gstreamer/GstWebRtcSdp.h"

#include <QHash>
#include <QRegularExpression>
#include <QUrl>

namespace korventa::gstwebrtc {

namespace {

QStringList sdpLines(const QString& sdp) {
  return sdp.split(QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts);
}

// profile-level-id of constrained baseline: profile_idc 0x42 with constraint_set1 (0x40) set.
bool isConstrainedBaseline(const QString& fmtp) {
  static const QRegularExpression profile(QStringLiteral("profile-level-id=([0-9a-fA-F]{6})"));
  const QRegularExpressionMatch match = profile.match(fmtp);
  if (!match.hasMatch()) return false;
  bool ok = false;
  const uint id = match.captured(1).toUInt(&ok, 16);
  return ok && ((id >> 16) & 0xff) == 0x42 && ((id >> 8) & 0x40) != 0;
}

bool hasPacketizationMode1(const QString& fmtp) {
  static const QRegularExpression mode(QStringLiteral("(^|;)\\s*packetization-mode=1(;|$)"));
  return mode.match(fmtp).hasMatch();
}

}  // namespace

std::optional<VideoChoice> chooseVideo(const QString& offerSdp) {
  int mline = -1;
  int videoLine = -1;
  QString mid;
  QStringList formats;
  QHash<QString, QString> encodings;  // payload type -> encoding name (upper case)
  QHash<QString, QString> fmtps;
  for (const QString& line : sdpLines(offerSdp)) {
    if (line.startsWith(QLatin1String("m="))) {
      ++mline;
      if (videoLine >= 0) break;  // the first video line is complete
      if (line.startsWith(QLatin1String("m=video "))) {
        videoLine = mline;
        formats = line.split(QLatin1Char(' '), Qt::SkipEmptyParts).mid(3);
      }
      continue;
    }
    if (videoLine < 0 || mline != videoLine) continue;
    if (line.startsWith(QLatin1String("a=mid:"))) {
      mid = line.mid(6).trimmed();
    } else if (line.startsWith(QLatin1String("a=rtpmap:"))) {
      const QString rest = line.mid(9);
      const int space = rest.indexOf(QLatin1Char(' '));
      if (space > 0) encodings[rest.left(space)] = rest.mid(space + 1).section(QLatin1Char('/'), 0, 0).toUpper();
    } else if (line.startsWith(QLatin1String("a=fmtp:"))) {
      const QString rest = line.mid(7);
      const int space = rest.indexOf(QLatin1Char(' '));
      if (space > 0) fmtps[rest.left(space)] = rest.mid(space + 1).trimmed();
    }
  }
  if (videoLine < 0) return std::nullopt;

  auto choice = [&](VideoCodec codec, const QString& pt) {
    return VideoChoice{videoLine, mid, codec, pt.toInt()};
  };
  for (const QString& pt : formats) {
    if (encodings.value(pt) == QLatin1String("H264") && hasPacketizationMode1(fmtps.value(pt)) &&
        isConstrainedBaseline(fmtps.value(pt))) {
      return choice(VideoCodec::h264, pt);
    }
  }
  for (const QString& pt : formats) {
    if (encodings.value(pt) == QLatin1String("VP8")) return choice(VideoCodec::vp8, pt);
  }
  return std::nullopt;
}

QStringList mediaIds(const QString& sdp) {
  QStringList mids;
  for (const QString& line : sdpLines(sdp)) {
    if (line.startsWith(QLatin1String("m="))) {
      mids << QString();
    } else if (!mids.isEmpty() && line.startsWith(QLatin1String("a=mid:"))) {
      mids.last() = line.mid(6).trimmed();
    }
  }
  return mids;
}

QString withMediaStreamId(const QString& answerSdp, const QString& mid, const QString& streamId,
                          const QString& trackId) {
  const QStringList lines = sdpLines(answerSdp);
  // Find the section of `mid` and whether it already carries an msid.
  int sectionStart = -1;
  int sectionEnd = lines.size();
  int midLine = -1;
  for (int i = 0; i < lines.size(); ++i) {
    if (lines[i].startsWith(QLatin1String("m="))) {
      if (midLine >= 0) {
        sectionEnd = i;
        break;
      }
      sectionStart = i;
    } else if (sectionStart >= 0 && lines[i] == QLatin1String("a=mid:") + mid) {
      midLine = i;
    }
  }
  if (midLine < 0) return answerSdp;
  for (int i = sectionStart; i < sectionEnd; ++i) {
    if (lines[i].startsWith(QLatin1String("a=msid:"))) return answerSdp;
  }
  QStringList out = lines;
  out.insert(midLine + 1, QStringLiteral("a=msid:%1 %2").arg(streamId, trackId));
  return out.join(QLatin1String("\r\n")) + QLatin1String("\r\n");
}

std::optional<QString> gstStunUrl(const QString& url) {
  if (!url.startsWith(QLatin1String("stun:"), Qt::CaseInsensitive)) return std::nullopt;
  QString rest = url.mid(5);
  if (rest.startsWith(QLatin1String("//"))) rest = rest.mid(2);
  rest = rest.section(QLatin1Char('?'), 0, 0);
  if (rest.isEmpty()) return std::nullopt;
  return QStringLiteral("stun://") + rest;
}

std::optional<QString> gstTurnUrl(const QString& url, const std::optional<QString>& username,
                                  const std::optional<QString>& credential) {
  QString scheme;
  if (url.startsWith(QLatin1String("turn:"), Qt::CaseInsensitive)) {
    scheme = QStringLiteral("turn");
  } else if (url.startsWith(QLatin1String("turns:"), Qt::CaseInsensitive)) {
    scheme = QStringLiteral("turns");
  } else {
    return std::nullopt;
  }
  if (!username || !credential) return std::nullopt;  // a relay needs both
  QString rest = url.mid(scheme.size() + 1);
  if (rest.startsWith(QLatin1String("//"))) rest = rest.mid(2);
  if (rest.isEmpty() || rest.startsWith(QLatin1Char('?'))) return std::nullopt;
  return scheme + QStringLiteral("://") + QString::fromLatin1(QUrl::toPercentEncoding(*username)) +
         QLatin1Char(':') + QString::fromLatin1(QUrl::toPercentEncoding(*credential)) + QLatin1Char('@') + rest;
}

}  // namespace korventa::gstwebrtc

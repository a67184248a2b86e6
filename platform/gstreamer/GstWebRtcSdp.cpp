#include "platform/gstreamer/GstWebRtcSdp.h"

#include <QHash>
#include <QRegularExpression>
#include <QUrl>

#include <limits>
#include <vector>

namespace korventa::gstwebrtc {

namespace {

QStringList sdpLines(const QString& sdp) {
  return sdp.split(QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts);
}

// How well an H.264 format suits the constrained baseline stream that x264 sends (lower is better);
// nullopt when it cannot carry it: packetization mode 0 (one NAL unit a packet, which the slices of a
// 1080p picture do not fit) or a profile that does not contain constrained baseline.
std::optional<int> h264Rank(const QString& fmtp) {
  static const QRegularExpression mode(QStringLiteral("(^|;)\\s*packetization-mode=1\\s*(;|$)"));
  if (!mode.match(fmtp).hasMatch()) return std::nullopt;
  static const QRegularExpression profile(QStringLiteral("profile-level-id=([0-9a-fA-F]{6})"));
  const QRegularExpressionMatch match = profile.match(fmtp);
  if (!match.hasMatch()) return 1;  // no profile given: baseline (RFC 6184)
  const uint id = match.captured(1).toUInt(nullptr, 16);
  const uint profileIdc = (id >> 16) & 0xff;
  const bool constrained = ((id >> 8) & 0x40) != 0;  // constraint_set1
  switch (profileIdc) {
    case 0x42: return constrained ? 0 : 1;  // (constrained) baseline
    case 0x4d: return 2;                    // main
    case 0x64: return 3;                    // high, constrained high
    case 0xf4: return 4;                    // high 4:4:4 predictive (its decoders take every lower profile)
    default: return std::nullopt;
  }
}

constexpr int kVp8Rank = 10;

// One media section of a description: its lines, the m-line first.
struct Section {
  QStringList lines;

  QString attribute(const QString& name) const {
    const QString prefix = QStringLiteral("a=") + name + QLatin1Char(':');
    for (const QString& line : lines) {
      if (line.startsWith(prefix)) return line.mid(prefix.size()).trimmed();
    }
    return {};
  }
  QStringList mlineFields() const { return lines.first().split(QLatin1Char(' '), Qt::SkipEmptyParts); }
  QString media() const { return mlineFields().value(0).mid(2); }
};

struct ParsedSdp {
  Section session{{QString()}};  // a stand-in m-line, then the session's lines
  std::vector<Section> sections;

  explicit ParsedSdp(const QString& sdp) {
    for (const QString& line : sdpLines(sdp)) {
      if (line.startsWith(QLatin1String("m="))) {
        sections.push_back(Section{{line}});
      } else if (sections.empty()) {
        session.lines << line;
      } else {
        sections.back().lines << line;
      }
    }
  }

  QString text() const {
    QStringList all = session.lines.mid(1);
    for (const Section& section : sections) all << section.lines;
    return all.join(QLatin1String("\r\n")) + QLatin1String("\r\n");
  }

  // The ICE credentials a section uses: its own, else the session's.
  QString iceCredentials(const Section& section) const {
    auto value = [&](const QString& name) {
      const QString own = section.attribute(name);
      return own.isEmpty() ? session.attribute(name) : own;
    };
    return value(QStringLiteral("ice-ufrag")) + QLatin1Char('\n') + value(QStringLiteral("ice-pwd"));
  }
};

std::optional<VideoChoice> chooseInSection(const Section& section, int mline) {
  QHash<QString, QString> encodings;  // payload type -> encoding name (upper case)
  QHash<QString, QString> fmtps;
  for (const QString& line : section.lines) {
    if (line.startsWith(QLatin1String("a=rtpmap:"))) {
      const QString rest = line.mid(9);
      const int space = rest.indexOf(QLatin1Char(' '));
      if (space > 0) encodings[rest.left(space)] = rest.mid(space + 1).section(QLatin1Char('/'), 0, 0).toUpper();
    } else if (line.startsWith(QLatin1String("a=fmtp:"))) {
      const QString rest = line.mid(7);
      const int space = rest.indexOf(QLatin1Char(' '));
      if (space > 0) fmtps[rest.left(space)] = rest.mid(space + 1).trimmed();
    }
  }
  std::optional<VideoChoice> best;
  int bestRank = std::numeric_limits<int>::max();
  for (const QString& pt : section.mlineFields().mid(3)) {  // the offerer's order: the first of a rank wins
    std::optional<int> rank;
    VideoCodec codec = VideoCodec::vp8;
    if (encodings.value(pt) == QLatin1String("H264")) {
      rank = h264Rank(fmtps.value(pt));
      codec = VideoCodec::h264;
    } else if (encodings.value(pt) == QLatin1String("VP8")) {
      rank = kVp8Rank;
    }
    if (rank && *rank < bestRank) {
      bestRank = *rank;
      best = VideoChoice{mline, section.attribute(QStringLiteral("mid")), codec, pt.toInt()};
    }
  }
  return best;
}

// "m=application 9 DTLS/SCTP 5000" with "a=sctpmap:5000 webrtc-datachannel N": the data channel's form
// before "UDP/DTLS/SCTP webrtc-datachannel" with "a=sctp-port:5000".
bool isLegacyDataChannel(const Section& section) {
  const QStringList fields = section.mlineFields();
  return fields.size() == 4 && fields[0] == QLatin1String("m=application") &&
         fields[2].endsWith(QLatin1String("DTLS/SCTP")) && fields[3] != QLatin1String("webrtc-datachannel");
}

// Rewrites a data channel section between the two forms: the m-line's protocol and format, and the
// attribute that carries the SCTP port.
void setDataChannelForm(Section& section, bool legacy) {
  QStringList fields = section.mlineFields();
  if (fields.size() != 4) return;
  QString port = legacy ? section.attribute(QStringLiteral("sctp-port")) : fields[3];
  if (port.isEmpty()) port = QStringLiteral("5000");
  fields[2] = legacy ? QStringLiteral("DTLS/SCTP") : QStringLiteral("UDP/DTLS/SCTP");
  fields[3] = legacy ? port : QStringLiteral("webrtc-datachannel");
  const QString from = legacy ? QStringLiteral("a=sctp-port:") : QStringLiteral("a=sctpmap:");
  const QString to = legacy ? QStringLiteral("a=sctpmap:%1 webrtc-datachannel 65535").arg(port)
                            : QStringLiteral("a=sctp-port:") + port;
  QStringList lines{fields.join(QLatin1Char(' '))};
  for (const QString& line : section.lines.mid(1)) lines << (line.startsWith(from) ? to : line);
  section.lines = lines;
}

// The chosen H.264 format as constrained baseline for webrtcbin, which only answers with a format whose
// profile matches what x264 sends. The level stays. The offerer's own fmtp line is kept for the answer.
void asConstrainedBaseline(Section& section, int payloadType, OfferPlan& plan) {
  const QString prefix = QStringLiteral("a=fmtp:%1 ").arg(payloadType);
  static const QRegularExpression profile(QStringLiteral("profile-level-id=[0-9a-fA-F]{4}([0-9a-fA-F]{2})"));
  for (QString& line : section.lines) {
    if (!line.startsWith(prefix)) continue;
    if (h264Rank(line.mid(prefix.size())) == 0) return;
    plan.offeredFmtp = line;
    if (profile.match(line).hasMatch()) {
      line.replace(profile, QStringLiteral("profile-level-id=42e0\\1"));
    } else {
      line += QStringLiteral(";profile-level-id=42e01f");
    }
    return;
  }
}

// A bundled section on ICE credentials of its own (JSEP's "balanced" policy): once bundled it uses the
// tagged section's transport, so its own credentials and candidates are never used. It is given the
// tag's credentials and loses its candidates, which is the form webrtcbin takes.
void useTagTransport(Section& section, const Section& tag, const ParsedSdp& sdp) {
  QStringList lines{section.lines.first()};
  for (const QString& line : section.lines.mid(1)) {
    if (line.startsWith(QLatin1String("a=ice-ufrag:")) || line.startsWith(QLatin1String("a=ice-pwd:")) ||
        line.startsWith(QLatin1String("a=candidate:")) || line == QLatin1String("a=end-of-candidates")) {
      continue;
    }
    lines << line;
  }
  const QStringList credentials = sdp.iceCredentials(tag).split(QLatin1Char('\n'));
  lines << QStringLiteral("a=ice-ufrag:") + credentials.value(0) << QStringLiteral("a=ice-pwd:") + credentials.value(1);
  section.lines = lines;
}

// Leaves out the section's candidates with an mDNS name; returns how many.
int dropMdnsCandidates(Section& section) {
  const qsizetype before = section.lines.size();
  section.lines.removeIf([](const QString& line) {
    return line.startsWith(QLatin1String("a=candidate:")) && hasMdnsAddress(line);
  });
  return int(before - section.lines.size());
}

// The members of one BUNDLE group: the first one found is the tag; the others are bundled onto it.
void mendBundleGroup(const QString& line, ParsedSdp& sdp, OfferPlan& plan) {
  int tag = -1;
  for (const QString& mid : line.mid(14).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    const int index = int(plan.mids.indexOf(mid));
    if (index < 0 || index == tag) continue;
    if (tag < 0) {
      tag = index;
      plan.bundled = true;
      continue;
    }
    Section& member = sdp.sections[std::size_t(index)];
    const Section& tagSection = sdp.sections[std::size_t(tag)];
    if (sdp.iceCredentials(member) != sdp.iceCredentials(tagSection)) useTagTransport(member, tagSection, sdp);
    plan.bundledOnto << index;
  }
}

}  // namespace

std::optional<VideoChoice> chooseVideo(const QString& offerSdp) {
  const ParsedSdp sdp(offerSdp);
  for (std::size_t i = 0; i < sdp.sections.size(); ++i) {
    if (sdp.sections[i].media() == QLatin1String("video")) return chooseInSection(sdp.sections[i], int(i));
  }
  return std::nullopt;
}

OfferPlan planOffer(const QString& offerSdp) {
  ParsedSdp sdp(offerSdp);
  OfferPlan plan;
  for (const Section& section : sdp.sections) plan.mids << section.attribute(QStringLiteral("mid"));
  if (sdp.sections.empty()) {
    plan.problem = OfferProblem::noMedia;
    plan.problemDetail = QStringLiteral("the offer has no media section");
    return plan;
  }
  for (const QString& line : sdp.session.lines) {
    if (line.startsWith(QLatin1String("a=group:BUNDLE"))) mendBundleGroup(line, sdp, plan);
  }
  for (Section& section : sdp.sections) plan.mdnsCandidates += dropMdnsCandidates(section);
  for (std::size_t i = 0; i < sdp.sections.size(); ++i) {
    if (!isLegacyDataChannel(sdp.sections[i])) continue;
    setDataChannelForm(sdp.sections[i], false);
    plan.legacyDataChannels << int(i);
  }
  // The first video line that is not turned off carries the screen.
  for (std::size_t i = 0; i < sdp.sections.size(); ++i) {
    const Section& section = sdp.sections[i];
    if (section.media() != QLatin1String("video") || section.mlineFields().value(1) == QLatin1String("0")) continue;
    plan.video = chooseInSection(section, int(i));
    if (!plan.video) {
      plan.problem = OfferProblem::unsupportedVideo;
      plan.problemDetail = QStringLiteral("the video line offers neither H.264 in packetization mode 1 nor VP8");
      return plan;
    }
    if (plan.video->codec == VideoCodec::h264) asConstrainedBaseline(sdp.sections[i], plan.video->payloadType, plan);
    break;
  }
  plan.sdp = sdp.text();
  return plan;
}

QString answerInOfferersForm(const QString& answerSdp, const OfferPlan& plan) {
  if (plan.legacyDataChannels.isEmpty() && plan.offeredFmtp.isEmpty()) return answerSdp;
  ParsedSdp answer(answerSdp);
  if (plan.video && !plan.offeredFmtp.isEmpty() && plan.video->mlineIndex < int(answer.sections.size())) {
    const QString prefix = QStringLiteral("a=fmtp:%1 ").arg(plan.video->payloadType);
    for (QString& line : answer.sections[std::size_t(plan.video->mlineIndex)].lines) {
      if (line.startsWith(prefix)) line = plan.offeredFmtp;
    }
  }
  for (int index : plan.legacyDataChannels) {
    if (index >= int(answer.sections.size())) continue;
    Section& section = answer.sections[std::size_t(index)];
    if (section.mlineFields().value(3) == QLatin1String("webrtc-datachannel")) setDataChannelForm(section, true);
  }
  return answer.text();
}

std::optional<int> candidateMediaLine(const OfferPlan& plan, int sdpMLineIndex, const std::optional<QString>& sdpMid) {
  int index = sdpMLineIndex;
  if (sdpMid && plan.mids.contains(*sdpMid) && !sdpMid->isEmpty()) index = int(plan.mids.indexOf(*sdpMid));
  if (index < 0 || index >= plan.mids.size() || plan.bundledOnto.contains(index)) return std::nullopt;
  return index;
}

bool hasMdnsAddress(const QString& candidate) {
  // foundation, component, transport, priority, then the connection address
  const QString address = candidate.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts).value(4);
  return address.endsWith(QLatin1String(".local"), Qt::CaseInsensitive) && address.size() > 6;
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

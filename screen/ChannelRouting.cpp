/*
 * Decides by early returns and keeps no state, so the order of the tests settles which result a
 * label or message gets.
 */
#include "screen/ChannelRouting.h"

#include "input/RemoteInput.h"
#include "screen/DataChannelLabels.h"
#include "screen/DisplaySelection.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace korventa::channelrouting {

ChannelRole channelRole(const QString& label, const QStringList& openLabels) {
  // Tested before the open labels, so an unaccepted label yields unknownLabel even if openLabels
  // contains it.
  if (!datachannel::acceptedLabels().contains(label)) return ChannelRole::unknownLabel;
  if (openLabels.contains(label)) return ChannelRole::alreadyOpen;
  if (label == datachannel::filesLabel()) return ChannelRole::files;
  return label == datachannel::inputLabel() ? ChannelRole::input : ChannelRole::extensions;
}

ExtensionMessage readExtensionMessage(const QByteArray& bytes) {
  if (bytes.size() > kMaxSupporterMessageBytes) return {};
  const QJsonDocument document = QJsonDocument::fromJson(bytes);
  const QJsonValue kind = document.object().value(QLatin1String("kind"));
  // Bytes that don't parse, or a top-level array, give an empty object() above, so this one test
  // drops them too; {} is the variant's monostate.
  if (!document.isObject() || !kind.isString() || RemoteInput::isInputKind(kind.toString())) return {};
  if (kind.toString() == QLatin1String(kFullResolutionKind)) {
    // Counts the raw bytes, whitespace included: 257 bytes are dropped here, not passed on as a
    // SupporterMessage.
    if (bytes.size() > kMaxFullResolutionMessageBytes) return {};
    const QJsonValue on = document.object().value(QLatin1String("on"));
    if (!on.isBool()) return {};
    return FullResolution{on.toBool()};
  }
  if (kind.toString() == DisplaySelection::selectKind) {
    if (bytes.size() > DisplaySelection::maxSelectMessageBytes) return {};
    return DisplayChoice{document.object()};
  }
  return SupporterMessage{document.object()};
}

}  // namespace korventa::channelrouting

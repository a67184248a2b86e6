#pragma once
// The data channels a supporter may open, by label. The supporter's input, the display choice, the
// feature messages (clipboard, notices) and every message of the agent to the supporter travel on the
// one "input" channel. A feature that needs a channel of its own adds its label to acceptedLabels();
// its messages are handed on like the feature messages of the input channel. Any other channel, and a
// second one with a label that is already open, is closed as it opens.

#include <QString>
#include <QStringList>

namespace korventa::datachannel {

inline const QString& inputLabel() {
  static const QString label = QStringLiteral("input");
  return label;
}

inline const QStringList& acceptedLabels() {
  static const QStringList labels{inputLabel()};
  return labels;
}

}  // namespace korventa::datachannel

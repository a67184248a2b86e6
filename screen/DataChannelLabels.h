#pragma once
// The data channels a supporter may open, by label. The supporter's input, the display choice, the
// feature messages (clipboard, notices, chat) and the agent's messages to the supporter travel on the
// one "input" channel; file transfers have the "files" channel of their own (so a file's pieces never
// hold up input), whose messages go to the file transfer alone. A feature that needs another channel
// adds its label to acceptedLabels(). Any other channel, and a second one with a label that is already
// open, is closed as it opens.

#include <QString>
#include <QStringList>

namespace korventa::datachannel {

inline const QString& inputLabel() {
  static const QString label = QStringLiteral("input");
  return label;
}

inline const QString& filesLabel() {
  static const QString label = QStringLiteral("files");
  return label;
}

inline const QStringList& acceptedLabels() {
  static const QStringList labels{inputLabel(), filesLabel()};
  return labels;
}

}  // namespace korventa::datachannel

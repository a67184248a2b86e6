#pragma once
// The agent's command line: `--help` and `--version` for support staff and scripts. Reading it needs no
// display, so it runs before the application object. Qt's own options (-platform, -display, …) are taken
// out by the application object; what is left after that is read again and must be empty.

#include <QString>
#include <QStringList>

namespace korventa {

class CommandLine {
 public:
  enum class Action { run, showHelp, showVersion, fail };

  // Reads `arguments` (the program name first).
  static CommandLine read(const QStringList& arguments);

  Action action() const { return action_; }
  // The help text, the version line, or the error with a hint at --help; empty for `run`.
  const QString& text() const { return text_; }

 private:
  CommandLine(Action action, QString text) : action_(action), text_(std::move(text)) {}

  Action action_;
  QString text_;
};

}  // namespace korventa

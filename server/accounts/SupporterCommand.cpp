/*
 * Carries out one account command from the command line, working directly on the server's
 * database. runSupporterCommand parses the arguments, opens the state directory, database and
 * account store in that order, and finishes list, enable and disable there. Only add and reset go
 * on to the sealing key, the password and the new second factor, which is printed once at the end.
 * Results go to standard output, prompts and errors to standard error. The exit code is 0 for
 * success, 1 for a failure and 2 for wrong usage.
 */
#include "server/accounts/SupporterCommand.h"

#include "server/ServerOptions.h"
#include "server/accounts/AccountEnrolment.h"
#include "server/accounts/AccountStore.h"
#include "server/accounts/SecretSealer.h"
#include "server/accounts/TerminalQrCode.h"
#include "server/accounts/Totp.h"
#include "server/store/Database.h"
#include "server/store/ServerDatabase.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace korventa::server {
namespace {

constexpr char kIssuer[] = "Korventa Support";

// Flushed at once, so the text keeps its place among the prompts and errors written to stderr.
void out(const QString& text) {
  std::fputs(text.toLocal8Bit().constData(), stdout);
  std::fflush(stdout);
}

// Returns the exit code, so that a caller can report and leave in one statement.
int fail(const QString& message) {
  std::fprintf(stderr, "korventa-server supporter: %s\n", message.toLocal8Bit().constData());
  return 1;
}

// One line from standard input, without its line end; the terminal does not echo it when it is one.
std::optional<QByteArray> readSecretLine(const char* prompt) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    // Only the echo goes off, so line editing such as backspace still works. The saved settings
    // are put back below even when the input ends without a line.
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  // False only when the input ends before any character; an empty line is a valid read and gives
  // an empty password.
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter the person typed was not echoed either, so the cursor is still on the prompt's
    // line.
    std::fputs("\n", stderr);
  }
  if (!got) return std::nullopt;
  // Input piped from a file with CRLF line ends would otherwise add an unseen character to the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return QByteArray::fromStdString(line);
}

// The new password: generated, from standard input (--password-stdin), or typed twice at the terminal.
std::optional<QByteArray> newPassword(const QCommandLineParser& p, QString* generated, QString* error) {
  // Looked at first, so it wins when --password-stdin is given as well.
  if (p.isSet("generate-password")) {
    *generated = randomPassword();
    return generated->toUtf8();
  }
  if (p.isSet("password-stdin")) {
    // No prompt text, as this is meant for scripts; at a terminal the echo is still turned off.
    auto line = readSecretLine("");
    if (!line) *error = QStringLiteral("no password on standard input");
    return line;
  }
  // Typing twice makes sense only for a person; a script has to name its source, so a forgotten
  // option does not swallow its input.
  if (::isatty(STDIN_FILENO) != 1) {
    *error = QStringLiteral("standard input is no terminal: give --password-stdin or --generate-password");
    return std::nullopt;
  }
  const auto first = readSecretLine("New password: ");
  const auto second = readSecretLine("The same again: ");
  // Input that ends at either prompt lands here too, and is tested before the two values are read.
  if (!first || !second || *first != *second) {
    *error = QStringLiteral("the two passwords differ");
    return std::nullopt;
  }
  return first;
}

void showEnrolment(const QString& login, const QByteArray& secret, const QString& generatedPassword) {
  out(QStringLiteral("Login: %1\n").arg(login));
  // Empty unless the password was generated, so one that was typed or piped in is not shown.
  if (!generatedPassword.isEmpty()) out(QStringLiteral("Password: %1\n").arg(generatedPassword));
  const QString uri = otpauthUri(QLatin1String(kIssuer), login, secret);
  // Both values go in through one arg() call. In a chain, a percent escape in the URI such as %20
  // would be taken for a placeholder by the second call.
  out(QStringLiteral("Second factor (shown only now; scan it with an authenticator app):\n%1\n%2")
          .arg(uri, terminalQrCode(uri)));
}

bool prepareStateDir(const QString& dir, QString* error) {
  // An existing directory keeps its permissions; only one made here is set to 0700.
  if (QFileInfo(dir).isDir()) return true;
  if (!QDir().mkpath(dir) || !QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
    *error = QStringLiteral("cannot create the state directory %1").arg(dir);
    return false;
  }
  return true;
}

QString date(qint64 ms) {
  // Zero or less means no time was recorded. 86400000 gives "1970-01-02 00:00 UTC"; the inner
  // quotes make UTC plain text in the format.
  return ms <= 0 ? QStringLiteral("never")
                 : QDateTime::fromMSecsSinceEpoch(ms).toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'"));
}

int list(const AccountStore& store) {
  const QList<Account> accounts = store.list();
  if (accounts.isEmpty()) {
    out(QStringLiteral("no supporter accounts\n"));
    return 0;
  }
  // One line per account with tabs between the fields. A single arg() call fills them, so a
  // display name containing "%4" is printed as it is.
  for (const Account& a : accounts) {
    out(QStringLiteral("%1\t%2\t%3\t%4\tcreated %5\tlast login %6\n")
            .arg(a.login, a.displayName, a.organisation, a.disabled ? QStringLiteral("disabled") : QStringLiteral("active"),
                 date(a.createdMs), date(a.lastLoginMs)));
  }
  return 0;
}

const char* const kUsage =
    "Usage: korventa-server supporter <command> [options]\n"
    "  add <login> --name <display name> --organisation <organisation> [--password-stdin | --generate-password]\n"
    "  list\n"
    "  disable <login>      refuse its logins and end those it has\n"
    "  enable <login>\n"
    "  reset <login> [--password-stdin | --generate-password]   new password and second factor\n"
    "Every command takes --state-dir <dir> (the server's, default $XDG_STATE_HOME/korventa-server), and\n"
    "--database <location> [--database-password-file <file>] when the server has them.";

}  // namespace

int runSupporterCommand(const QStringList& arguments) {
  QCommandLineParser p;
  p.addOptions({{"state-dir", "The server's state directory.", "dir"},
                {"database", "The server's --database, when it has one.", "location"},
                {"database-password-file", "The server's --database-password-file.", "file"},
                {"name", "The display name the person sees.", "text"},
                {"organisation", "The supporter's organisation.", "text"},
                {"password-stdin", "Read the password from standard input (one line)."},
                {"generate-password", "Make a random password and print it once."},
                {{"h", "help"}, "Show this help."}});
  // parse() reports errors and leaves the exit to the caller, unlike process(), which would end
  // the program itself.
  if (!p.parse(arguments)) return fail(p.errorText());
  const QStringList args = p.positionalArguments();  // "supporter", command, login
  // The first positional argument is "supporter" itself, so fewer than two means that no command
  // was given.
  if (p.isSet("help") || args.size() < 2) {
    std::fprintf(p.isSet("help") ? stdout : stderr, "%s\n", kUsage);
    return p.isSet("help") ? 0 : 2;
  }
  const QString command = args[1];
  // Anything but list counts as needing a login, even an unknown word: "foo" alone gets the usage
  // text, "foo anna" the unknown command error further down.
  const bool needsLogin = command != QLatin1String("list");
  if ((needsLogin && args.size() != 3) || (!needsLogin && args.size() != 2)) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  const QString login = needsLogin ? args[2] : QString();

  const QString stateDir = p.isSet("state-dir") ? p.value("state-dir") : defaultStateDir();
  QString error;
  if (!prepareStateDir(stateDir, &error)) return fail(error);
  // Stays empty without --database, and openServerDatabase then has only the state directory to go
  // by.
  std::optional<DatabaseLocation> location;
  if (p.isSet("database")) {
    location = parseDatabaseLocation(p.value("database"), QString(), &error);
    if (!location) return fail(error);
  }
  const std::unique_ptr<Database> database =
      openServerDatabase(stateDir, location, p.value("database-password-file"), &error);
  if (!database) return fail(error);
  const std::unique_ptr<AccountStore> store = AccountStore::open(*database, &error);
  if (!store) return fail(error);
  if (command == QLatin1String("list")) return list(*store);
  if (command == QLatin1String("disable") || command == QLatin1String("enable")) {
    if (!store->setDisabled(login, command == QLatin1String("disable"))) {
      return fail(QStringLiteral("there is no account %1").arg(login));
    }
    out(QStringLiteral("%1 %2\n").arg(login, command == QLatin1String("disable") ? "disabled" : "enabled"));
    return 0;
  }
  if (command != QLatin1String("add") && command != QLatin1String("reset")) {
    return fail(QStringLiteral("unknown command %1").arg(command));
  }
  // The options are demanded only for a new login; with an existing one the command goes on, and
  // enrolAccount gives the answer.
  if (command == QLatin1String("add") && !store->find(login) && (!p.isSet("name") || !p.isSet("organisation"))) {
    return fail(QStringLiteral("add needs --name and --organisation"));
  }
  // Asked before the key and the password, so a mistyped login does not cost the person two
  // password entries.
  if (command == QLatin1String("reset") && !store->find(login)) {
    return fail(QStringLiteral("there is no account %1").arg(login));
  }
  // Opened only for add and reset, so the other commands work without the key file and do not
  // create one.
  const std::unique_ptr<SecretSealer> sealer = SecretSealer::openOrCreate(stateDir + "/accounts.key", &error);
  if (!sealer) return fail(error);
  QString generated;
  const std::optional<QByteArray> password = newPassword(p, &generated, &error);
  if (!password) return fail(error);
  // Both calls return the new second factor's secret in the clear, or nothing with `error` set.
  // The unsealed secret is needed for the enrolment shown below.
  const std::optional<QByteArray> secret =
      command == QLatin1String("add")
          ? enrolAccount(*store, *sealer, {login, p.value("name"), p.value("organisation")}, *password,
                         QDateTime::currentMSecsSinceEpoch(), &error)
          : resetAccount(*store, *sealer, login, *password, &error);
  if (!secret) return fail(error);
  // Printed only once the account has been changed, so a script can take this line as
  // confirmation.
  out(QStringLiteral("%1 %2\n").arg(login, command == QLatin1String("add") ? "added" : "reset; its logins have ended"));
  showEnrolment(login, *secret, generated);
  return 0;
}

}  // namespace korventa::server

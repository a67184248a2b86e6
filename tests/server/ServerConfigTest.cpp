// Options from a config file: every command-line option as `key = value`, the command line winning,
// and a start error that names the file, the line and the key for anything the file gets wrong.
#include "server/ConfigFile.h"
#include "server/ServerOptions.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace korventa::server;

namespace {

// Drives parseServerOptions with real files on disk and looks only at what comes back: the parsed
// options or the refusal message. The first test is a table whose rows are written one after
// another to the same path in a temporary directory, then parsed with --config and the row's own
// arguments. A row either hands the options to a predicate or checks pieces of the message and
// whether it names the file. The second test covers the file itself: the joined spelling of
// --config, a path that does not exist and a file over the size limit.
struct ConfigCase {
  const char* name;
  QByteArray file;
  QStringList commandLine;
  // An empty std::function converts to false, and the loop uses that to tell the two kinds of row
  // apart. In a row that sets it, messageParts is not looked at.
  std::function<bool(const ServerOptions&)> holds;  // empty: refused
  QStringList messageParts;                         // what the refusal must say ("@" is the file's path)
};

TEST(ServerConfigTest, FileValuesCommandLineOverridesAndErrorsNamingTheKey) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("server.conf");
  const ConfigCase cases[] = {
      {"every kind of option",
       "# a comment\n; another\n\nport = 9443\nlisten=::1\n  ice-server = stun:a:1  \n"
       "ice-server = turn:u:p@b:2\nallowed-origin = https://console.example\nmax-agents = 5000\n"
       "max-agents-per-address = 7\nstate-dir = /var/lib/k s\ncode-interval = 60\n",
       {},
       [](const ServerOptions& o) {
         // Two ice-server lines must give two entries, while the row with two port lines is
         // refused: repeating a key is only fine for options that collect values. The state
         // directory must keep the space inside "/var/lib/k s".
         return o.port == 9443 && o.listen == "::1" && o.iceServers.size() == 2 &&
                o.allowedOrigins == QStringList{"https://console.example"} && o.signalling.maxAgents == 5000 &&
                o.signalling.maxAgentsPerAddress == 7 && o.stateDir == "/var/lib/k s" && o.codeIntervalSeconds == 60;
       },
       {}},
      {"the command line wins", "port = 9000\nmax-agents = 5000\n", {"--port", "9001"},
       [](const ServerOptions& o) { return o.port == 9001 && o.signalling.maxAgents == 5000; }, {}},
      {"a repeatable option on the command line replaces the file's",
       "ice-server = stun:a:1\nice-server = stun:b:1\n", {"--ice-server", "stun:c:1"},
       [](const ServerOptions& o) {
         // Two servers in the file and one on the command line must leave one, not three: the
         // command line's list replaces the file's and is not appended to it.
         return o.iceServers.size() == 1 && o.iceServers.first().toObject().value("urls") == "stun:c:1";
       },
       {}},
      {"a bad value overridden on the command line", "code-interval = 0\n", {"--code-interval", "30"},
       [](const ServerOptions& o) { return o.codeIntervalSeconds == 30; }, {}},
      {"an unknown key", "port = 1\n\nmax-agent = 5\n", {}, {}, {"@:3", "unknown key \"max-agent\""}},
      {"a bad value", "port = 1\ncode-interval = 0\n", {}, {}, {"@:2", "--code-interval"}},
      {"a bad limit", "max-connections = 10\n", {}, {}, {"@:1", "--max-connections-per-address"}},
      {"a line without a value", "port = 1\nmax-agents 5\n", {}, {}, {"@:2", "key = value"}},
      {"a line without a key", " = 5\n", {}, {}, {"@:1", "key = value"}},
      {"a key given twice", "port = 1\nport = 2\n", {}, {}, {"@:2", "\"port\" is given twice"}},
      {"no config inside the config", "config = /etc/other.conf\n", {}, {}, {"@:1", "unknown key \"config\""}},
      {"no help in the config", "help = 1\n", {}, {}, {"unknown key \"help\""}},
      {"a flag as yes", "database = postgresql://k@db/k\ncluster = yes\n", {},
       [](const ServerOptions& o) { return o.cluster; }, {}},
      {"a flag as no", "cluster = no\n", {}, [](const ServerOptions& o) { return !o.cluster; }, {}},
      {"a flag with another value", "cluster = 1\n", {}, {}, {"@:1", "\"cluster\" needs yes or no"}},
      {"several nodes need PostgreSQL", "cluster = yes\n", {}, {}, {"--cluster needs --database postgresql://"}},
      {"a shared port is off by default", "", {}, [](const ServerOptions& o) { return !o.frontDoor.sharePort; }, {}},
      {"nodes of a cluster share the port", "database = postgresql://k@db/k\ncluster = yes\nreuse-port = yes\n", {},
       [](const ServerOptions& o) { return o.frontDoor.sharePort; }, {}},
      {"a shared port from the command line", "database = postgresql://k@db/k\ncluster = yes\n", {"--reuse-port"},
       [](const ServerOptions& o) { return o.frontDoor.sharePort; }, {}},
      {"a lone server does not share its port", "reuse-port = yes\n", {}, {}, {"@:1", "--reuse-port needs --cluster"}},
      {"a bad value on the command line is not blamed on the file", "port = 1\n", {"--port", "x"}, {},
       {"--port needs"}},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    QFile f(path);
    // The rows share one path, so nothing of a longer earlier row may remain behind a shorter one;
    // the empty file of one row depends on this too.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(c.file);
    // Closing flushes QFile's buffer. The parser opens the file by its path, so without this it
    // could read an empty or partial file.
    f.close();
    const ParsedOptions p = parseServerOptions(QStringList{"korventa-server", "--config", path} + c.commandLine);
    if (c.holds) {
      // Has to be an ASSERT because the next line dereferences the optional. A failure here ends
      // the whole test, so later rows do not run.
      ASSERT_TRUE(p.options.has_value()) << p.message.toStdString();
      EXPECT_TRUE(c.holds(*p.options));
      continue;
    }
    EXPECT_FALSE(p.options.has_value());
    // Taken by value because replace() changes the string in place and the rows are const.
    for (QString part : c.messageParts) {
      // "@:3" turns into the path followed by ":3". In the unknown-key row the file is "port = 1",
      // a blank line, then "max-agent = 5", so blank lines count towards the number.
      part.replace("@", path);
      EXPECT_TRUE(p.message.contains(part)) << p.message.toStdString() << " lacks " << part.toStdString();
    }
    // With no extra arguments the file must be at fault, so the message has to begin with its
    // path, even in rows whose parts have no "@", such as the help one. The one refused row with
    // arguments, "--port x", must not mention the file.
    if (c.commandLine.isEmpty()) EXPECT_TRUE(p.message.startsWith(path)) << p.message.toStdString();
    else EXPECT_FALSE(p.message.contains(path)) << p.message.toStdString();
  }
}

TEST(ServerConfigTest, TheFileIsFoundInEitherFormAndAMissingOneIsAnError) {
  QTemporaryDir dir;
  const QString path = dir.filePath("server.conf");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("port = 9555\n");
  f.close();
  // One argument with an equals sign; the table above passes the option and its path as two.
  const ParsedOptions joined = parseServerOptions({"korventa-server", "--config=" + path});
  ASSERT_TRUE(joined.options.has_value()) << joined.message.toStdString();
  EXPECT_EQ(joined.options->port, 9555);

  // filePath() only builds the name, so nothing exists at none.conf.
  const ParsedOptions missing = parseServerOptions({"korventa-server", "--config", dir.filePath("none.conf")});
  EXPECT_FALSE(missing.options.has_value());
  EXPECT_TRUE(missing.message.contains("cannot read the config file " + dir.filePath("none.conf")))
      << missing.message.toStdString();

  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  // One byte over the limit. A line starting with '#' is a comment, so the content holds no bad
  // key or value, and only its size can cause the refusal.
  f.write(QByteArray(ConfigFile::kMaxBytes + 1, '#'));
  f.close();
  EXPECT_TRUE(parseServerOptions({"korventa-server", "--config", path}).message.contains("larger than"));
}

}  // namespace

/*
 * Builds the server's settings from the command line and an optional file of options.
 * parseServerOptions declares the options, finds --config by scanning the raw arguments, puts the
 * file's entries in front of the command line's and has QCommandLineParser read the combined list.
 * The read functions then check one group of values each and fill the same ServerOptions in turn;
 * the first message that is not empty ends the run. Errors and the help text go back to the caller
 * as text, and withSource adds the place in the file when a value came from there.
 */
#include "server/ServerOptions.h"

#include "server/ConfigFile.h"
#include "server/OriginPolicy.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUrl>

#include <algorithm>
#include <functional>
#include <vector>

#ifndef KORVENTA_DEFAULT_CONSOLE_DIR
#define KORVENTA_DEFAULT_CONSOLE_DIR ""
#endif

namespace korventa::server {
namespace {

// The comparison is case-sensitive and includes the colon, so "turn:host" passes while "TURN:host"
// and "turnhost" do not.
bool isIceScheme(const QString& url) {
  for (const char* scheme : {"stun:", "stuns:", "turn:", "turns:"}) {
    if (url.startsWith(QLatin1String(scheme))) return true;
  }
  return false;
}

// Builds a new object from the three members it knows and drops the rest, so nothing else in the
// user's JSON gets into the settings. `error` must point to a string: it is written on each
// failure and left alone on success.
std::optional<QJsonObject> iceFromJson(const QJsonObject& in, QString* error) {
  QJsonArray urls;
  const QJsonValue u = in.value("urls");
  if (u.isString()) {
    urls.append(u);
  } else if (u.isArray()) {
    for (const QJsonValue& v : u.toArray()) {
      if (!v.isString()) {
        *error = QStringLiteral("\"urls\" must hold strings only");
        return std::nullopt;
      }
      urls.append(v);
    }
  }
  // A missing "urls", one of another type such as a number, and an empty array all end here,
  // because none of them added an entry above.
  if (urls.isEmpty()) {
    *error = QStringLiteral("an ICE server needs \"urls\"");
    return std::nullopt;
  }
  for (const QJsonValue& v : urls) {
    if (!isIceScheme(v.toString())) {
      *error = QStringLiteral("ICE server URLs start with stun:, stuns:, turn: or turns:");
      return std::nullopt;
    }
  }
  // One URL is stored as a plain string and several as an array, whichever form came in:
  // ["stun:a"] becomes "stun:a". The list is known not to be empty here, which first() needs.
  QJsonObject out{{"urls", urls.size() == 1 ? urls.first() : QJsonValue(urls)}};
  for (const char* key : {"username", "credential"}) {
    const QJsonValue v = in.value(QLatin1String(key));
    // A member that is absent or null is left out of the result; one of another type, such as the
    // number 5, is an error rather than being converted.
    if (v.isString()) out.insert(QLatin1String(key), v);
    else if (!v.isUndefined() && !v.isNull()) {
      *error = QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key));
      return std::nullopt;
    }
  }
  return out;
}

// "turn:user:secret@host:port?transport=udp" -> urls "turn:host:port?transport=udp" plus credentials.
std::optional<QJsonObject> iceFromUrl(const QString& value, QString* error) {
  if (!isIceScheme(value)) {
    *error = QStringLiteral("ICE server URLs start with stun:, stuns:, turn: or turns:");
    return std::nullopt;
  }
  // The scheme check above guarantees a colon, and the first one ends the scheme:
  // "turn:bob:pw@host" splits into "turn:" and "bob:pw@host".
  const qsizetype colon = value.indexOf(u':');
  const QString scheme = value.left(colon + 1);
  QString rest = value.mid(colon + 1);
  QJsonObject out;
  // Splitting at the last "@" lets the secret contain one: "bob:p@ss@host" gives the user "bob",
  // the secret "p@ss" and the host "host".
  const qsizetype at = rest.lastIndexOf(u'@');
  if (at >= 0) {
    const QString userInfo = rest.left(at);
    rest = rest.mid(at + 1);
    // Splits before percent-decoding, so an encoded colon stays inside the user name: "a%3Ab:c" is
    // user "a:b" with secret "c". Without a colon `sep` is -1, left(-1) returns the whole text as
    // the user name, and the secret is empty.
    const qsizetype sep = userInfo.indexOf(u':');
    const QString user = QUrl::fromPercentEncoding(userInfo.left(sep).toUtf8());
    const QString secret = sep < 0 ? QString() : QUrl::fromPercentEncoding(userInfo.mid(sep + 1).toUtf8());
    if (user.isEmpty()) {
      *error = QStringLiteral("empty user name in the ICE server URL");
      return std::nullopt;
    }
    out.insert("username", user);
    out.insert("credential", secret);
  }
  // Checked after the credentials are cut off, so "turn:bob:pw@" and "turn:?transport=udp" are
  // both refused.
  if (rest.isEmpty() || rest.startsWith(u'?')) {
    *error = QStringLiteral("the ICE server URL has no host");
    return std::nullopt;
  }
  out.insert("urls", scheme + rest);
  return out;
}

// A whole-number limit on the command line: its name, what it limits, its range and where it goes.
struct LimitOption {
  const char* name;
  const char* what;
  const char* unit;
  // Both bounds are inclusive and in the option's own unit; readLimits checks them before it calls
  // `set`.
  int min;
  int max;
  // Called on a fresh ServerOptions, this yields the default that declareOptions shows in the help
  // and gives the parser, so a limit's default is written in ServerOptions alone. It must return
  // the same unit that `set` takes.
  std::function<int(const ServerOptions&)> get;
  std::function<void(ServerOptions&, int)> set;
};

// Expands to two lambdas with a comma between them, which fill `get` and `set` of a LimitOption in
// that order.
#define KORVENTA_COUNT(field) \
  [](const ServerOptions& o) { return o.field; }, [](ServerOptions& o, int v) { o.field = v; }
// For a duration counted in milliseconds while the option is in seconds: 15 is stored as 15 s,
// counts as 15000 and reads back as 15. The division drops fractions, so a default of 1500 ms
// would be shown, and then set, as 1.
#define KORVENTA_SECONDS(field)                                                            \
  [](const ServerOptions& o) { return static_cast<int>(o.field.count() / 1000); },        \
      [](ServerOptions& o, int v) { o.field = std::chrono::seconds(v); }

constexpr int kMaxCount = 1'000'000;

// The table drives the declaration, the help text and the checks, so a new limit needs just an
// entry here, plus a pair in perAddressAboveTotal if it is a per-address one. Entries with their
// own lambdas set two fields from one option and read back the first: --handshake-timeout 10
// stores 10000 in both handshakeTimeoutMs and headTimeoutMs. It is built on the first call, and
// the reference stays valid afterwards.
const std::vector<LimitOption>& limitOptions() {
  static const std::vector<LimitOption> options{
      {"max-connections", "Open connections in total", "count", 1, kMaxCount, KORVENTA_COUNT(frontDoor.maxConnections)},
      {"max-connections-per-address", "Open connections from one client address", "count", 1, kMaxCount,
       KORVENTA_COUNT(frontDoor.maxPerAddress)},
      {"max-agents", "Agent WebSockets in total", "count", 1, kMaxCount, KORVENTA_COUNT(signalling.maxAgents)},
      {"max-agents-per-address", "Agent WebSockets from one address", "count", 1, kMaxCount,
       KORVENTA_COUNT(signalling.maxAgentsPerAddress)},
      {"max-supporters", "Supporter WebSockets in total", "count", 1, kMaxCount, KORVENTA_COUNT(signalling.maxSupporters)},
      {"max-supporters-per-address", "Supporter WebSockets from one address", "count", 1, kMaxCount,
       KORVENTA_COUNT(signalling.maxSupportersPerAddress)},
      // The TLS handshake and the head of the first request are both part of opening a connection.
      {"max-handshakes", "Connections still opening (TLS handshake or first request) in total", "count", 1, kMaxCount,
       [](const ServerOptions& o) { return o.frontDoor.maxHandshakes; },
       [](ServerOptions& o, int v) { o.frontDoor.maxHandshakes = o.frontDoor.maxWaitingHeads = v; }},
      {"max-handshakes-per-address", "Connections still opening from one address", "count", 1, kMaxCount,
       [](const ServerOptions& o) { return o.frontDoor.maxHandshakesPerAddress; },
       [](ServerOptions& o, int v) { o.frontDoor.maxHandshakesPerAddress = o.frontDoor.maxWaitingHeadsPerAddress = v; }},
      {"listen-backlog", "Connections the kernel queues before they are accepted", "count", 1, 65535,
       KORVENTA_COUNT(frontDoor.listenBacklog)},
      // Under overload new connections wait in the backlog rather than all starting a handshake that
      // the one thread cannot finish in time.
      {"handshakes-at-once", "TLS handshakes worked on at once; more connections wait in the listen backlog", "count", 1,
       kMaxCount, KORVENTA_COUNT(frontDoor.handshakesAtOnce)},
      {"stalled-handshake", "Milliseconds after which an unfinished handshake gives its place up while connections wait",
       "milliseconds", 100, 300000, KORVENTA_COUNT(frontDoor.stalledHandshakeMs)},
      {"handshake-timeout", "Seconds to finish the TLS handshake, and again to send the first request", "seconds", 1, 300,
       [](const ServerOptions& o) { return o.frontDoor.handshakeTimeoutMs / 1000; },
       [](ServerOptions& o, int v) { o.frontDoor.handshakeTimeoutMs = o.frontDoor.headTimeoutMs = v * 1000; }},
      {"register-timeout", "Seconds an agent has to register", "seconds", 1, 300, KORVENTA_SECONDS(signalling.registerTimeout)},
      {"supporter-idle-timeout", "Seconds a supporter may stay without a request or session", "seconds", 1, 3600,
       KORVENTA_SECONDS(signalling.supporterIdleTimeout)},
      {"keepalive-interval", "Seconds between pings; silent for three of them closes the connection", "seconds", 1, 300,
       KORVENTA_SECONDS(signalling.keepAliveInterval)},
  };
  return options;
}

#undef KORVENTA_COUNT
#undef KORVENTA_SECONDS

// Per-address limits larger than their totals could never be reached: such a command line is a mistake.
QString perAddressAboveTotal(const ServerOptions& o) {
  const struct {
    const char* perAddress;
    const char* total;
    int perAddressValue;
    int totalValue;
  } pairs[] = {
      {"max-connections-per-address", "max-connections", o.frontDoor.maxPerAddress, o.frontDoor.maxConnections},
      {"max-agents-per-address", "max-agents", o.signalling.maxAgentsPerAddress, o.signalling.maxAgents},
      {"max-supporters-per-address", "max-supporters", o.signalling.maxSupportersPerAddress, o.signalling.maxSupporters},
      {"max-handshakes-per-address", "max-handshakes", o.frontDoor.maxHandshakesPerAddress, o.frontDoor.maxHandshakes},
  };
  for (const auto& pair : pairs) {
    // Equal values pass. With 50 agents per address and 20 in total, the message names both
    // options with their values; written as "--name", they let withSource find the one that came
    // from the file.
    if (pair.perAddressValue > pair.totalValue) {
      return QStringLiteral("--%1 (%2) cannot be larger than --%3 (%4)")
          .arg(QLatin1String(pair.perAddress)).arg(pair.perAddressValue)
          .arg(QLatin1String(pair.total)).arg(pair.totalValue);
    }
  }
  return {};
}

}  // namespace

// The form is chosen from the text after any file has been read, so "@file" may hold a URL as well
// as JSON. Content that itself starts with "@" is not followed to another file: it goes to
// iceFromUrl, which refuses it for its scheme.
std::optional<QJsonObject> parseIceServer(const QString& value, QString* error) {
  QString text = value.trimmed();
  if (text.startsWith(u'@')) {
    QFile f(text.mid(1));
    if (!f.open(QIODevice::ReadOnly)) {
      *error = QStringLiteral("cannot read %1").arg(text.mid(1));
      return std::nullopt;
    }
    // Reads at most 64 KiB, which bounds the memory used when the path names something huge; a
    // JSON object cut off there no longer parses and is reported below.
    text = QString::fromUtf8(f.read(64 * 1024)).trimmed();
  }
  if (text.startsWith(u'{')) {
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &pe);
    // A document that failed to parse is null and so not an object either; this one test covers
    // broken JSON and a valid array.
    if (!doc.isObject()) {
      *error = QStringLiteral("the ICE server is not a JSON object");
      return std::nullopt;
    }
    return iceFromJson(doc.object(), error);
  }
  return iceFromUrl(text, error);
}

// Writes `address` and `port` only when every check has passed, so a caller's defaults survive a
// failure. "[::1]:9464" gives "::1" and 9464, whereas "::1:9464" is refused, since without
// brackets the port could be part of the address.
bool parseListenAddress(const QString& value, QString* address, quint16* port) {
  const qsizetype colon = value.lastIndexOf(u':');
  // Covers both a value without a colon (-1) and one without a host, such as ":9464" (0).
  if (colon <= 0) return false;
  QString host = value.left(colon);
  if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
  else if (host.contains(u':')) return false;  // an IPv6 address goes in brackets
  bool ok = false;
  const uint number = value.mid(colon + 1).toUInt(&ok);
  // Text that is empty, negative or not a number leaves `ok` false. QHostAddress is null for a
  // host name, so an IP address is required and no lookup takes place. Port 0 passes.
  if (!ok || number > 65535 || QHostAddress(host).isNull()) return false;
  *address = host;
  *port = static_cast<quint16>(number);
  return true;
}

QString defaultConsoleDir() {
  // An installed server (<prefix>/bin) serves the console installed beside it; a build serves the sources'.
  if (QCoreApplication::instance()) {
    // applicationDirPath() needs an application object, hence the test around this; without one
    // the built-in directory is used. The presence of index.html decides whether a console counts
    // as installed, and canonicalPath() then removes the "..".
    const QString installed =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../share/korventa-server/console");
    if (QFileInfo::exists(installed + QStringLiteral("/index.html"))) return QDir(installed).canonicalPath();
  }
  return QString::fromUtf8(KORVENTA_DEFAULT_CONSOLE_DIR);
}

QString defaultStateDir() {
  QString base = qEnvironmentVariable("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is ignored, as the XDG base directory rules ask, so the state never
  // depends on the directory the server was started in. With /var/lib the result is
  // /var/lib/korventa-server. Nothing is created here.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.local/state";
  return base + "/korventa-server";
}

namespace {

// Options that may be given more than once. Given on the command line, they replace the file's values.
const QStringList kRepeatable = {QStringLiteral("ice-server"), QStringLiteral("allowed-origin")};
// Options without a value: in the file as `name = yes` or `name = no`.
const QStringList kFlags = {QStringLiteral("cluster"), QStringLiteral("reuse-port")};
const QString kConfig = QStringLiteral("config");

// Declares every option on `p` and returns their names.
QStringList declareOptions(QCommandLineParser& p) {
  p.setApplicationDescription(
      "Korventa Support signalling server: pairs agents and supporters and serves the supporter "
      "console over HTTPS on the same port.");
  const QList<QCommandLineOption> options{
      {{"h", "help"}, "Show this help."},
      {kConfig, "File of options, one `key = value` a line (keys as the long options here); the command "
                "line overrides it.", "file"},
      {"port", "TCP port (default 8443; 0 picks a free one).", "port", "8443"},
      {"listen", "Address to listen on (default 127.0.0.1).", "address", "127.0.0.1"},
      {"cert", "PEM certificate chain of the server.", "file"},
      {"key", "PEM private key of the server.", "file"},
      {"ice-server", "ICE server for sessions (repeatable): a stun:/turn: URL (turn:user:secret@host:port), a "
                     "JSON object, or @file with the JSON.", "entry"},
      {"code-interval", "Seconds between security code renewals (default 300).", "seconds", "300"},
      {"request-lifetime", "Seconds a connection request waits for an answer (default 120).", "seconds", "120"},
      {"state-dir", "Directory for the device store and generated certificates.", "dir"},
      {"console-dir", "Directory of the supporter console's files.", "dir"},
      {"allowed-origin", "Web origin (https://host[:port]) of a console served elsewhere that may open the "
                         "supporter endpoint (repeatable). The console's own origin is always allowed.",
       "origin"},
      {"metrics-listen", "Address:port of the Prometheus metrics (plain HTTP, GET /metrics), e.g. "
                         "127.0.0.1:9464 or [::1]:9464; off unless given.", "address:port"},
      {"node-name", "Name of this server process in its metrics (default: the host name).", "name"},
      {"proxy-from", "Addresses (or subnets, 10.0.0.0/8) of TCP load balancers whose connections start with a "
                     "PROXY protocol header (v1 or v2) naming the client, comma-separated; off unless given.",
       "address[,address]"},
      {"supporters", "Who may use the supporter endpoint: accounts (logged-in supporters) or open (anyone with a "
                     "device's ID and code). Default: accounts as soon as one account exists, else open.",
       "accounts|open"},
      {"login-idle-timeout", "Seconds a supporter's login lasts unused (default 1800).", "seconds", "1800"},
      {"login-lifetime", "Seconds a supporter's login lasts at most (default 43200).", "seconds", "43200"},
      {"database", "The SQL database: sqlite:PATH, or postgresql://user@host:port/dbname (a socket directory as "
                   "the host: postgresql://user@%2Frun%2Fpostgresql/dbname). Default: korventa.sqlite in the "
                   "state directory.", "location"},
      {"database-password-file", "File whose first line is the PostgreSQL password (else PGPASSWORD or "
                                 "~/.pgpass; never on the command line).", "file"},
      {"cluster", "Run as one node of several server processes sharing the PostgreSQL --database: devices, "
                  "requests and sessions reach across the nodes."},
      {"reuse-port", "Share --listen and --port with the other --cluster nodes on this machine (SO_REUSEPORT): the "
                     "kernel spreads new connections over them. Every node needs the same --cert and --key."},
      {"device-expiry-days", "Days after which a device that was not seen loses its ID (default 730; 0: never).",
       "days", "730"},
  };
  // These names become the keys mergeConfig accepts, so an option declared here can be used in the
  // file without further work. One without a value must also be listed in kFlags, and one that may
  // be repeated in kRepeatable.
  QStringList names;
  for (const QCommandLineOption& option : options) {
    p.addOption(option);
    names << option.names();
  }
  const ServerOptions defaults;
  for (const LimitOption& limit : limitOptions()) {
    // The default goes to the parser as text, so readLimits finds a valid number even for a limit
    // that nobody gave and can treat all of them alike.
    const QString value = QString::number(limit.get(defaults));
    p.addOption(QCommandLineOption(QLatin1String(limit.name),
                                   QStringLiteral("%1 (default %2).").arg(QLatin1String(limit.what), value),
                                   QLatin1String(limit.unit), value));
    names << QLatin1String(limit.name);
  }
  return names;
}

// The value of --config FILE or --config=FILE, if given.
std::optional<QString> configPath(const QStringList& arguments) {
  // The raw arguments are scanned because the file's entries must be in the list before the parser
  // runs. Index 0 is the program's name, "--" ends the options, and the first match wins. A last
  // "--config" without a value gives nothing here; the parser reports it later.
  const QString prefix = QStringLiteral("--config=");
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == QLatin1String("--")) break;
    if (arguments[i].startsWith(prefix)) return arguments[i].mid(prefix.size());
    if (arguments[i] == QLatin1String("--config") && i + 1 < arguments.size()) return arguments[i + 1];
  }
  return std::nullopt;
}

// Whether `name` is set on the command line (as --name value or --name=value).
bool givenOnCommandLine(const QStringList& arguments, const QString& name) {
  const QString plain = QStringLiteral("--") + name;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == QLatin1String("--")) break;
    // The "=" is part of the prefix so that "--max-agents-per-address=5" does not count as
    // "--max-agents".
    if (arguments[i] == plain || arguments[i].startsWith(plain + QLatin1Char('='))) return true;
  }
  return false;
}

// The file's entries as arguments in front of the command line's, so that a value on the command line
// wins. `fromFile` gets where each key came from; an unknown or repeated key is an error.
QString mergeConfig(const ConfigFile& file, const QStringList& known, const QStringList& arguments,
                    QStringList* merged, QHash<QString, QString>* fromFile) {
  // QCommandLineParser skips the first argument, so the program's name must stay in front;
  // value(0) gives an empty string for an empty list instead of failing. `merged` has to be empty
  // on entry.
  merged->append(arguments.value(0));
  for (const ConfigEntry& entry : file.entries) {
    // The file is already being read when its keys are seen, so "config" in it is refused rather
    // than loading another file. Help belongs to the command line and is refused under both of its
    // names.
    if (!known.contains(entry.key) || entry.key == kConfig || entry.key == QLatin1String("help") ||
        entry.key == QLatin1String("h")) {
      return QStringLiteral("%1: unknown key \"%2\"").arg(file.where(entry), entry.key);
    }
    const bool repeatable = kRepeatable.contains(entry.key);
    if (!repeatable && fromFile->contains(entry.key)) {
      return QStringLiteral("%1: \"%2\" is given twice").arg(file.where(entry), entry.key);
    }
    // Recorded even when the entry is skipped below, which does no harm: withSource also checks
    // that the command line did not give the option.
    fromFile->insert(entry.key, file.where(entry));
    // For a single option the parser's value() returns the last one given: "port = 9000" in the
    // file and "--port 9001" yield 9001. Repeatable options are read with values(), which returns
    // all of them, so the file's entries have to be left out here for the command line to replace
    // them.
    if (repeatable && givenOnCommandLine(arguments, entry.key)) continue;
    if (kFlags.contains(entry.key)) {
      if (entry.value != QLatin1String("yes") && entry.value != QLatin1String("no")) {
        return QStringLiteral("%1: \"%2\" needs yes or no").arg(file.where(entry), entry.key);
      }
      // The parser takes no value for a flag, so "yes" becomes the bare option and "no" adds
      // nothing.
      if (entry.value == QLatin1String("yes")) *merged << QStringLiteral("--") + entry.key;
      continue;
    }
    *merged << QStringLiteral("--") + entry.key << entry.value;
  }
  *merged << arguments.mid(1);
  return {};
}

// A message about options ("--name …") one of which got its value from the file says where in the file.
QString withSource(const QString& message, const QStringList& arguments, const QHash<QString, QString>& fromFile) {
  static const QRegularExpression option(QStringLiteral("--([a-z0-9-]+)"));
  for (QRegularExpressionMatchIterator it = option.globalMatch(message); it.hasNext();) {
    const QString name = it.next().captured(1);
    // The first option in the message whose value came from the file decides the place. If --cert
    // is on the command line and "key" in the file, "--cert and --key go together" is reported
    // with the position of "key". An empty message has no match and comes back empty, which the
    // caller reads as success.
    if (fromFile.contains(name) && !givenOnCommandLine(arguments, name)) {
      return QStringLiteral("%1: %2").arg(fromFile.value(name), message);
    }
  }
  return message;
}

QString readNetworkOptions(const QCommandLineParser& p, ServerOptions& o) {
  bool ok = false;
  const uint portValue = p.value("port").toUInt(&ok);
  if (!ok || portValue > 65535) return QStringLiteral("--port needs a number from 0 to 65535");
  o.port = static_cast<quint16>(portValue);
  o.listen = p.value("listen");
  // Refuses host names too: "localhost" is not parsed as an address.
  if (QHostAddress(o.listen).isNull()) return QStringLiteral("--listen needs an IP address");
  o.certificatePath = p.value("cert");
  o.keyPath = p.value("key");
  // Compares the two emptiness tests, so both or neither pass.
  if (o.certificatePath.isEmpty() != o.keyPath.isEmpty()) return QStringLiteral("--cert and --key go together");
  if (p.isSet("proxy-from")) {
    for (const QString& entry : p.value("proxy-from").split(u',')) {
      const auto subnet = QHostAddress::parseSubnet(entry.trimmed());
      // parseSubnet() returns a prefix length of -1 for text it cannot read, including the empty
      // entry after a trailing comma. A complete single address is taken as a subnet of one, with
      // prefix length 32 for IPv4.
      if (subnet.second < 0) {
        return QStringLiteral("--proxy-from needs IP addresses or subnets separated by commas, not \"%1\"").arg(entry);
      }
      o.frontDoor.proxyFrom.append(subnet);
    }
  }
  for (const QString& value : p.values("allowed-origin")) {
    const auto normal = OriginPolicy::normalize(value);
    if (!normal) return QStringLiteral("--allowed-origin needs https://host or https://host:port, not %1").arg(value);
    o.allowedOrigins.append(*normal);
  }
  return {};
}

QString readMetricsOptions(const QCommandLineParser& p, ServerOptions& o) {
  // When the option is absent the parse is skipped and the metrics fields keep their initial
  // values.
  if (p.isSet("metrics-listen") &&
      !parseListenAddress(p.value("metrics-listen"), &o.metricsListen, &o.metricsPort)) {
    return QStringLiteral("--metrics-listen needs an IP address and a port (127.0.0.1:9464, [::1]:9464), not %1")
        .arg(p.value("metrics-listen"));
  }
  if (!p.isSet("node-name")) {
    // A host without a name still starts; a long one is cut.
    o.nodeName = QSysInfo::machineHostName().left(64);
    if (o.nodeName.isEmpty()) o.nodeName = QStringLiteral("korventa-server");
    return {};
  }
  o.nodeName = p.value("node-name").trimmed();
  // Tested after trimming, so a name of blanks alone is refused. Length and printability are
  // checked per UTF-16 unit; a name that is too long is an error here, unlike the host name above,
  // because the user chose it.
  if (o.nodeName.isEmpty() || o.nodeName.size() > 64 ||
      std::any_of(o.nodeName.begin(), o.nodeName.end(), [](QChar c) { return !c.isPrint(); })) {
    return QStringLiteral("--node-name needs 1 to 64 printable characters");
  }
  return {};
}

QString readSessionOptions(const QCommandLineParser& p, ServerOptions& o) {
  for (const QString& value : p.values("ice-server")) {
    QString error;
    const auto entry = parseIceServer(value, &error);
    if (!entry) return QStringLiteral("--ice-server: %1").arg(error);
    o.iceServers.append(*entry);
  }
  bool ok = false;
  const int seconds = p.value("code-interval").toInt(&ok);
  // `ok` is false for text such as "5m", so units are not accepted. When the option is absent the
  // parser supplies the declared default, which passes the same check.
  if (!ok || seconds < 1 || seconds > 86400) return QStringLiteral("--code-interval needs 1 to 86400 seconds");
  o.codeIntervalSeconds = seconds;
  const int waitSeconds = p.value("request-lifetime").toInt(&ok);
  if (!ok || waitSeconds < 1 || waitSeconds > 3600) return QStringLiteral("--request-lifetime needs 1 to 3600 seconds");
  o.requestLifetime = std::chrono::seconds(waitSeconds);
  return {};
}

QString readLoginOptions(const QCommandLineParser& p, ServerOptions& o) {
  // Without the option the field keeps its initial value.
  if (p.isSet("supporters")) {
    if (p.value("supporters") == QLatin1String("accounts")) o.supporters = SupporterMode::accounts;
    else if (p.value("supporters") == QLatin1String("open")) o.supporters = SupporterMode::open;
    else return QStringLiteral("--supporters needs accounts or open");
  }
  bool ok = false;
  o.loginIdleTimeoutSeconds = p.value("login-idle-timeout").toInt(&ok);
  if (!ok || o.loginIdleTimeoutSeconds < 1 || o.loginIdleTimeoutSeconds > 86400) {
    return QStringLiteral("--login-idle-timeout needs 1 to 86400 seconds");
  }
  o.loginLifetimeSeconds = p.value("login-lifetime").toInt(&ok);
  // The idle timeout must be read first because it is the lower bound here. Raising it alone can
  // therefore fail: --login-idle-timeout 50000 is in its own range but exceeds the default
  // lifetime of 43200, so --login-lifetime has to be raised with it.
  if (!ok || o.loginLifetimeSeconds < o.loginIdleTimeoutSeconds || o.loginLifetimeSeconds > 30 * 86400) {
    return QStringLiteral("--login-lifetime needs from --login-idle-timeout to 2592000 seconds");
  }
  return {};
}

QString readStoreOptions(const QCommandLineParser& p, ServerOptions& o) {
  // Must come first: the password file and the cluster are checked against the database's kind.
  // Without the option `database` stays empty, which both checks treat as not being PostgreSQL.
  if (p.isSet("database")) {
    QString error;
    o.database = parseDatabaseLocation(p.value("database"), QString(), &error);
    if (!o.database) return error;
  }
  o.databasePasswordFile = p.value("database-password-file");
  if (!o.databasePasswordFile.isEmpty() && (!o.database || o.database->kind != DatabaseLocation::Kind::postgresql)) {
    return QStringLiteral("--database-password-file goes with --database postgresql://…");
  }
  o.cluster = p.isSet("cluster");
  if (o.cluster && (!o.database || o.database->kind != DatabaseLocation::Kind::postgresql)) {
    return QStringLiteral("--cluster needs --database postgresql://…");
  }
  // Two lone servers on one port would each hold part of the devices, with nothing between them.
  o.frontDoor.sharePort = p.isSet("reuse-port");
  // Builds on the cluster check before it, so --reuse-port indirectly requires a PostgreSQL
  // database as well.
  if (o.frontDoor.sharePort && !o.cluster) return QStringLiteral("--reuse-port needs --cluster");
  bool ok = false;
  const int expiryDays = p.value("device-expiry-days").toInt(&ok);
  if (!ok || expiryDays < 0 || expiryDays > 36500) return QStringLiteral("--device-expiry-days needs 0 (never) to 36500 days");
  o.deviceExpiryDays = expiryDays;
  return {};
}

QString readLimits(const QCommandLineParser& p, ServerOptions& o) {
  for (const LimitOption& limit : limitOptions()) {
    bool ok = false;
    const int value = p.value(QLatin1String(limit.name)).toInt(&ok);
    if (!ok || value < limit.min || value > limit.max) {
      return QStringLiteral("--%1 needs a whole number from %2 to %3")
          .arg(QLatin1String(limit.name)).arg(limit.min).arg(limit.max);
    }
    limit.set(o, value);
  }
  // Runs after the loop because it compares pairs of limits that are set in separate passes. It
  // sees defaults too: lowering just a total below the per-address default is refused.
  return perAddressAboveTotal(o);
}

}  // namespace

ParsedOptions parseServerOptions(const QStringList& arguments) {
  QCommandLineParser p;
  const QStringList known = declareOptions(p);
  ParsedOptions result;
  QStringList merged = arguments;
  QHash<QString, QString> fromFile;
  if (const auto path = configPath(arguments)) {
    const ConfigFile file = ConfigFile::read(*path);
    result.message = file.error;
    if (result.message.isEmpty()) {
      // mergeConfig appends the program's name itself, so the copy of the arguments must go first
      // or they would appear twice.
      merged.clear();
      result.message = mergeConfig(file, known, arguments, &merged, &fromFile);
    }
    // An unreadable or wrong file ends the run here, before --help is looked at.
    if (!result.message.isEmpty()) return result;
  }
  // parse() reports a failure to the caller, whereas process() would print a message and exit the
  // program.
  if (!p.parse(merged)) {
    result.message = p.errorText();
    return result;
  }
  if (p.isSet("help")) {
    result.helpRequested = true;
    result.message = p.helpText();
    return result;
  }
  if (!p.positionalArguments().isEmpty()) {
    result.message = QStringLiteral("unexpected argument: %1").arg(p.positionalArguments().first());
    return result;
  }
  ServerOptions o;
  for (const auto read :
       {readNetworkOptions, readMetricsOptions, readSessionOptions, readLoginOptions, readStoreOptions, readLimits}) {
    // Gets the original arguments, not `merged`: in that list the file's values look like command
    // line options, and no message would ever name the file.
    result.message = withSource(read(p, o), arguments, fromFile);
    if (!result.message.isEmpty()) return result;
  }
  o.stateDir = p.isSet("state-dir") ? p.value("state-dir") : defaultStateDir();
  o.consoleDir = p.isSet("console-dir") ? p.value("console-dir") : defaultConsoleDir();
  // Set only once all groups have passed, so a result with an error or the help text carries no
  // half-filled options.
  result.options = o;
  return result;
}

}  // namespace korventa::server

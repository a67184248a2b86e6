#include "server/ServerOptions.h"

#include "server/OriginPolicy.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QUrl>

#include <functional>
#include <vector>

#ifndef KORVENTA_DEFAULT_CONSOLE_DIR
#define KORVENTA_DEFAULT_CONSOLE_DIR ""
#endif

namespace korventa::server {
namespace {

bool isIceScheme(const QString& url) {
  for (const char* scheme : {"stun:", "stuns:", "turn:", "turns:"}) {
    if (url.startsWith(QLatin1String(scheme))) return true;
  }
  return false;
}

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
  QJsonObject out{{"urls", urls.size() == 1 ? urls.first() : QJsonValue(urls)}};
  for (const char* key : {"username", "credential"}) {
    const QJsonValue v = in.value(QLatin1String(key));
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
  const qsizetype colon = value.indexOf(u':');
  const QString scheme = value.left(colon + 1);
  QString rest = value.mid(colon + 1);
  QJsonObject out;
  const qsizetype at = rest.lastIndexOf(u'@');
  if (at >= 0) {
    const QString userInfo = rest.left(at);
    rest = rest.mid(at + 1);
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
  int min;
  int max;
  std::function<int(const ServerOptions&)> get;
  std::function<void(ServerOptions&, int)> set;
};

#define KORVENTA_COUNT(field) \
  [](const ServerOptions& o) { return o.field; }, [](ServerOptions& o, int v) { o.field = v; }
#define KORVENTA_SECONDS(field)                                                            \
  [](const ServerOptions& o) { return static_cast<int>(o.field.count() / 1000); },        \
      [](ServerOptions& o, int v) { o.field = std::chrono::seconds(v); }

constexpr int kMaxCount = 1'000'000;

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
    if (pair.perAddressValue > pair.totalValue) {
      return QStringLiteral("--%1 (%2) cannot be larger than --%3 (%4)")
          .arg(QLatin1String(pair.perAddress)).arg(pair.perAddressValue)
          .arg(QLatin1String(pair.total)).arg(pair.totalValue);
    }
  }
  return {};
}

}  // namespace

std::optional<QJsonObject> parseIceServer(const QString& value, QString* error) {
  QString text = value.trimmed();
  if (text.startsWith(u'@')) {
    QFile f(text.mid(1));
    if (!f.open(QIODevice::ReadOnly)) {
      *error = QStringLiteral("cannot read %1").arg(text.mid(1));
      return std::nullopt;
    }
    text = QString::fromUtf8(f.read(64 * 1024)).trimmed();
  }
  if (text.startsWith(u'{')) {
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &pe);
    if (!doc.isObject()) {
      *error = QStringLiteral("the ICE server is not a JSON object");
      return std::nullopt;
    }
    return iceFromJson(doc.object(), error);
  }
  return iceFromUrl(text, error);
}

QString defaultConsoleDir() {
  // An installed server (<prefix>/bin) serves the console installed beside it; a build serves the sources'.
  if (QCoreApplication::instance()) {
    const QString installed =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../share/korventa-server/console");
    if (QFileInfo::exists(installed + QStringLiteral("/index.html"))) return QDir(installed).canonicalPath();
  }
  return QString::fromUtf8(KORVENTA_DEFAULT_CONSOLE_DIR);
}

QString defaultStateDir() {
  QString base = qEnvironmentVariable("XDG_STATE_HOME");
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.local/state";
  return base + "/korventa-server";
}

ParsedOptions parseServerOptions(const QStringList& arguments) {
  QCommandLineParser p;
  p.setApplicationDescription(
      "Korventa Support signalling server: pairs agents and supporters and serves the supporter "
      "console over HTTPS on the same port.");
  const QCommandLineOption help({"h", "help"}, "Show this help.");
  const QCommandLineOption port("port", "TCP port (default 8443; 0 picks a free one).", "port", "8443");
  const QCommandLineOption listen("listen", "Address to listen on (default 127.0.0.1).", "address",
                                  "127.0.0.1");
  const QCommandLineOption cert("cert", "PEM certificate chain of the server.", "file");
  const QCommandLineOption key("key", "PEM private key of the server.", "file");
  const QCommandLineOption ice("ice-server",
                               "ICE server for sessions (repeatable): a stun:/turn: URL "
                               "(turn:user:secret@host:port), a JSON object, or @file with the JSON.",
                               "entry");
  const QCommandLineOption interval("code-interval", "Seconds between security code renewals (default 300).",
                                    "seconds", "300");
  const QCommandLineOption lifetime("request-lifetime",
                                    "Seconds a connection request waits for an answer (default 120).", "seconds",
                                    "120");
  const QCommandLineOption state("state-dir", "Directory for the device store and generated certificates.",
                                 "dir");
  const QCommandLineOption console("console-dir", "Directory of the supporter console's files.", "dir");
  const QCommandLineOption origin("allowed-origin",
                                  "Web origin (https://host[:port]) of a console served elsewhere that may "
                                  "open the supporter endpoint (repeatable). The console's own origin "
                                  "is always allowed.",
                                  "origin");
  const QCommandLineOption database("database",
                                    "The SQL database: sqlite:PATH, or postgresql://user@host:port/dbname "
                                    "(a socket directory as the host: postgresql://user@%2Frun%2Fpostgresql/dbname). "
                                    "Default: korventa.sqlite in the state directory.",
                                    "location");
  const QCommandLineOption passwordFile("database-password-file",
                                        "File whose first line is the PostgreSQL password (else PGPASSWORD or "
                                        "~/.pgpass; never on the command line).",
                                        "file");
  const QCommandLineOption expiry("device-expiry-days",
                                  "Days after which a device that was not seen loses its ID (default 730; 0: never).",
                                  "days", "730");
  p.addOptions({help, port, listen, cert, key, ice, interval, lifetime, state, console, origin, database, passwordFile,
                expiry});
  const ServerOptions defaults;
  for (const LimitOption& limit : limitOptions()) {
    const QString value = QString::number(limit.get(defaults));
    p.addOption(QCommandLineOption(QLatin1String(limit.name),
                                   QStringLiteral("%1 (default %2).").arg(QLatin1String(limit.what), value),
                                   QLatin1String(limit.unit), value));
  }

  ParsedOptions result;
  if (!p.parse(arguments)) {
    result.message = p.errorText();
    return result;
  }
  if (p.isSet(help)) {
    result.helpRequested = true;
    result.message = p.helpText();
    return result;
  }
  if (!p.positionalArguments().isEmpty()) {
    result.message = QStringLiteral("unexpected argument: %1").arg(p.positionalArguments().first());
    return result;
  }

  ServerOptions o;
  bool ok = false;
  const uint portValue = p.value(port).toUInt(&ok);
  if (!ok || portValue > 65535) {
    result.message = QStringLiteral("--port needs a number from 0 to 65535");
    return result;
  }
  o.port = static_cast<quint16>(portValue);

  o.listen = p.value(listen);
  if (QHostAddress(o.listen).isNull()) {
    result.message = QStringLiteral("--listen needs an IP address");
    return result;
  }

  o.certificatePath = p.value(cert);
  o.keyPath = p.value(key);
  if (o.certificatePath.isEmpty() != o.keyPath.isEmpty()) {
    result.message = QStringLiteral("--cert and --key go together");
    return result;
  }

  for (const QString& value : p.values(ice)) {
    QString error;
    const auto entry = parseIceServer(value, &error);
    if (!entry) {
      result.message = QStringLiteral("--ice-server: %1").arg(error);
      return result;
    }
    o.iceServers.append(*entry);
  }

  const int seconds = p.value(interval).toInt(&ok);
  if (!ok || seconds < 1 || seconds > 86400) {
    result.message = QStringLiteral("--code-interval needs 1 to 86400 seconds");
    return result;
  }
  o.codeIntervalSeconds = seconds;

  const int waitSeconds = p.value(lifetime).toInt(&ok);
  if (!ok || waitSeconds < 1 || waitSeconds > 3600) {
    result.message = QStringLiteral("--request-lifetime needs 1 to 3600 seconds");
    return result;
  }
  o.requestLifetime = std::chrono::seconds(waitSeconds);
  for (const QString& value : p.values(origin)) {
    const auto normal = OriginPolicy::normalize(value);
    if (!normal) {
      result.message = QStringLiteral("--allowed-origin needs https://host or https://host:port, not %1").arg(value);
      return result;
    }
    o.allowedOrigins.append(*normal);
  }

  for (const LimitOption& limit : limitOptions()) {
    const int value = p.value(QLatin1String(limit.name)).toInt(&ok);
    if (!ok || value < limit.min || value > limit.max) {
      result.message = QStringLiteral("--%1 needs a whole number from %2 to %3")
                           .arg(QLatin1String(limit.name)).arg(limit.min).arg(limit.max);
      return result;
    }
    limit.set(o, value);
  }
  if (const QString error = perAddressAboveTotal(o); !error.isEmpty()) {
    result.message = error;
    return result;
  }

  if (p.isSet(database)) {
    QString error;
    o.database = parseDatabaseLocation(p.value(database), QString(), &error);
    if (!o.database) {
      result.message = error;
      return result;
    }
  }
  o.databasePasswordFile = p.value(passwordFile);
  if (!o.databasePasswordFile.isEmpty() && (!o.database || o.database->kind != DatabaseLocation::Kind::postgresql)) {
    result.message = QStringLiteral("--database-password-file goes with --database postgresql://…");
    return result;
  }
  const int expiryDays = p.value(expiry).toInt(&ok);
  if (!ok || expiryDays < 0 || expiryDays > 36500) {
    result.message = QStringLiteral("--device-expiry-days needs 0 (never) to 36500 days");
    return result;
  }
  o.deviceExpiryDays = expiryDays;

  o.stateDir = p.isSet(state) ? p.value(state) : defaultStateDir();
  o.consoleDir = p.isSet(console) ? p.value(console) : defaultConsoleDir();
  result.options = o;
  return result;
}

}  // namespace korventa::server

#pragma once
// The server's command-line options and their defaults.

#include "server/SignallingServer.h"
#include "server/TlsFrontDoor.h"
#include "server/accounts/SupporterMode.h"
#include "server/store/DatabaseLocation.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace korventa::server {

struct ServerOptions {
  quint16 port = 8443;                    // 0 picks a free port
  QString listen = QStringLiteral("127.0.0.1");
  QString certificatePath;                // both empty: a local CA and certificate are generated
  QString keyPath;
  QJsonArray iceServers;                  // ICE server entries sent with every session start
  int codeIntervalSeconds = 300;          // how often an agent's security code is renewed
  std::chrono::milliseconds requestLifetime{120'000};  // how long a request waits for the person's answer
  QString stateDir;                       // device store and generated certificates
  QString consoleDir;                     // static files of the supporter console
  QStringList allowedOrigins;             // web origins besides the console's own that may open the
                                          // supporter endpoint (a console served elsewhere)
  QString metricsListen;                  // address of the metrics endpoint; empty: no metrics
  quint16 metricsPort = 0;                // its port (0 picks a free one)
  QString nodeName;                       // this process among several: the "node" label of its metrics
  FrontDoorLimits frontDoor;              // connections and handshakes at the TLS port, the backlog
  SignallingLimits signalling;            // WebSockets of each kind and their timeouts
  std::optional<SupporterMode> supporters;  // unset: accounts as soon as one account exists, else open
  int loginIdleTimeoutSeconds = 1800;     // a supporter's login ends after this long unused …
  int loginLifetimeSeconds = 12 * 3600;   // … and this long after it was made in any case
  std::optional<DatabaseLocation> database;  // empty: korventa.sqlite in the state directory
  QString databasePasswordFile;           // the PostgreSQL password's file (empty: PGPASSWORD, ~/.pgpass)
  int deviceExpiryDays = 730;             // a device unseen this long loses its ID; 0: never
  bool cluster = false;                   // one node of several on the PostgreSQL database
};

struct ParsedOptions {
  std::optional<ServerOptions> options;   // empty when the arguments are wrong or help was asked for
  QString message;                        // the error, or the help text
  bool helpRequested = false;
};

// Parses the command line (arguments[0] is the program name).
ParsedOptions parseServerOptions(const QStringList& arguments);

// One ICE server entry from an --ice-server value: a JSON object with "urls" (string or list of
// strings) and optional "username"/"credential"; a URL ("stun:host:port",
// "turn:user:secret@host:port?transport=udp", "turns:…"); or "@file" holding the JSON form (keeps a
// TURN secret out of the process list). Empty with `error` set when the value is not usable.
std::optional<QJsonObject> parseIceServer(const QString& value, QString* error);

// "127.0.0.1:9464" or "[::1]:9464" into the address and the port; false when it is not one.
bool parseListenAddress(const QString& value, QString* address, quint16* port);

// The console's files: <program dir>/../share/korventa-server/console when the server is installed there,
// else the sources' console/ directory.
QString defaultConsoleDir();

// $XDG_STATE_HOME/korventa-server, or ~/.local/state/korventa-server.
QString defaultStateDir();

}  // namespace korventa::server

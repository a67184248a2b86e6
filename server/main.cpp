// korventa-server: the reference signalling server of Korventa Support with the supporter console.
#include "server/EpollEventDispatcher.h"
#include "server/KorventaServer.h"
#include "server/ServerLog.h"
#include "server/ServerOptions.h"
#include "server/accounts/SupporterCommand.h"
#include "server/audit/AuditCommand.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>

#include <csignal>
#include <functional>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connected socket pair that carries a signal into the event loop: the handler writes to [1], the
// notifier watches [0]. Both stay -1 until quitOnSignals() has run.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where Qt calls are not allowed, so it only calls write(), which is
// async-signal-safe. The byte's value does not matter; its arrival wakes the notifier.
void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] const auto n = ::write(signalPipe[1], &c, 1);
}

// SIGINT and SIGTERM call `first` the first time; a second one ends the process at once.
void onTermination(std::function<void()> first) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [first = std::move(first), seen = 0]() mutable {
    char c = 0;
    [[maybe_unused]] const auto n = ::read(signalPipe[0], &c, 1);
    if (seen++ == 0) {
      first();
      return;
    }
    qCWarning(korventa::server::lcServer, "second signal: quitting without waiting for the connections");
    QCoreApplication::exit(1);
  });
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Flushed per line because stdout is usually block-buffered when it is a pipe or file; the text
// could otherwise sit there while the server runs.
void say(const QString& line) {
  std::fprintf(stdout, "%s\n", line.toLocal8Bit().constData());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Qt's glib event dispatcher walks its list of socket notifiers on every change of one, which every
  // write to a socket makes: with N connections a round of keep-alive pings costs N² steps. Qt's own
  // UNIX dispatcher keeps them in a hash. QT_NO_GLIB set to an empty value brings glib back.
  // The main thread, which holds every connection, goes further still on epoll (EpollEventDispatcher.h);
  // the store's and the audit log's threads keep Qt's own. KORVENTA_EVENT_LOOP=qt keeps Qt's for all.
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  if (qgetenv("KORVENTA_EVENT_LOOP") != "qt") QCoreApplication::setEventDispatcher(new korventa::server::EpollEventDispatcher);
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("korventa-server"));
  using namespace korventa::server;
  installServerLog(logStyleFromEnvironment());
  if (argc > 1 && QLatin1String(argv[1]) == QLatin1String("supporter")) return runSupporterCommand(app.arguments());
  if (app.arguments().value(1) == QLatin1String("audit")) return runAuditCommand(app.arguments(), defaultStateDir());

  const ParsedOptions parsed = parseServerOptions(QCoreApplication::arguments());
  if (!parsed.options) {
    std::fprintf(parsed.helpRequested ? stdout : stderr, "%s\n", parsed.message.toLocal8Bit().constData());
    return parsed.helpRequested ? 0 : 2;
  }
  KorventaServer server(*parsed.options);
  if (!server.start()) {
    std::fprintf(stderr, "korventa-server: %s\n", server.errorString().toLocal8Bit().constData());
    return 1;
  }
  onTermination([&server] {
    qCInfo(lcServer, "shutting down on a signal");
    server.shutDown([](bool storeSaved) { QCoreApplication::exit(storeSaved ? 0 : 1); });
  });

  QString host = parsed.options->listen;
  if (QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol) host = "[" + host + "]";
  const QString authority = QStringLiteral("%1:%2").arg(host).arg(server.port());
  say(QStringLiteral("korventa-server: listening on %1").arg(authority));
  say(QStringLiteral("korventa-server: supporter console https://%1/").arg(authority));
  say(QStringLiteral("korventa-server: agent endpoint wss://%1%2").arg(authority, QLatin1String(kAgentPath)));
  if (!server.caCertificatePath().isEmpty()) {
    say(QStringLiteral("korventa-server: CA certificate %1 (%2; point support.caCertificates at it)")
            .arg(server.caCertificatePath(),
                 server.generatedCertificate() ? QStringLiteral("newly generated")
                                               : QStringLiteral("reused")));
  }
  if (server.metricsPort() != 0) {
    QString metricsHost = parsed.options->metricsListen;
    if (QHostAddress(metricsHost).protocol() == QAbstractSocket::IPv6Protocol) metricsHost = "[" + metricsHost + "]";
    say(QStringLiteral("korventa-server: metrics http://%1:%2/metrics (node %3)")
            .arg(metricsHost).arg(server.metricsPort()).arg(parsed.options->nodeName));
  }
  say(QStringLiteral("korventa-server: state in %1, ICE servers: %2, code renewed every %3 s")
          .arg(parsed.options->stateDir)
          .arg(parsed.options->iceServers.size())
          .arg(parsed.options->codeIntervalSeconds));
  return app.exec();
}

// Supporter accounts against the real server on 127.0.0.1 and the real `korventa-server supporter`
// command on the same state directory: login, the supporter WebSocket with and without a login, and the
// operator's add, list, disable and reset.
#include "server/accounts/SupporterLogin.h"
#include "server/accounts/Totp.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/EventLoop.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace korventa::server;
using korventa::test::waitUntil;
using namespace std::chrono_literals;

namespace {

// Runs the supporter command as a child process beside a server in the test, both on one state
// directory, and checks that what the command changes governs logins and open WebSockets. The
// command prints the second factor's secret, from which one-time codes are computed; a login posts
// password and code, and the cookie in its answer is then presented when a supporter WebSocket is
// opened. Accounts added before start() decide the server's mode when none is set, and later
// commands must reach the server while it runs. A status of -1 marks a command that crashed.
struct CliResult {
  int status = -1;
  QString output;
};

class AccountsServerTest : public korventa::test::ServerFixture {
 protected:
  // Taken from the fixture's default options, which start() also uses when it is given none. A
  // test that starts the server on another directory is not followed by cli().
  QString stateDir() const { return options().stateDir; }

  // Blocks until the command has ended, for at most a minute, and does not run the test's event
  // loop meanwhile. The output is standard output followed by standard error, so messages from the
  // two are not in the order they were written.
  CliResult cli(QStringList arguments, const QByteArray& input = {}) const {
    QProcess p;
    arguments.prepend(QStringLiteral("supporter"));
    arguments << QStringLiteral("--state-dir") << stateDir();
    p.start(QStringLiteral(KORVENTA_SERVER_BINARY), arguments);
    p.write(input);
    // Ends the command's input. A command that reads its password up to the end of the stream
    // would otherwise wait for more.
    p.closeWriteChannel();
    p.waitForFinished(60'000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError())};
  }

  // The second factor's secret from the enrolment URI the command printed.
  static QByteArray secretIn(const QString& output) {
    // The URI runs to the next white space. Without a URI, or with a secret that is not valid
    // base32, the result is empty, which callers notice by comparing its size with
    // kTotpSecretBytes.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("otpauth://\\S+")).match(output);
    if (!m.hasMatch()) return {};
    return base32Decode(QUrlQuery(QUrl(m.captured(0))).queryItemValue(QStringLiteral("secret"))).value_or(QByteArray());
  }

  // The code of the current step, or of the one after it (the server takes one step of skew).
  static QString code(const QByteArray& secret, int stepsAhead = 0) {
    // With stepsAhead at 1 the code belongs to the coming step and is accepted early thanks to the
    // skew. That gives a second code at once, without waiting for the clock to move on.
    const qint64 step = totpStep(QDateTime::currentSecsSinceEpoch()) + stepsAhead;
    return hotpCode(secret, static_cast<quint64>(step));
  }

  // The content length counts bytes, as the body is already encoded. `extra` goes in just before
  // the blank line that ends the headers, so it must be empty or consist of whole header lines,
  // each ending in \r\n.
  QByteArray post(const QByteArray& path, const QByteArray& body, const QByteArray& extra = {}) {
    return korventa::test::httpsRequest(server_->port(), server_->caCertificatePath(),
                                        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                        "Content-Length: " + QByteArray::number(body.size()) + "\r\n" + extra + "\r\n" + body);
  }

  QByteArray logIn(const QString& password, const QString& totp) {
    return post(kLoginPath, QJsonDocument(QJsonObject{{"login", "anna"}, {"password", password}, {"code", totp}}).toJson());
  }

  // Returns name and value in the form a Cookie header needs, without the attributes. Anything but
  // 64 lower-case hex digits yields an empty result, and openSupporter() then sends no cookie at
  // all.
  static QByteArray cookieIn(const QByteArray& response) {
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Set-Cookie: (korventa_session=[0-9a-f]{64});")).match(QString::fromLatin1(response));
    return m.hasMatch() ? m.captured(1).toLatin1() : QByteArray();
  }

  // A supporter WebSocket with `cookie`, once it is open or closed.
  std::unique_ptr<QWebSocket> openSupporter(const QByteArray& cookie) {
    auto socket = std::make_unique<QWebSocket>();
    QFile f(server_->caCertificatePath());
    f.open(QIODevice::ReadOnly);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromData(f.readAll(), QSsl::Pem));
    socket->setSslConfiguration(tls);
    bool over = false;
    QObject::connect(socket.get(), &QWebSocket::connected, [&] { over = true; });
    // A refused handshake ends here and not in connected(), so both signals stop the wait. The
    // caller has to look at the socket's state to learn which it was.
    QObject::connect(socket.get(), &QWebSocket::disconnected, [&] { over = true; });
    QNetworkRequest request(url(kSupporterPath));
    if (!cookie.isEmpty()) request.setRawHeader("Cookie", cookie);
    socket->open(request);
    waitUntil([&] { return over; }, 5s);
    // The handlers hold a reference to the local `over`. The socket lives on after the return, and
    // a later disconnect would write to a variable that no longer exists.
    QObject::disconnect(socket.get(), nullptr, nullptr, nullptr);
    return socket;
  }

  // Whether a supporter WebSocket with `cookie` opens.
  bool supporterOpens(const QByteArray& cookie) {
    const auto socket = openSupporter(cookie);
    // The server checks the login again when the WebSocket is made: it must stay open past that.
    const bool open = socket->state() == QAbstractSocket::ConnectedState &&
                      !waitUntil([&] { return socket->state() != QAbstractSocket::ConnectedState; }, 300ms);
    socket->abort();
    return open;
  }
};

// Takes one account through its whole life while the server runs: added, logged in, disabled,
// enabled and reset. Failed logins reuse the code of the login that follows and that login still
// succeeds, so a failed attempt does not use up its code.
TEST_F(AccountsServerTest, TheCommandManagesAccountsAndTheServerLogsThemIn) {
  const CliResult added = cli({"add", "anna", "--name", "Anna Berger", "--organisation", "Beispiel GmbH", "--password-stdin"},
                              "erstes Passwort\n");
  ASSERT_EQ(added.status, 0) << added.output.toStdString();
  const QByteArray secret = secretIn(added.output);
  ASSERT_EQ(secret.size(), kTotpSecretBytes) << added.output.toStdString();
  EXPECT_FALSE(added.output.contains("erstes Passwort"));
  EXPECT_TRUE(added.output.contains(QString::fromUtf8("█"))) << "a QR code";
  EXPECT_NE(cli({"add", "anna", "--name", "A", "--organisation", "B", "--password-stdin"}, "anderes Passwort\n").status, 0);
  // The password is too short. The list below shows that the refused command left no account
  // behind.
  EXPECT_NE(cli({"add", "kurz", "--name", "A", "--organisation", "B", "--password-stdin"}, "kurz\n").status, 0);
  const CliResult listed = cli({"list"});
  EXPECT_TRUE(listed.output.contains(QStringLiteral("anna\tAnna Berger\tBeispiel GmbH\tactive"))) << listed.output.toStdString();
  EXPECT_FALSE(listed.output.contains("kurz"));

  start();  // one account exists: accounts mode
  EXPECT_FALSE(supporterOpens({}));
  const QByteArray wrong = logIn("falsches Passwort", code(secret));
  EXPECT_TRUE(wrong.startsWith("HTTP/1.1 401")) << wrong.toStdString();
  const QByteArray right = logIn("erstes Passwort", code(secret));
  ASSERT_TRUE(right.startsWith("HTTP/1.1 200")) << right.toStdString();
  EXPECT_TRUE(right.contains("; HttpOnly; Secure; SameSite=Strict; Path=/\r\n"));
  EXPECT_TRUE(right.contains("\"displayName\":\"Anna Berger\""));
  const QByteArray cookie = cookieIn(right);
  EXPECT_TRUE(supporterOpens(cookie));
  EXPECT_FALSE(supporterOpens("korventa_session=" + QByteArray(64, '0')));

  // Opened before the account is disabled and kept open, to show that the change ends connections
  // already made and not only new ones.
  const auto held = openSupporter(cookie);
  ASSERT_EQ(held->state(), QAbstractSocket::ConnectedState);
  ASSERT_EQ(cli({"disable", "anna"}).status, 0);
  EXPECT_TRUE(cli({"list"}).output.contains("\tdisabled\t"));
  EXPECT_FALSE(supporterOpens(cookie));  // the login it had has ended …
  EXPECT_TRUE(waitUntil([&] { return held->state() == QAbstractSocket::UnconnectedState; }, 5s));  // … with its connection
  // The close code shows that the server ended the connection on purpose; a dropped network would
  // not bring this code.
  EXPECT_EQ(held->closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
  // Password and code are both right, yet the answer is the same 401 as for a wrong password. The
  // next step's code is used because the current one has already served for a login.
  EXPECT_TRUE(logIn("erstes Passwort", code(secret, 1)).startsWith("HTTP/1.1 401"));
  ASSERT_EQ(cli({"enable", "anna"}).status, 0);
  const QByteArray again = logIn("erstes Passwort", code(secret, 1));
  ASSERT_TRUE(again.startsWith("HTTP/1.1 200")) << again.toStdString();

  const CliResult reset = cli({"reset", "anna", "--password-stdin"}, "zweites Passwort\n");
  ASSERT_EQ(reset.status, 0) << reset.output.toStdString();
  const QByteArray fresh = secretIn(reset.output);
  ASSERT_EQ(fresh.size(), kTotpSecretBytes);
  EXPECT_NE(fresh, secret);
  EXPECT_FALSE(supporterOpens(cookieIn(again)));
  // The three attempts separate the two factors: old password with new secret, new password with
  // old secret, then both new. Only the last may pass, so the reset must have replaced both.
  EXPECT_TRUE(logIn("erstes Passwort", code(fresh)).startsWith("HTTP/1.1 401"));
  EXPECT_TRUE(logIn("zweites Passwort", code(secret)).startsWith("HTTP/1.1 401"));
  EXPECT_TRUE(logIn("zweites Passwort", code(fresh)).startsWith("HTTP/1.1 200"));
  EXPECT_NE(cli({"reset", "niemand", "--password-stdin"}, "irgendein Passwort\n").status, 0);
}

// Shows how the mode is chosen: set to open, it holds although an account exists; unset, it
// follows from there being no account; set to accounts, it keeps everyone out as long as there is
// none.
TEST_F(AccountsServerTest, OpenModeWithoutLoginAndAccountsModeWithoutAccounts) {
  ASSERT_EQ(cli({"add", "anna", "--name", "Anna", "--organisation", "Beispiel", "--generate-password"}).status, 0);
  ServerOptions o = options();
  o.supporters = SupporterMode::open;
  start(o);
  EXPECT_TRUE(supporterOpens({}));
  const QByteArray state = korventa::test::httpsRequest(server_->port(), server_->caCertificatePath(),
                                                        "GET /korventa-support/session HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(state.endsWith("{\"mode\":\"open\"}")) << state.toStdString();

  QTemporaryDir empty;
  // A subdirectory that the test does not create, so the server starts without any stored
  // accounts.
  o.stateDir = empty.path() + "/state";
  o.supporters.reset();
  start(o);  // no account: open
  EXPECT_TRUE(supporterOpens({}));
  o.supporters = SupporterMode::accounts;
  start(o);
  EXPECT_FALSE(supporterOpens({}));
}

// The server has no account and runs in open mode, where a well-formed login gets 404. The other
// refusals still come with their own status, so origin and body length are checked before the mode
// is.
TEST_F(AccountsServerTest, LoginRequestsAreBoundedAndComeFromTheConsolesOrigin) {
  start();
  const QByteArray body = R"({"login":"anna","password":"x","code":"123456"})";
  // The oversized case only announces its 16,385 bytes, one more than 16 KiB, and sends none, so
  // the refusal has to come from the header alone. "1x" must not be read as 1, and a POST without
  // a length counts as having an empty body.
  const struct {
    const char* what;
    QByteArray request;
    QByteArray status;
  } cases[] = {
      {"foreign origin", "POST /korventa-support/login HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
                         "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body,
       "403"},
      {"body too large", "POST /korventa-support/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16385\r\n\r\n", "413"},
      {"chunked", "POST /korventa-support/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "411"},
      {"no length: no body", "POST /korventa-support/session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "200"},
      {"bad length", "POST /korventa-support/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1x\r\n\r\n", "400"},
      {"open mode has no login", "POST /korventa-support/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body,
       "404"},
  };
  for (const auto& c : cases) {
    const QByteArray response = korventa::test::httpsRequest(server_->port(), server_->caCertificatePath(), c.request);
    EXPECT_TRUE(response.startsWith("HTTP/1.1 " + c.status)) << c.what << ": " << response.left(200).toStdString();
  }
  // A body that arrives in pieces is read whole.
  QSslSocket socket;
  QFile f(server_->caCertificatePath());
  f.open(QIODevice::ReadOnly);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(QSslCertificate::fromData(f.readAll(), QSsl::Pem));
  socket.setSslConfiguration(tls);
  QByteArray response;
  QObject::connect(&socket, &QIODevice::readyRead, [&] { response += socket.readAll(); });
  socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server_->port());
  ASSERT_TRUE(waitUntil([&] { return socket.isEncrypted(); }, 5s));
  // Announces four bytes and sends two. The two spaces sent later complete the body, which is
  // still valid JSON because white space may follow the object.
  socket.write("POST /korventa-support/session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n{}");
  EXPECT_FALSE(waitUntil([&] { return !response.isEmpty(); }, 300ms));  // half the body: no answer yet
  socket.write("  ");
  ASSERT_TRUE(waitUntil([&] { return response.contains("\r\n\r\n"); }, 5s));
  EXPECT_TRUE(response.startsWith("HTTP/1.1 200")) << response.toStdString();
}

}  // namespace

/*
 * Provides a server certificate signed by a local authority, reusing the files on disk when they
 * still fit. Otherwise it runs the openssl tool three times in a scratch directory: to make the
 * authority, to make the server's key and request, and to sign that request. The authority's key
 * is then deleted and the three remaining files are moved into place. The certificate is judged
 * only when ensureLocalCertificates() is called, so renewal happens at that point and not while a
 * server runs.
 */
#include "server/LocalCertificateAuthority.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>

namespace korventa::server {
namespace {

constexpr int kValidityDays = 825;
// With 825 days of validity, a certificate is replaced by the first call made after day 795.
constexpr qint64 kRenewBeforeSecs = 30LL * 24 * 3600;

QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.read(1024 * 1024);
}

// Runs one openssl command and waits for it, blocking the caller for up to 10 seconds to start and
// 60 to finish. On failure `error` names the subcommand and carries its output, which includes
// stderr because the channels are merged.
bool runOpenSsl(const QString& workDir, const QStringList& args, QString* error) {
  QProcess p;
  p.setWorkingDirectory(workDir);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral("openssl"), args);
  if (!p.waitForStarted(10000)) {
    *error = QStringLiteral("cannot run openssl: %1").arg(p.errorString());
    return false;
  }
  // A timeout, a crash and a non-zero exit code all count as failure.
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    *error = QStringLiteral("openssl %1 failed: %2")
                 .arg(args.value(0), QString::fromLocal8Bit(p.readAll()).trimmed());
    return false;
  }
  return true;
}

QStringList wantedNames(const QStringList& hosts) {
  QStringList names{QStringLiteral("127.0.0.1"), QStringLiteral("::1"), QStringLiteral("localhost")};
  for (const QString& h : hosts) {
    const QHostAddress a(h);
    // A wildcard address is what a server binds to, not one that a client dials, so it adds no
    // name.
    if (a == QHostAddress::AnyIPv4 || a == QHostAddress::AnyIPv6 || a == QHostAddress::Any) continue;
    // Addresses are put in Qt's standard form so that duplicates are recognised: "0:0:0:0:0:0:0:1"
    // becomes "::1", which is already listed.
    const QString n = a.isNull() ? h.toLower() : a.toString();
    if (!n.isEmpty() && !names.contains(n)) names.append(n);
  }
  return names;
}

// True only if the files parse, the leaf has enough lifetime left, it names this authority as its
// issuer, and it covers each wanted name.
bool reusable(const QString& dir, const QStringList& names) {
  const QList<QSslCertificate> chain =
      QSslCertificate::fromData(readFile(dir + "/server.pem"), QSsl::Pem);
  const QList<QSslCertificate> ca = QSslCertificate::fromData(readFile(dir + "/ca.pem"), QSsl::Pem);
  if (chain.isEmpty() || ca.isEmpty()) return false;
  // Reads elliptic-curve keys only, the kind that is generated below.
  const QSslKey key(readFile(dir + "/server.key"), QSsl::Ec, QSsl::Pem);
  if (key.isNull()) return false;
  const QSslCertificate& leaf = chain.first();
  if (leaf.expiryDate().toSecsSinceEpoch() - QDateTime::currentSecsSinceEpoch() < kRenewBeforeSecs) {
    return false;
  }
  // Each authority's common name ends in its creation time, so a ca.pem and a server.pem from
  // different runs do not match.
  if (leaf.issuerInfo(QSslCertificate::CommonName) != ca.first().subjectInfo(QSslCertificate::CommonName)) {
    return false;
  }
  const auto alt = leaf.subjectAlternativeNames();
  for (const QString& n : names) {
    const QHostAddress a(n);
    const auto kind = a.isNull() ? QSsl::DnsEntry : QSsl::IpAddressEntry;
    bool found = false;
    for (const QString& v : alt.values(kind)) {
      // Addresses are compared by value because the same IPv6 address can be spelled in several
      // ways; DNS names ignore case.
      if (a.isNull() ? v.compare(n, Qt::CaseInsensitive) == 0 : QHostAddress(v) == a) found = true;
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

LocalCertificates ensureLocalCertificates(const QString& directory, const QStringList& hosts) {
  LocalCertificates out;
  const QString dir = QDir(directory).absolutePath();
  // The paths are filled in before anything can fail, so a caller must look at `ok` and not at
  // whether they are set.
  out.caPath = dir + "/ca.pem";
  out.certificatePath = dir + "/server.pem";
  out.keyPath = dir + "/server.key";
  const QStringList names = wantedNames(hosts);

  if (!QDir().mkpath(dir)) {
    out.error = QStringLiteral("cannot create %1").arg(dir);
    return out;
  }
  QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  if (reusable(dir, names)) {
    out.ok = true;
    return out;
  }

  // Work in a private scratch directory next to the final files, then move the results into place.
  QTemporaryDir scratch(dir + "/.new-XXXXXX");
  if (!scratch.isValid()) {
    out.error = QStringLiteral("cannot create a scratch directory in %1").arg(dir);
    return out;
  }
  const QString w = scratch.path();
  QStringList alt;
  for (const QString& n : names) alt << (QHostAddress(n).isNull() ? "DNS:" : "IP:") + n;
  {
    // The enclosing block closes the file, and so flushes it, before openssl reads it.
    QFile ext(w + "/leaf.ext");
    if (!ext.open(QIODevice::WriteOnly)) {
      out.error = QStringLiteral("cannot write in %1").arg(w);
      return out;
    }
    ext.write("basicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=" + alt.join(',').toUtf8() + "\n");
  }
  // The stamp makes the authority's name distinct per second. Without its dash it also serves as
  // the serial number, its 14 digits being read as hexadecimal.
  const QString stamp = QDateTime::currentDateTimeUtc().toString("yyyyMMdd-HHmmss");
  const QString days = QString::number(kValidityDays);
  QString error;
  // The order matters, as each command reads files written by those before it; && stops at the
  // first failure and keeps its message. The -nodes option leaves the keys unencrypted, so openssl
  // asks for no passphrase.
  const bool made =
      runOpenSsl(w, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", days, "-subj",
                     "/O=Korventa Support/CN=Korventa Local CA " + stamp, "-addext",
                     "basicConstraints=critical,CA:TRUE,pathlen:0", "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"},
                 &error) &&
      runOpenSsl(w, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", "server.key", "-out", "server.csr", "-subj",
                     "/O=Korventa Support/CN=" + names.first()},
                 &error) &&
      runOpenSsl(w, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-set_serial", "0x" + stamp.left(8) + stamp.mid(9), "-out", "leaf.pem", "-days",
                     days, "-extfile", "leaf.ext"},
                 &error);
  // The authority has signed the one certificate it is for; its key must not outlive this moment.
  QFile::remove(w + "/ca.key");
  if (!made) {
    out.error = error;
    return out;
  }
  {
    QFile chain(w + "/server.pem");
    // The leaf goes first: TLS sends the chain in that order, and reusable() takes the first
    // certificate as the leaf.
    if (!chain.open(QIODevice::WriteOnly) || chain.write(readFile(w + "/leaf.pem") + readFile(w + "/ca.pem")) < 0) {
      out.error = QStringLiteral("cannot write the certificate chain");
      return out;
    }
  }
  // Done before the move, so the key is already owner-only when it appears under its final name.
  QFile::setPermissions(w + "/server.key", QFile::ReadOwner | QFile::WriteOwner);
  for (const char* name : {"server.key", "server.pem", "ca.pem"}) {
    const QString target = dir + "/" + name;
    // QFile::rename() does not overwrite an existing file, so the old one has to go first.
    QFile::remove(target);
    if (!QFile::rename(w + "/" + name, target)) {
      out.error = QStringLiteral("cannot move %1 into %2").arg(QLatin1String(name), dir);
      return out;
    }
  }
  out.ok = true;
  out.generated = true;
  return out;
}

}  // namespace korventa::server

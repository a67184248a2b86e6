/*
 * Runs the openssl command line three times in a temporary directory to make a CA, a server key
 * with its signing request, and a server certificate signed by that CA. The constructor does all
 * of this and records the outcome in ok_. The accessors read the PEM files from disk again on each
 * call, so they are useful only once ok() is true and while the object lives, because the
 * directory is removed with it.
 */
#include "tests/support/TestCertificates.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

namespace korventa::test {
namespace {

bool runOpenSsl(const QString& workDir, const QStringList& args) {
  QProcess p;
  p.setWorkingDirectory(workDir);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral("openssl"), args);
  // A program that cannot be started also ends up here, as does one still running after 30
  // seconds.
  if (!p.waitForFinished(30000)) return false;
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

}  // namespace

TestCertificates::TestCertificates(const QString& subjectAltName, const QString& commonName) {
  if (!dir_.isValid()) return;
  const QString d = dir_.path();
  {
    // The inner block closes this file before openssl reads it; until then the lines may still sit
    // in the write buffer.
    QFile ext(d + "/leaf.ext");
    if (!ext.open(QIODevice::WriteOnly)) return;
    ext.write("basicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n");
    if (!subjectAltName.isEmpty()) ext.write("subjectAltName=" + subjectAltName.toUtf8() + "\n");
  }
  // The order is fixed: signing needs the CA files and the request from the first two runs, and &&
  // stops at the first failure.
  ok_ = runOpenSsl(d, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                       "/CN=Korventa Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
        runOpenSsl(d, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=" + commonName}) &&
        runOpenSsl(d, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                       "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "leaf.ext"});
}

QString TestCertificates::caPath() const { return dir_.path() + "/ca.pem"; }
QString TestCertificates::certificatePath() const { return dir_.path() + "/server.pem"; }
QString TestCertificates::keyPath() const { return dir_.path() + "/server.key"; }

QSslCertificate TestCertificates::certificate() const {
  return QSslCertificate(readAll(certificatePath()), QSsl::Pem);
}

QSslKey TestCertificates::key() const { return QSslKey(readAll(keyPath()), QSsl::Ec, QSsl::Pem); }

QList<QSslCertificate> TestCertificates::caCertificates() const {
  return QSslCertificate::fromData(readAll(caPath()), QSsl::Pem);
}

}  // namespace korventa::test

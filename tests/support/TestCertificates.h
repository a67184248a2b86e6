#pragma once
// A private certificate authority and a server certificate for 127.0.0.1 / localhost, made for one test
// run in a temporary directory with the openssl command-line tool.

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace korventa::test {

class TestCertificates {
 public:
  // Generates a CA and a leaf certificate signed by it, with `subjectAltName` (openssl's form, e.g.
  // "IP:127.0.0.1,DNS:localhost"; empty: none) and the common name `commonName`. `ok()` tells whether it
  // worked.
  explicit TestCertificates(const QString& subjectAltName = QStringLiteral("IP:127.0.0.1,DNS:localhost"),
                            const QString& commonName = QStringLiteral("localhost"));

  bool ok() const { return ok_; }
  QString caPath() const;           // PEM file of the CA certificate
  QString certificatePath() const;  // PEM file of the server certificate
  QString keyPath() const;          // PEM file of the server's private key
  QSslCertificate certificate() const;
  QSslKey key() const;
  QList<QSslCertificate> caCertificates() const;

  // A second, unrelated CA with its own server certificate: a server using it is not trusted by a
  // client that trusts only this object's CA.
  static std::unique_ptr<TestCertificates> untrusted() { return std::make_unique<TestCertificates>(); }

 private:
  QTemporaryDir dir_;
  bool ok_ = false;
};

}  // namespace korventa::test

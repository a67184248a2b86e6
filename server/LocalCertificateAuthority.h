#pragma once
// Makes, or reuses, a private certificate authority and a server certificate signed by it for a
// server that runs without a certificate of its own. The files live in one directory:
//   ca.pem       the authority's certificate: what a client (the agent, a browser) is told to trust
//   server.pem   the server's certificate (with the CA appended)
//   server.key   the server's private key (mode 0600)
// The authority's private key is deleted right after it has signed, so the trusted CA can never sign
// anything else. A certificate that is missing, unreadable, expiring within 30 days or not valid for
// one of the wanted addresses is replaced by a new authority and certificate.

#include <QString>
#include <QStringList>

namespace korventa::server {

struct LocalCertificates {
  bool ok = false;
  bool generated = false;   // false when the existing files were reused
  QString error;
  QString caPath;
  QString certificatePath;
  QString keyPath;
};

// `hosts` are IP addresses or DNS names the certificate must cover (127.0.0.1, ::1 and localhost are
// always included). Uses the openssl command-line tool with fixed arguments, without a shell.
LocalCertificates ensureLocalCertificates(const QString& directory, const QStringList& hosts);

}  // namespace korventa::server

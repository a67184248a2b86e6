#pragma once
// A QR code drawn with block characters for a terminal (two rows of modules per line), so that an
// authenticator app can scan the enrolment URI straight off the operator's screen.

#include <QString>

namespace korventa::server {

// The code of `text` as lines of "█", "▀", "▄" and spaces, light modules drawn (for a dark terminal)
// inside a quiet zone; empty when the text does not fit a QR code.
QString terminalQrCode(const QString& text);

}  // namespace korventa::server

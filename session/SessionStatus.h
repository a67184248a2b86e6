#pragma once
// What the session's status line says, as a code; the window turns it into the person's words
// (app/qml/StatusWords.qml). Some come with a detail: the server's host, or the server's reason.

#include <QString>

namespace korventa {

enum class SessionStatus {
  connecting,           // detail: the host
  invalidHost,          // detail: the host
  registering,
  serverLost,
  ready,
  permissionsMissing,
  establishing,
  incomingRequest,
  requestEnded,
  requestEndedByServer,  // detail: the server's reason, shown as it is
  supporterConnected,
  hungUp,
  peerLost,
  noAnswer,
  ended,                 // detail: the server's reason
  sharingCancelled,
  sharingRefused,
  sharingEnded,
  sharingUnavailable,
  unsupportedVideo,
  unsupportedOffer,
};

// The code's name as the window reads it ("ready", "sharingCancelled", …).
QString sessionStatusName(SessionStatus status);

}  // namespace korventa

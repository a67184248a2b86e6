/*
 * Maps each SessionStatus to a text equal to its enumerator's name. It holds no state and does not
 * carry the status detail.
 */
#include "session/SessionStatus.h"

namespace korventa {

QString sessionStatusName(SessionStatus status) {
  // There is no default branch, so compilers that check switches over enums can warn when a new
  // status has no case here. The texts are spelled out by hand: renaming an enumerator does not
  // change its text, and code that compares these strings depends on them staying as they are.
  switch (status) {
    case SessionStatus::connecting: return QStringLiteral("connecting");
    case SessionStatus::invalidHost: return QStringLiteral("invalidHost");
    case SessionStatus::registering: return QStringLiteral("registering");
    case SessionStatus::serverLost: return QStringLiteral("serverLost");
    case SessionStatus::ready: return QStringLiteral("ready");
    case SessionStatus::permissionsMissing: return QStringLiteral("permissionsMissing");
    case SessionStatus::establishing: return QStringLiteral("establishing");
    case SessionStatus::incomingRequest: return QStringLiteral("incomingRequest");
    case SessionStatus::requestEnded: return QStringLiteral("requestEnded");
    case SessionStatus::requestEndedByServer: return QStringLiteral("requestEndedByServer");
    case SessionStatus::supporterConnected: return QStringLiteral("supporterConnected");
    case SessionStatus::hungUp: return QStringLiteral("hungUp");
    case SessionStatus::peerLost: return QStringLiteral("peerLost");
    case SessionStatus::noAnswer: return QStringLiteral("noAnswer");
    case SessionStatus::ended: return QStringLiteral("ended");
    case SessionStatus::sharingCancelled: return QStringLiteral("sharingCancelled");
    case SessionStatus::sharingRefused: return QStringLiteral("sharingRefused");
    case SessionStatus::sharingEnded: return QStringLiteral("sharingEnded");
    case SessionStatus::sharingUnavailable: return QStringLiteral("sharingUnavailable");
    case SessionStatus::unsupportedVideo: return QStringLiteral("unsupportedVideo");
    case SessionStatus::unsupportedOffer: return QStringLiteral("unsupportedOffer");
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; the caller
  // then gets an empty string.
  return {};
}

}  // namespace korventa

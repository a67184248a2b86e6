#pragma once
// What the signalling core reports to whoever counts its work (the metrics), one call per event.

#include <chrono>
#include <functional>

namespace korventa::server {

enum class SignallingEvent {
  registered,      // an agent got its device ID (took: from the message's arrival to the answer)
  requested,       // a supporter's request went to an agent
  sessionStarted,  // the agent accepted
  sessionEnded,    // a request or session is over, however it ended
  refusedFull,     // a WebSocket turned away: too many of its kind open
  deniedInvalid,   // a connect with a wrong code or an unknown device
  deniedLocked,    // a connect while its address or device was locked out
  deniedBusy,      // a connect for a device already in a request or session
  lockedOut,       // a failure that started a lockout (of an address or a device)
  relayed,         // a signal passed on (took: from its arrival to the send)
  storeCall,       // the device store looked up or saved an agent's ID (took: the call)
};

using SignallingObserver = std::function<void(SignallingEvent event, std::chrono::nanoseconds took)>;

}  // namespace korventa::server

/*
 * Opens a temporary Wayland connection and reports each wlroots manager it holds as a flag; if
 * opening fails, the flags keep their false defaults.
 */
#include "platform/wayland/WlrProtocols.h"

#include "platform/wayland/WlrConnection.h"

namespace korventa {

WlrProtocolSupport probeWlrProtocols() {
  WlrProtocolSupport support;
  const std::unique_ptr<WlrConnection> connection = WlrConnection::open(nullptr);
  if (!connection) return support;
  support.screencopy = connection->screencopy() != nullptr;
  support.virtualPointer = connection->virtualPointer() != nullptr;
  support.virtualKeyboard = connection->virtualKeyboard() != nullptr;
  return support;
}

}  // namespace korventa

#pragma once
// Which of the wlroots protocols that the agent needs the compositor offers: screen capture
// (zwlr_screencopy_manager_v1), pointer (zwlr_virtual_pointer_manager_v1) and keyboard
// (zwp_virtual_keyboard_manager_v1). sway and other wlroots compositors offer all three; GNOME and KDE none.

namespace korventa {

struct WlrProtocolSupport {
  bool screencopy = false;
  bool virtualPointer = false;
  bool virtualKeyboard = false;
};

// Connects to $WAYLAND_DISPLAY and reads the registry once; all false when no compositor answers.
WlrProtocolSupport probeWlrProtocols();

}  // namespace korventa

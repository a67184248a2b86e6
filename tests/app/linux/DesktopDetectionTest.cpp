// The run-time choice of the desktop path: environment × what the portal offers × what the compositor
// offers → path and whether the supporter can control.
#include "app/linux/DesktopDetection.h"

#include <gtest/gtest.h>

#include <ostream>

namespace korventa {
namespace {

// GNOME 43 on Debian 12: ScreenCast 4 (monitor|window|virtual, hidden|embedded|metadata), RemoteDesktop 1
// (keyboard|pointer|touchscreen).
constexpr PortalOffer kGnome{4, 7, 7, 1, 7};
// The fields follow the order of kGnome: ScreenCast version, source types, cursor modes,
// RemoteDesktop version, device types. Source type 1 is a monitor, and the two zeros mean that
// there is no RemoteDesktop.
constexpr PortalOffer kScreenCastOnly{4, 1, 7, 0, 0};
constexpr PortalOffer kNoPortal{};
// Device types 3 are keyboard (1) plus pointer (2), so control would be possible; the missing
// cursor modes alone rule this portal out.
constexpr PortalOffer kScreenCastV1{1, 1, 0, 1, 3};          // no cursor modes yet
constexpr PortalOffer kWindowsOnly{4, 2, 7, 1, 3};           // cannot share a monitor
// Cursor mode 2 is the embedded pointer, enough for watching; device type 2 is a pointer alone,
// too little for control.
constexpr PortalOffer kPointerOnly{4, 1, 2, 1, 2};           // RemoteDesktop without keyboard
constexpr CompositorOffer kSway{true, true, true};
constexpr CompositorOffer kScreencopyOnly{true, false, false};
constexpr CompositorOffer kNoWlr{};

// One row of the table. The name also becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct Case {
  const char* name;
  bool wayland;
  bool x11;
  PortalOffer portal;
  CompositorOffer compositor;
  DesktopChoice expected;
};

// Together the rows fix an order. Without Wayland, X11 decides; with it, X11 is never chosen. A
// portal that can also control beats wlroots, wlroots with input beats a portal that can only
// watch, and a watching portal is still better than none.
const Case kCases[] = {
    {"x11_only", false, true, kNoPortal, kNoWlr, {DesktopPath::x11, true}},
    {"x11_ignores_portal_without_wayland", false, true, kGnome, kSway, {DesktopPath::x11, true}},
    {"nothing", false, false, kGnome, kSway, {DesktopPath::none, false}},
    {"gnome", true, false, kGnome, kNoWlr, {DesktopPath::portal, true}},
    {"gnome_with_xwayland_never_x11", true, true, kGnome, kNoWlr, {DesktopPath::portal, true}},
    {"sway_with_its_portal_screencast", true, true, kScreenCastOnly, kSway, {DesktopPath::wlroots, true}},
    {"sway_without_portal", true, false, kNoPortal, kSway, {DesktopPath::wlroots, true}},
    {"wlroots_without_virtual_input", true, false, kNoPortal, kScreencopyOnly, {DesktopPath::wlroots, false}},
    {"full_portal_wins_over_wlroots", true, false, kGnome, kSway, {DesktopPath::portal, true}},
    {"screencast_only_watches", true, true, kScreenCastOnly, kNoWlr, {DesktopPath::portal, false}},
    {"screencast_v1_draws_no_pointer", true, false, kScreenCastV1, kNoWlr, {DesktopPath::none, false}},
    {"portal_without_monitors", true, false, kWindowsOnly, kNoWlr, {DesktopPath::none, false}},
    {"remote_desktop_without_keyboard_watches", true, false, kPointerOnly, kNoWlr, {DesktopPath::portal, false}},
    {"wayland_without_anything", true, true, kNoPortal, kNoWlr, {DesktopPath::none, false}},
};

// The case's name, not a byte dump, in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DesktopDetection : public ::testing::TestWithParam<Case> {};

TEST_P(DesktopDetection, ChoosesThePath) {
  const Case& c = GetParam();
  DesktopOffer offer;
  offer.waylandDisplay = c.wayland;
  offer.x11Display = c.x11;
  offer.portal = c.portal;
  offer.compositor = c.compositor;
  const DesktopChoice choice = chooseDesktopPath(offer);
  // One side is a std::string, so the names are compared as text and a failure prints them instead
  // of enum numbers.
  EXPECT_EQ(desktopPathName(choice.path), std::string(desktopPathName(c.expected.path)));
  EXPECT_EQ(choice.control, c.expected.control);
}

// The generator names each test after its row instead of its index, so a failing case can be found
// and run by name.
INSTANTIATE_TEST_SUITE_P(Table, DesktopDetection, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korventa

// The overlay window in the real program: the palette asked for by key the
// moment the main window shows.

#include "harness.h"
#include "screen.h"

namespace e2e {
namespace {

class OverlayTest : public ProgramTest {};

// The overlay's page loads after the main window has painted: a Ctrl+K before
// it listens must still end with the palette drawn, and the overlay window
// must not cover main before its page has the view.
TEST_F(OverlayTest, CtrlKTheMomentTheWindowAppearsShowsThePalette) {
  Home home;
  Program p(home);
  ASSERT_TRUE(p.start());
  std::optional<std::string> id;
  ASSERT_TRUE(wait_until([&] { return (id = window_id(p.pid())).has_value(); }, 30000, 20)) << p.diagnostics();
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", *id}));
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+k"}));

  // Whenever the overlay shows, its page has the palette.
  bool empty_overlay = false;
  Reply drawn;
  ASSERT_TRUE(wait_until(
      [&] {
        drawn = p.eval("document.visibilityState === 'visible' ? !!document.querySelector('[role=dialog] input') : null",
                       kOverlayPage);
        if (drawn.ok && drawn.value == false) empty_overlay = true;
        return drawn.ok && drawn.value == true;
      },
      30000, 50))
      << (drawn.ok ? drawn.value.dump() : drawn.error) << "\n" << p.diagnostics();
  EXPECT_FALSE(empty_overlay);
}

}  // namespace
}  // namespace e2e

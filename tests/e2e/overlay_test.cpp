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
  ASSERT_TRUE(wait_until([&] { return (id = window_id(p.pid())).has_value(); }, waits::kStartMs, 20)) << p.diagnostics();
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
      waits::kStartMs, 50))
      << (drawn.ok ? drawn.value.dump() : drawn.error) << "\n" << p.diagnostics();
  EXPECT_FALSE(empty_overlay);
}

// With no compositing manager on the display (none runs here) a translucent
// window shows black where it is transparent: the palette's backdrop is drawn
// opaque instead, the UI's dimming over main's light background.
TEST_F(OverlayTest, WithoutACompositorTheBackdropIsDimmedNotBlack) {
  Home home;
  Program p(home);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());
  ASSERT_FALSE(xdotool({"search", "--onlyvisible", "--name", "xcompmgr|picom|compton"}));
  // Asked for once, likely before the overlay's page listens: the program holds it until then.
  Reply shown = p.invoke("overlay_show", {{"view", "palette"}});
  ASSERT_TRUE(shown.ok) << shown.error;
  const char* drawn = "document.visibilityState === 'visible' && !!document.querySelector('[role=dialog] input')";
  ASSERT_TRUE(wait_until([&] { return p.eval(drawn, kOverlayPage).value == true; }, waits::kStartMs))
      << p.diagnostics();
  std::vector<double> last;
  const bool dimmed = wait_until(
      [&] {
        std::optional<Rect> area = window_of(p.pid());
        if (!area) return false;
        last = colour_shares(*area, {0x000000, 0xb0b1b5}).value_or(std::vector<double>{});
        return last.size() == 2 && last[0] < 0.05 && last[1] > 0.3;
      },
      waits::kStepMs, 200);
  EXPECT_TRUE(dimmed) << "black " << (last.empty() ? -1 : last[0]) << ", dimmed " << (last.empty() ? -1 : last[1]);
}

}  // namespace
}  // namespace e2e

// The overlay window in the real program: the palette asked for by key the
// moment the main window shows.

#include "harness.h"
#include "screen.h"
#include "window_manager.h"

#include <cmath>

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

// Without a compositor, closing the palette or the shortcuts sheet (Escape, as
// a person does) goes from the overlay's picture to the window's, never
// through black; and while they show, the window is seen under their
// backdrop, not hidden by an opaque one. Every frame of the window's area is
// read from before the opening to after the close, under a window manager
// that composites nothing (openbox).
class OverlayUnderAWindowManager : public UnderAWindowManager {};

TEST_F(OverlayUnderAWindowManager, WithoutACompositorTheWindowShowsUnderTheBackdropAndNeverGoesBlack) {
  for (const char* theme : {"light", "dark"}) {
    for (const char* view : {"palette", "shortcuts"}) {
      SCOPED_TRACE(std::string(theme) + ", " + view);
      Home home;
      ASSERT_TRUE(home.write("settings.json", QByteArray::fromStdString(nlohmann::json{{"theme", theme}}.dump())));
      Program p(home);
      ASSERT_TRUE(p.start());
      ASSERT_TRUE(p.wait_for_shell());
      ASSERT_FALSE(xdotool({"search", "--onlyvisible", "--name", "xcompmgr|picom|compton"}));
      ASSERT_TRUE(p.wait_for_page(kOverlayPage, waits::kStartMs)) << p.diagnostics();
      ASSERT_TRUE(wait_until([&] { return p.eval("document.documentElement.dataset.theme").value == theme; },
                             waits::kStepMs));
      std::optional<Rect> area = window_of(p.pid());
      ASSERT_TRUE(area);
      // The title bar's strip, above where the palette and the sheet draw.
      const Rect strip{area->x, area->y, area->w, 40};
      std::optional<double> detail;
      ASSERT_TRUE(wait_until([&] { return (detail = luminance_spread(strip)) && *detail > 3; }, waits::kStepMs))
          << "the title bar shows no detail: " << detail.value_or(-1);

      FrameWatch watch;
      ASSERT_TRUE(watch.start());
      // The watch follows windows mapped from now on: it reads main's area through the overlay's.
      const Reply shown = p.invoke("overlay_show", {{"view", view}});
      ASSERT_TRUE(shown.ok) << shown.error;
      const std::string drawn = std::string("document.visibilityState === 'visible' && !!document.querySelector('") +
                                (std::string(view) == "palette" ? "[role=dialog] input" : "[role=dialog]") + "')";
      ASSERT_TRUE(wait_until([&] { return p.eval(drawn, kOverlayPage).value == true; }, waits::kStepMs))
          << p.diagnostics();
      ASSERT_TRUE(wait_until([&] { return watch.frame_count() > 10; }, waits::kStepMs, 20));
      // The window under the backdrop: the title bar's detail is seen, dimmed.
      std::optional<double> under;
      EXPECT_TRUE(wait_until([&] { return (under = luminance_spread(strip)) && *under > *detail * 0.4; }, waits::kStepMs))
          << "title bar detail " << *detail << " before, " << under.value_or(-1) << " under the backdrop";

      ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Escape"}));
      ASSERT_TRUE(wait_until(
          [&] { return p.eval("document.querySelector('.overlay-root.open') === null", kOverlayPage).value == true; },
          waits::kStepMs));
      // Frames of main's own picture after the close.
      const std::size_t at_close = watch.frame_count();
      ASSERT_TRUE(wait_until([&] { return watch.frame_count() > at_close + 40; }, waits::kStepMs, 20));
      watch.stop();
      const auto frames = watch.frames();
      std::size_t black = 0;
      std::string first;
      for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].black > 0.3 && !black++)
          first = "frame " + std::to_string(i) + " of " + std::to_string(frames.size()) + " (closed at " +
                  std::to_string(at_close) + "): black " + std::to_string(frames[i].black) + ", dark " +
                  std::to_string(frames[i].dark);
      EXPECT_EQ(black, 0u) << "black frames; the first: " << first;
    }
  }
}

}  // namespace
}  // namespace e2e

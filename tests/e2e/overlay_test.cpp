// The overlay window in the real program: the palette asked for by key the
// moment the main window shows.

#include "apps_fixture.h"
#include "harness.h"
#include "screen.h"
#include "window_manager.h"

#include <cmath>
#include <iostream>

namespace e2e {
namespace {

// No compositing manager runs on the display: a translucent window shows black where it is transparent.
bool no_compositor() { return !xdotool({"search", "--onlyvisible", "--name", "xcompmgr|picom|compton"}); }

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
  ASSERT_TRUE(no_compositor());
  // The backdrop is a picture of the window as it is when asked, and the window shows the start app's loading
  // screen for a while on a busy machine: asked once it shows the app's page (white).
  ASSERT_TRUE(wait_until([&] { return p.standard_output().contains("] loaded"); }, waits::kStartMs)) << p.diagnostics();
  std::vector<double> page;
  ASSERT_TRUE(wait_until(
      [&] {
        std::optional<Rect> area = window_of(p.pid());
        page = area ? colour_shares(*area, {0xffffff}).value_or(std::vector<double>{}) : std::vector<double>{};
        return page.size() == 1 && page[0] > 0.3;
      },
      waits::kStepMs, 100))
      << "white " << (page.empty() ? -1 : page[0]);
  // Asked for once, maybe before the overlay's page listens: the program holds it until then.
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
      ASSERT_TRUE(no_compositor());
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


// Without a compositor, from the key that opens the palette or the shortcuts
// sheet until it has settled, every frame of the window's area is the window's
// dimmed picture in the theme it shows now: never near-black or a plain
// colour with no window in it (the overlay mapped before its page drew), never
// the other theme's surfaces (the overlay's page still in the theme it had).
// The window's area is read all along, from before the key on.
struct Opening {
  std::vector<FrameWatch::Frame> frames;
};

class OverlayOpening : public UnderAWindowManager {
 protected:
  void start(const char* theme) {
    ASSERT_TRUE(home.write("settings.json", QByteArray::fromStdString(nlohmann::json{{"theme", theme}}.dump())));
    program = std::make_unique<Program>(home);
    Program& p = *program;
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for_shell());
    ASSERT_TRUE(no_compositor());
    ASSERT_TRUE(p.wait_for_page(kOverlayPage, waits::kStartMs)) << p.diagnostics();
    ASSERT_TRUE(wait_until([&] { return (id = window_id(p.pid())).has_value(); }, waits::kStepMs));
    ASSERT_TRUE(shows_theme(theme));
  }

  // The UI shows that theme, on the screen too, and the window's title bar its detail.
  ::testing::AssertionResult shows_theme(const std::string& theme) {
    if (!wait_until([&] { return program->eval("document.documentElement.dataset.theme").value == theme; },
                    waits::kStepMs))
      return ::testing::AssertionFailure() << "the UI never showed " << theme;
    FrameWatch watch;
    watch.follow(*id);
    if (!watch.start()) return ::testing::AssertionFailure() << "the display cannot be watched";
    // Settled: the theme's change of colours has run its course.
    std::optional<FrameWatch::Frame> last, now;
    const bool settled = wait_until(
        [&] {
          const auto frames = watch.frames();
          if (frames.empty()) return false;
          last = std::exchange(now, frames.back());
          // The title bar's strip: the program's own surfaces (a hosted page fills the rest).
          const bool in_theme = theme == "dark" ? now->top_mean < 60 : now->top_mean > 180;
          return in_theme && last && now->top_spread > 3 && std::abs(now->top_spread - last->top_spread) < 0.5;
        },
        waits::kStepMs, 250);
    if (!settled)
      return ::testing::AssertionFailure() << "the window does not show " << theme << ": "
                                           << (now ? "title bar luminance " + std::to_string(now->top_mean) : "");
    detail = now->top_spread;
    undimmed = now->top_mean;
    return ::testing::AssertionSuccess();
  }

  // Presses the keys, waits until the view is drawn and some frames after, closes it with Escape.
  ::testing::AssertionResult open(const char* keys, const char* view, Opening& seen) {
    Program& p = *program;
    FrameWatch watch;
    watch.follow(*id);
    if (!watch.start()) return ::testing::AssertionFailure() << "the display cannot be watched";
    if (!wait_until([&] { return watch.frame_count() > 3; }, waits::kStepMs, 10))
      return ::testing::AssertionFailure() << "no frames";
    if (!xdotool({"windowfocus", "--sync", *id}) || !xdotool({"key", "--clearmodifiers", keys}))
      return ::testing::AssertionFailure() << "xdotool";
    const std::string drawn = std::string("document.visibilityState === 'visible' && !!document.querySelector('") +
                              (std::string(view) == "palette" ? "[role=dialog] input" : "[role=dialog]") + "')";
    if (!wait_until([&] { return p.eval(drawn, kOverlayPage).value == true; }, waits::kStepMs))
      return ::testing::AssertionFailure() << view << " never drawn\n" << p.diagnostics();
    // Over the window: its title bar dimmed.
    if (!wait_until([&] { return watch.frames().back().top_mean < undimmed * 0.85; }, waits::kStepMs, 20))
      return ::testing::AssertionFailure() << view << " never showed over the window";
    // The overlay's animations last a fifth of a second: well past them.
    const std::size_t at = watch.frame_count();
    if (!wait_until([&] { return watch.frame_count() > at + 40; }, waits::kStepMs, 20))
      return ::testing::AssertionFailure() << "the frames stopped";
    pump(600);
    watch.stop();
    seen.frames = watch.frames();
    if (!xdotool({"key", "--clearmodifiers", "Escape"}) ||
        !wait_until(
            [&] { return p.eval("document.querySelector('.overlay-root.open') === null", kOverlayPage).value == true; },
            waits::kStepMs))
      return ::testing::AssertionFailure() << "Escape did not close it";
    return ::testing::AssertionSuccess();
  }

  // No wrong frame in the opening; how long the backdrop lacked the window's picture is printed, not held to.
  void expect_window_picture(const Opening& seen, const std::string& theme, const std::string& label) const {
    std::string first;
    double bare_ms = 0;
    EXPECT_EQ(wrong_frames(seen, theme, &first, &bare_ms), 0u) << first;
    std::cout << label << ": the backdrop without the window's picture for " << bare_ms << " ms\n";
  }

  // Frames that are not the window's picture in that theme: the first one described. Frames of the
  // backdrop dimmed over nothing (the window's picture not yet drawn by the engine, after the
  // overlay came on the screen) are not counted: their time is added to `bare_ms`.
  std::size_t wrong_frames(const Opening& o, const std::string& theme, std::string* first, double* bare_ms) const {
    std::size_t wrong = 0;
    const bool dark = theme == "dark";
    std::vector<std::pair<std::string, int>> runs;
    for (std::size_t i = 0; i < o.frames.size(); ++i) {
      const auto& f = o.frames[i];
      const bool black = f.black > 0.3;
      const bool blank = f.top_spread < detail * 0.3;
      // Once the title bar is dimmed the palette or the sheet is over it, in the theme's colours.
      const bool covered = f.top_mean < undimmed * 0.85;
      const bool other = covered && (dark ? f.mid_bright > 0.3 : f.mid_dark > 0.3);
      // A run of frames alike in what they show, in the failure message.
      const std::string state = std::string(covered ? "c" : "u") + (blank ? "b" : "") + (black ? "k" : "") + (other ? "o" : "");
      if (runs.empty() || runs.back().first != state) runs.emplace_back(state, 0);
      ++runs.back().second;
      if (covered && blank && !black && !other && i + 1 < o.frames.size()) *bare_ms += o.frames[i + 1].ms - f.ms;
      const bool off = black || other || (blank && !covered);
      if (off && !wrong++)
        *first = "frame " + std::to_string(i) + " of " + std::to_string(o.frames.size()) + ": black " +
                 std::to_string(f.black) + ", dark " + std::to_string(f.dark) + ", bright " +
                 std::to_string(f.bright) + ", middle bright " + std::to_string(f.mid_bright) + ", middle dark " +
                 std::to_string(f.mid_dark) + ", title bar luminance " + std::to_string(f.top_mean) + " of " +
                 std::to_string(undimmed) + ", title bar detail " + std::to_string(f.top_spread) + " of " +
                 std::to_string(detail);
    }
    if (wrong) {
      *first += "; frames (u: uncovered, c: covered, b: blank, k: black, o: the other theme) ";
      for (const auto& [state, n] : runs) *first += state + "×" + std::to_string(n) + " ";
    }
    return wrong;
  }

  void TearDown() override {
    program.reset();
    UnderAWindowManager::TearDown();
  }

  Home home;
  std::unique_ptr<Program> program;
  std::optional<std::string> id;
  double detail = 0;
  double undimmed = 0;  // the title bar's mean luminance with nothing over it
};

TEST_F(OverlayOpening, ThePaletteAndTheSheetOpenOnTheWindowsPictureInItsTheme) {
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    start(theme);
    if (HasFatalFailure()) return;
    // Twice each: the second opening finds the overlay's page already used.
    for (const auto& [keys, view] : std::vector<std::pair<const char*, const char*>>{
             {"ctrl+k", "palette"}, {"ctrl+slash", "shortcuts"}, {"ctrl+k", "palette"}, {"ctrl+slash", "shortcuts"}}) {
      SCOPED_TRACE(view);
      Opening seen;
      ASSERT_TRUE(open(keys, view, seen));
      expect_window_picture(seen, theme, std::string(theme) + ", " + view);
    }
    program.reset();
  }
}

// The theme switched by its key just before the palette opens: the palette
// opens in the new one, never showing the old one first.
TEST_F(OverlayOpening, ThePaletteOpenedRightAfterAThemeSwitchIsInTheNewTheme) {
  start("light");
  if (HasFatalFailure()) return;
  for (const char* theme : {"dark", "light", "dark"}) {
    SCOPED_TRACE(theme);
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", *id}));
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+l"}));
    ASSERT_TRUE(shows_theme(theme));
    Opening seen;
    ASSERT_TRUE(open("ctrl+k", "palette", seen));
    expect_window_picture(seen, theme, std::string("after the switch to ") + theme);
  }
}

// A hosted page's pop-up lying over the main window: the palette's backdrop
// shows it, dimmed as the rest of the window, not a black hole where it lies.
class OverlayOverAPopUp : public OnAManagedDisplay<AppsTest> {
 protected:
  void TearDown() override { program.reset(); }
};

TEST_F(OverlayOverAPopUp, ThePopUpShowsInTheBackdrop) {
  ASSERT_TRUE(no_compositor());
  ASSERT_TRUE(p().wait_for_page(kOverlayPage, waits::kStartMs)) << p().diagnostics();
  const std::optional<Rect> main = window_of(p().pid());
  ASSERT_TRUE(main);
  const std::string page = playground("belvi");
  // At the window's lower left, beside where the palette draws.
  ASSERT_TRUE(in_page(page, "(window.open('/t/popup?over', '_blank', 'left=" + std::to_string(main->x + 30) +
                                ",top=" + std::to_string(main->y + main->h - 300) + ",width=360,height=240'), true)")
                  .ok);
  const std::string url = Provider::url("belvi", "/t/popup?over");
  ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", url.c_str()).value == "visible"; }, 20000));
  std::string ids;
  ASSERT_TRUE(xdotool({"search", "--onlyvisible", "--name", "^Pop-up$"}, &ids));
  const std::string popup = QString::fromStdString(ids).split('\n', Qt::SkipEmptyParts).value(0).toStdString();
  std::optional<Rect> where;
  // Drawn: the page's white, on the screen.
  ASSERT_TRUE(wait_until(
      [&] {
        std::string text;
        if (!xdotool({"getwindowgeometry", "--shell", popup}, &text)) return false;
        Rect r;
        for (const QString& line : QString::fromStdString(text).split('\n')) {
          const QStringList kv = line.split('=');
          if (kv.size() != 2) continue;
          if (kv[0] == "X") r.x = kv[1].toInt();
          else if (kv[0] == "Y") r.y = kv[1].toInt();
          else if (kv[0] == "WIDTH") r.w = kv[1].toInt();
          else if (kv[0] == "HEIGHT") r.h = kv[1].toInt();
        }
        where = r;
        const auto white = colour_shares(r, {0xffffff});
        return white && (*white)[0] > 0.5;
      },
      waits::kStepMs))
      << "the pop-up never showed its page";
  // Inside it, below its text and beside the palette.
  const Rect probe{where->x + 10, where->y + where->h - 90, 150, 80};

  ASSERT_TRUE(p().invoke("overlay_show", {{"view", "palette"}}).ok);
  ASSERT_TRUE(wait_until([&] { return p().eval("!!document.querySelector('.overlay-root.open [role=dialog] input')", kOverlayPage).value == true; },
                         waits::kStepMs));
  std::vector<double> last;
  std::optional<double> spread;
  // The pop-up's white, dimmed: nothing black, nothing left undimmed.
  const bool dimmed = wait_until(
      [&] {
        last = colour_shares(probe, {0x000000, 0xffffff}).value_or(std::vector<double>{});
        spread = luminance_spread(probe);
        return last.size() == 2 && last[0] < 0.05 && last[1] < 0.05;
      },
      waits::kStepMs, 200);
  EXPECT_TRUE(dimmed) << "where the pop-up lies: black " << (last.empty() ? -1 : last[0]) << ", white "
                      << (last.empty() ? -1 : last[1]) << ", detail " << spread.value_or(-1);
}

}  // namespace
}  // namespace e2e

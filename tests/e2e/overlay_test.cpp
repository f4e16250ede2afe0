// The overlay window in the real program: the palette asked for by key the
// moment the main window shows.

#include "apps_fixture.h"
#include "harness.h"
#include "screen.h"
#include "window_manager.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace e2e {
namespace {

// No compositing manager runs on the display: a translucent window shows black where it is transparent.
bool no_compositor() { return !xdotool({"search", "--onlyvisible", "--name", "xcompmgr|picom|compton"}); }

class OverlayTest : public ProgramTest {};

// The overlay's page loads after the main window has painted: a Ctrl+K before
// it listens must still end with the palette drawn, and the overlay window
// must not cover main before its page has the view. What is typed right after
// the key is the palette's, in order.
TEST_F(OverlayTest, CtrlKTheMomentTheWindowAppearsShowsThePalette) {
  Home home;
  Program p(home);
  ASSERT_TRUE(p.start());
  std::optional<std::string> id;
  ASSERT_TRUE(wait_until([&] { return (id = window_id(p.pid())).has_value(); }, waits::kStartMs, 20)) << p.diagnostics();
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", *id}));
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+k"}));
  ASSERT_TRUE(xdotool({"type", "--clearmodifiers", "corra"}));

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
  Reply typed;
  EXPECT_TRUE(wait_until(
      [&] { return (typed = p.eval("document.querySelector('[role=dialog] input').value", kOverlayPage)).value == "corra"; },
      3000))
      << "the palette's field holds " << (typed.ok ? typed.value.dump() : typed.error);
}

// With no compositing manager on the display (none runs here) a translucent
// window shows black where it is transparent: the palette's backdrop is drawn
// opaque instead, the UI's dimming over a picture of the window as it is then:
// its title bar dimmed, with its detail, nothing black.
TEST_F(OverlayTest, WithoutACompositorTheBackdropIsDimmedNotBlack) {
  Home home;
  Program p(home);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());
  ASSERT_TRUE(no_compositor());
  // The backdrop is a picture of the window as it is when asked, and the window shows the start app's loading
  // screen for a while on a busy machine: asked once it shows the app's page (white), here the engine's page
  // for a host that does not resolve.
  ASSERT_TRUE(wait_until([&] {
    const QByteArray out = p.standard_output();
    return out.contains("] loaded") || out.contains("] failed to load");
  }, waits::kStartMs)) << p.diagnostics();
  std::vector<double> page;
  ASSERT_TRUE(wait_until(
      [&] {
        std::optional<Rect> area = window_of(p.pid());
        page = area ? colour_shares(*area, {0xffffff}).value_or(std::vector<double>{}) : std::vector<double>{};
        return page.size() == 1 && page[0] > 0.3;
      },
      waits::kStepMs, 100))
      << "white " << (page.empty() ? -1 : page[0]);
  std::optional<std::string> id;
  ASSERT_TRUE(wait_until([&] { return (id = window_id(p.pid())).has_value(); }, waits::kStepMs));
  FrameWatch watch;
  watch.follow(*id);
  ASSERT_TRUE(watch.start());
  ASSERT_TRUE(wait_until([&] { return watch.frame_count() > 0; }, waits::kStepMs, 10));
  const FrameWatch::Frame before = watch.frames().back();
  // Asked for once, maybe before the overlay's page listens: the program holds it until then.
  Reply shown = p.invoke("overlay_show", {{"view", "palette"}});
  ASSERT_TRUE(shown.ok) << shown.error;
  const char* drawn = "document.visibilityState === 'visible' && !!document.querySelector('[role=dialog] input')";
  ASSERT_TRUE(wait_until([&] { return p.eval(drawn, kOverlayPage).value == true; }, waits::kStartMs))
      << p.diagnostics();
  FrameWatch::Frame last;
  const bool dimmed = wait_until(
      [&] {
        last = watch.frames().back();
        return last.black < 0.05 && last.top_mean < before.top_mean * 0.85 && last.top_mean > before.top_mean * 0.35 &&
               last.top_spread > before.top_spread * 0.3;
      },
      waits::kStepMs, 100);
  EXPECT_TRUE(dimmed) << "black " << last.black << ", title bar luminance " << last.top_mean << " (before "
                      << before.top_mean << "), its detail " << last.top_spread << " (before " << before.top_spread
                      << ")";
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
// sheet until it has settled, every frame of the window's area is the window
// or the overlay over it: never near-black, never a plain colour with no
// window in it (the overlay mapped before its page drew the window's
// picture). The overlay comes on over the window as it shows just then in the
// theme in force, also when that theme was asked for by the key just before,
// and the palette or the sheet is drawn in it. The window's area is read all
// along, from before the keys on.
struct Opening {
  std::vector<FrameWatch::Frame> frames;
  std::string typed;  // the palette's field before the close
};

class OverlayOpening : public UnderAWindowManager {
 protected:
  // The window's title bar in a theme with nothing over it.
  struct Looks {
    double detail = 0;  // its luminance's spread
    double mean = 0;    // its mean luminance
  };

  void start(const char* theme) {
    ASSERT_TRUE(home.write("settings.json", QByteArray::fromStdString(nlohmann::json{{"theme", theme}}.dump())));
    program = std::make_unique<Program>(home);
    Program& p = *program;
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for_shell());
    ASSERT_TRUE(no_compositor());
    ASSERT_TRUE(p.wait_for_page(kOverlayPage, waits::kStepMs)) << p.diagnostics();
    ASSERT_TRUE(wait_until([&] { return (id = window_id(p.pid())).has_value(); }, waits::kStepMs));
    ASSERT_TRUE(shows_theme(theme));
  }

  // The UI shows that theme, on the screen too, and the window's title bar its detail; what it shows is kept.
  ::testing::AssertionResult shows_theme(const std::string& theme) {
    if (!wait_until([&] { return program->eval("document.documentElement.dataset.theme").value == theme; },
                    waits::kStepMs))
      return ::testing::AssertionFailure() << "the UI never showed " << theme;
    FrameWatch watch;
    watch.follow(*id);
    if (!watch.start()) return ::testing::AssertionFailure() << "the display cannot be watched";
    // Settled: the theme's change of colours has run its course, nothing on the title bar has changed
    // for a while.
    std::optional<FrameWatch::Frame> now;
    const bool settled = wait_until(
        [&] {
          const auto frames = watch.frames();
          if (frames.empty() || frames.back().ms < 500) return false;
          now = frames.back();
          // The title bar's strip: the program's own surfaces (a hosted page fills the rest).
          const bool in_theme = theme == "dark" ? now->top_mean < 60 : now->top_mean > 180;
          if (!in_theme || now->top_spread <= 3) return false;
          for (auto f = frames.rbegin(); f != frames.rend() && f->ms > now->ms - 500; ++f)
            if (std::abs(f->top_spread - now->top_spread) > 0.5 || std::abs(f->top_mean - now->top_mean) > 0.5)
              return false;
          return true;
        },
        waits::kStepMs, 100);
    if (!settled)
      return ::testing::AssertionFailure() << "the window does not show " << theme << ": "
                                           << (now ? "title bar luminance " + std::to_string(now->top_mean) : "");
    looks[theme] = {now->top_spread, now->top_mean};
    return ::testing::AssertionSuccess();
  }

  // Whether the overlay lies on the screen over the main window.
  bool overlay_placed() const {
    const std::optional<Rect> main = window_of(program->pid());
    if (!main) return false;
    int over = 0;
    for (const Rect& r : windows_of(program->pid()))
      over += r.x == main->x && r.y == main->y && r.w == main->w && r.h == main->h;
    return over >= 2;
  }

  // Presses the keys (one sequence) and at once types the text, waits until the view is drawn over the
  // window and some frames after, closes it with Escape.
  ::testing::AssertionResult open(const std::vector<std::string>& keys, const char* view, const std::string& text,
                                  Opening& seen, bool focus_first = true) {
    Program& p = *program;
    FrameWatch watch;
    watch.follow(*id);
    if (!watch.start()) return ::testing::AssertionFailure() << "the display cannot be watched";
    if (!wait_until([&] { return watch.frame_count() > 3; }, waits::kStepMs, 10))
      return ::testing::AssertionFailure() << "no frames";
    std::vector<std::string> press{"key", "--clearmodifiers"};
    press.insert(press.end(), keys.begin(), keys.end());
    if ((focus_first && !xdotool({"windowfocus", "--sync", *id})) || !xdotool(press) ||
        (!text.empty() && !xdotool({"type", "--clearmodifiers", text})))
      return ::testing::AssertionFailure() << "xdotool";
    const bool palette = std::string(view) == "palette";
    const std::string drawn = std::string("document.visibilityState === 'visible' && !!document.querySelector('") +
                              (palette ? "[role=dialog] input" : "[role=dialog]") + "')";
    if (!wait_until([&] { return p.eval(drawn, kOverlayPage).value == true; }, waits::kStepMs))
      return ::testing::AssertionFailure()
             << view << " never drawn: "
             << p.eval("document.visibilityState + ' ' + document.querySelector('.overlay-root')?.className",
                       kOverlayPage)
                    .value.dump()
             << "\n"
             << p.diagnostics();
    if (!wait_until([&] { return overlay_placed(); }, waits::kStepMs, 20))
      return ::testing::AssertionFailure() << view << " never showed over the window";
    // The overlay's animations last a fifth of a second: well past them.
    const std::size_t at = watch.frame_count();
    if (!wait_until([&] { return watch.frame_count() > at + 40; }, waits::kStepMs, 20))
      return ::testing::AssertionFailure() << "the frames stopped";
    pump(600);
    watch.stop();
    seen.frames = watch.frames();
    if (palette) {
      const char* field = "document.querySelector('[role=dialog] input')?.value ?? null";
      Reply value;
      wait_until([&] { return (value = p.eval(field, kOverlayPage)).ok && value.value == text; }, 3000);
      seen.typed = value.ok && value.value.is_string() ? value.value.get<std::string>() : value.value.dump();
    }
    if (!xdotool({"key", "--clearmodifiers", "Escape"}) ||
        !wait_until(
            [&] { return p.eval("document.querySelector('.overlay-root.open') === null", kOverlayPage).value == true; },
            waits::kStepMs))
      return ::testing::AssertionFailure() << "Escape did not close it";
    return ::testing::AssertionSuccess();
  }

  // Frames that are not the window or the overlay over it in that theme: the first one described.
  std::size_t wrong_frames(const Opening& o, const std::string& theme, std::string* first) const {
    const Looks& in = looks.at(theme);
    double least_detail = in.detail;
    for (const auto& [_, l] : looks) least_detail = std::min(least_detail, l.detail);
    const bool dark = theme == "dark";
    // The overlay's dimming over the title bar in that theme.
    auto dimmed = [&](const FrameWatch::Frame& f) { return f.top_mean < in.mean * 0.85 && f.top_mean > in.mean * 0.35; };
    // The overlay's frames: the run of dimmed ones the opening ends with.
    std::size_t over_from = o.frames.size();
    while (over_from > 0 && dimmed(o.frames[over_from - 1])) --over_from;
    std::size_t wrong = 0;
    std::vector<std::pair<std::string, int>> runs;
    for (std::size_t i = 0; i < o.frames.size(); ++i) {
      const auto& f = o.frames[i];
      const bool over = i >= over_from;
      const bool black = f.black > 0.3;
      const bool blank = f.top_spread < least_detail * 0.3;
      const bool other = over && (dark ? f.mid_bright > 0.3 : f.mid_dark > 0.3);
      // What the overlay came on over: the window itself, settled in that theme.
      const bool unsettled = i + 1 == over_from && std::abs(f.top_mean - in.mean) > in.mean * 0.1 + 4;
      const bool never = i + 1 == o.frames.size() && !over;
      const std::string state = std::string(over ? "c" : "u") + (blank ? "b" : "") + (black ? "k" : "") +
                                (other ? "o" : "") + (unsettled ? "s" : "") + (never ? "n" : "");
      if (runs.empty() || runs.back().first != state) runs.emplace_back(state, 0);
      ++runs.back().second;
      if ((black || blank || other || unsettled || never) && !wrong++)
        *first = "frame " + std::to_string(i) + " of " + std::to_string(o.frames.size()) + " at " +
                 std::to_string(int(f.ms)) + " ms: black " + std::to_string(f.black) + ", middle bright " +
                 std::to_string(f.mid_bright) + ", middle dark " + std::to_string(f.mid_dark) +
                 ", title bar luminance " + std::to_string(f.top_mean) + " of " + std::to_string(in.mean) +
                 ", title bar detail " + std::to_string(f.top_spread) + " of " + std::to_string(in.detail);
    }
    if (wrong) {
      *first += "; frames (u: the window, c: covered, b: blank, k: black, o: the other theme, s: the overlay came on "
                "over an unsettled window, n: never covered in the theme) ";
      for (const auto& [state, n] : runs) *first += state + "×" + std::to_string(n) + " ";
    }
    return wrong;
  }

  void expect_window_picture(const Opening& seen, const std::string& theme) const {
    std::string first;
    EXPECT_EQ(wrong_frames(seen, theme, &first), 0u) << first;
  }

  void TearDown() override {
    program.reset();
    UnderAWindowManager::TearDown();
  }

  Home home;
  std::unique_ptr<Program> program;
  std::optional<std::string> id;
  std::map<std::string, Looks> looks;
};

TEST_F(OverlayOpening, ThePaletteAndTheSheetOpenOnTheWindowsPictureInItsTheme) {
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    start(theme);
    if (HasFatalFailure()) return;
    // Twice each: the second opening finds the overlay's page already used.
    for (const auto& [key, view] : std::vector<std::pair<const char*, const char*>>{
             {"ctrl+k", "palette"}, {"ctrl+slash", "shortcuts"}, {"ctrl+k", "palette"}, {"ctrl+slash", "shortcuts"}}) {
      SCOPED_TRACE(view);
      Opening seen;
      // What is typed right after Ctrl+K is the palette's, however long it takes to show.
      const std::string text = std::string(view) == "palette" ? "corra" : "";
      ASSERT_TRUE(open({key}, view, text, seen));
      expect_window_picture(seen, theme);
      EXPECT_EQ(seen.typed, text);
    }
    program.reset();
  }
}

// The theme switched by its key or picked in the title bar's menu, then the
// palette or the sheet opened: right after in one key sequence, or once the
// switch has settled on the screen. The overlay opens over the window in the
// new theme, in it itself, never showing the old one, and what is typed
// right after is the palette's.
enum class Switch { Settled, AtOnce, FromTheMenu };

struct SwitchThenOpen {
  const char* name;
  Switch how;
  const char* key;
  const char* view;
};

TEST_F(OverlayOpening, ThePaletteAndTheSheetOpenedAfterAThemeSwitchAreInTheNewTheme) {
  start("light");
  if (HasFatalFailure()) return;
  // The first switch settles: it shows how the other theme looks.
  const std::vector<SwitchThenOpen> rows{{"settled, palette", Switch::Settled, "ctrl+k", "palette"},
                                         {"at once, palette", Switch::AtOnce, "ctrl+k", "palette"},
                                         {"at once, sheet", Switch::AtOnce, "ctrl+slash", "shortcuts"},
                                         {"settled, sheet", Switch::Settled, "ctrl+slash", "shortcuts"},
                                         {"at once, palette again", Switch::AtOnce, "ctrl+k", "palette"},
                                         {"at once, sheet again", Switch::AtOnce, "ctrl+slash", "shortcuts"},
                                         {"from the title bar's menu, palette", Switch::FromTheMenu, "ctrl+k", "palette"}};
  Program& p = *program;
  std::string theme = "light";
  for (const SwitchThenOpen& row : rows) {
    theme = theme == "light" ? "dark" : "light";
    SCOPED_TRACE(std::string(row.name) + ", to " + theme);
    std::vector<std::string> keys;
    if (row.how == Switch::AtOnce) keys.push_back("ctrl+shift+l");
    if (row.how == Switch::Settled) {
      ASSERT_TRUE(xdotool({"windowfocus", "--sync", *id}));
      ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+l"}));
      ASSERT_TRUE(shows_theme(theme));
    }
    if (row.how == Switch::FromTheMenu) {
      // The menu under the title bar's Appearance button: following the account, a line, Light, Dark.
      ASSERT_TRUE(xdotool({"windowfocus", "--sync", *id}));
      const std::optional<Rect> area = window_of(p.pid());
      ASSERT_TRUE(area);
      const Reply at = p.eval(
          "(() => { const r = document.querySelector('[aria-label=\"Appearance\"]').getBoundingClientRect();"
          " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
      ASSERT_TRUE(at.ok && at.value.is_array()) << at.error;
      const std::size_t shown = windows_of(p.pid()).size();
      ASSERT_TRUE(xdotool({"mousemove", std::to_string(area->x + at.value[0].get<int>()),
                           std::to_string(area->y + at.value[1].get<int>()), "click", "1"}));
      ASSERT_TRUE(wait_until([&] { return windows_of(p.pid()).size() > shown; }, waits::kStepMs, 20)) << "no menu";
      // Out of the way of the menu and the title bar.
      ASSERT_TRUE(xdotool({"mousemove", std::to_string(area->x + 20), std::to_string(area->y + area->h - 20)}));
      keys = {"Down", "Down"};
      if (theme == "dark") keys.push_back("Down");
      keys.push_back("Return");
    }
    keys.push_back(row.key);
    const std::string text = std::string(row.view) == "palette" ? "corra" : "";
    Opening seen;
    ASSERT_TRUE(open(keys, row.view, text, seen, row.how != Switch::FromTheMenu));
    expect_window_picture(seen, theme);
    EXPECT_EQ(seen.typed, text);
    ASSERT_TRUE(shows_theme(theme));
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

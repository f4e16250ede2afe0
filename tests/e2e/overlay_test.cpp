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
class OverlayOverAPopUp : public OnAManagedDisplay<AppsTest> {};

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

// The person's keys while the palette is on its way, under a window manager
// with real X input: a field of the app's page holds the keys they typed there
// before, and the palette's own page is kept busy for a while (a slow machine)
// so the opening is still on its way when they act.
class PaletteKeys : public OnAManagedDisplay<AppsTest> {
 protected:
  // The playground with a field at its corner, the person typing "draft" into it after a real click.
  ::testing::AssertionResult in_the_field() {
    if (page.empty()) {
      page = playground("corra");
      if (!p().wait_for_page(kOverlayPage, waits::kStartMs)) return ::testing::AssertionFailure() << "no overlay page";
    }
    const Reply set = p().eval(
        "(() => { document.getElementById('draft')?.remove(); const f = document.createElement('input'); f.id = 'draft';"
        " f.style = 'position:fixed;left:8px;top:8px;width:240px;height:32px;z-index:10000'; document.body.append(f);"
        " window.__seen = []; const note = e => __seen.push(e.type + ':' + (e.key ?? e.detail ?? '') + '@' + Math.round(performance.now()));"
        " for (const t of ['keydown', 'mousedown', 'focus', 'blur', 'select']) f.addEventListener(t, note, true);"
        " for (const t of ['focus', 'blur']) window.addEventListener(t, e => e.target === window && note(e));"
        " window.__same = true; return true; })()",
        page.c_str());
    if (!set.ok) return ::testing::AssertionFailure() << set.error;
    if (auto r = click_app_area(120, 24); !r) return r;
    if (!wait_until([&] { return field() == "";}, waits::kStepMs) ||
        !wait_until([&] { return p().eval("document.activeElement?.id === 'draft'", page.c_str()).value == true; },
                    waits::kStepMs))
      return ::testing::AssertionFailure() << "the field never took the focus";
    if (!xdotool({"type", "draft"}) || !wait_until([&] { return field() == "draft"; }, waits::kStepMs))
      return ::testing::AssertionFailure() << "the field holds " << field();
    return ::testing::AssertionSuccess();
  }

  // A real click at that offset from the app area's top left corner (negative: from its bottom left); where
  // it went is kept.
  ::testing::AssertionResult click_app_area(int dx, int dy) {
    std::optional<std::pair<int, int>> at;
    wait_until([&] {
      const Reply r = p().eval("(() => { const r = document.querySelector('.viewport').getBoundingClientRect();"
                               " return [Math.round(r.left), Math.round(r.top), Math.round(r.height)]; })()");
      const std::optional<Rect> window = window_of(p().pid());
      if (!r.ok || !r.value.is_array() || !window) return false;
      const int top = window->y + r.value[1].get<int>();
      at = std::make_pair(window->x + r.value[0].get<int>() + dx, dy >= 0 ? top + dy : top + r.value[2].get<int>() + dy);
      return true;
    }, waits::kStepMs);
    if (!at) return ::testing::AssertionFailure() << "no app area";
    clicked_at = *at;
    return click_again();
  }
  ::testing::AssertionResult click_again() {
    if (!xdotool({"mousemove", std::to_string(clicked_at.first), std::to_string(clicked_at.second), "click", "1"}))
      return ::testing::AssertionFailure() << "xdotool failed";
    return ::testing::AssertionSuccess();
  }

  // The palette over the window, its field focused.
  ::testing::AssertionResult palette_shown() {
    const bool shown = wait_until(
        [&] {
          const std::optional<Rect> main = window_of(p().pid());
          int over = 0;
          for (const Rect& r : windows_of(p().pid()))
            over += main && r.x == main->x && r.y == main->y && r.w == main->w && r.h == main->h;
          return over >= 2 && p().eval("document.hasFocus() && document.activeElement?.tagName === 'INPUT'",
                                       kOverlayPage).value == true;
        },
        waits::kStepMs, 50);
    if (!shown) return ::testing::AssertionFailure() << "the palette never came over the window";
    return ::testing::AssertionSuccess();
  }

  // The page's field, or why there is none (a reload took it).
  std::string field() {
    const Reply r = p().eval("document.getElementById('draft')?.value ?? 'no field'", page.c_str());
    return r.ok && r.value.is_string() ? r.value.get<std::string>() : r.error;
  }
  // The palette's field, or "closed" once the overlay is hidden and shows nothing.
  std::string palette_field() {
    const Reply r = p().eval("document.visibilityState === 'hidden' && !document.querySelector('.overlay-root.open') ?"
                             " 'closed' : document.querySelector('[role=dialog] input')?.value ?? 'no field'",
                             kOverlayPage);
    return r.ok && r.value.is_string() ? r.value.get<std::string>() : r.error;
  }

  // The overlay's page (or another) busy with other work for that long, from now.
  ::testing::AssertionResult busy_palette(int ms, const char* which = kOverlayPage) {
    const Reply r = p().eval("(setTimeout(() => { const t = performance.now(); while (performance.now() - t < " +
                                 std::to_string(ms) + "); }, 0), true)",
                             which);
    if (!r.ok) return ::testing::AssertionFailure() << r.error;
    return ::testing::AssertionSuccess();
  }

  std::string page;
  std::pair<int, int> clicked_at;
};

// What the person does while the palette is on its way, and where each key
// ends: they gave the opening up (a click into the page, Escape, Ctrl+K
// again), and the keys typed for the palette go nowhere, the keys after go
// where the focus is; nothing Return does there runs a palette command.
struct GivingUp {
  const char* name;
  int busy_ms;  // the palette's page busy from just before Ctrl+K
  // xdotool commands; "click" clicks into the page's field, "click below" at the app area's lower left,
  // "shown" waits for the palette over the window, "busy" keeps the palette's page busy for 2 s from then
  std::vector<std::vector<std::string>> steps;
  const char* field;  // what the page's field holds after
};

TEST_F(PaletteKeys, GivingTheOpeningUpDropsItsKeysAndTheRestGoWhereTheFocusIs) {
  const std::vector<GivingUp> rows{
      {"a click into the page", 4000, {{"type", "ab"}, {"click"}, {"type", " refresh"}, {"key", "Return"}},
       "draft refresh"},
      {"Escape", 4000, {{"type", "ab"}, {"key", "Escape"}, {"type", "cd"}}, "draftcd"},
      {"Ctrl+K again", 4000, {{"type", "ab"}, {"key", "ctrl+k"}, {"type", "cd"}}, "draftcd"},
      // Closed by a click beside it once it shows, the palette gives the keyboard back to the page, as Escape does.
      {"a click beside the shown palette", 0, {{"shown"}, {"click below"}, {"type", "cd"}}, "draftcd"},
      {"Escape in the shown palette", 0, {{"shown"}, {"key", "Escape"}, {"type", "cd"}}, "draftcd"},
      // Its page busy as Escape comes: the keys after it are not typed into the closing palette.
      {"Escape in the shown palette while its page is busy", 0, {{"shown"}, {"busy"}, {"key", "Escape"}, {"type", "cd"}},
       "draftcd"},
  };
  for (const GivingUp& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(in_the_field());
    const std::pair<int, int> field_at = clicked_at;
    if (row.busy_ms) {
      ASSERT_TRUE(busy_palette(row.busy_ms));
    }
    ASSERT_TRUE(xdotool({"key", "ctrl+k"}));
    for (const auto& step : row.steps) {
      if (step[0] == "click") {
        // Further along the field than the click that put the focus there: at the same spot this soon the
        // two make a double click, which selects the word typed.
        clicked_at = {field_at.first + 60, field_at.second};
        ASSERT_TRUE(click_again());
      } else if (step[0] == "click below") {
        ASSERT_TRUE(click_app_area(20, -20));
      } else if (step[0] == "shown") {
        ASSERT_TRUE(palette_shown());
      } else if (step[0] == "busy") {
        ASSERT_TRUE(busy_palette(2000));
      } else {
        ASSERT_TRUE(xdotool(step));
      }
    }
    EXPECT_TRUE(wait_until([&] { return field() == row.field; }, waits::kStepMs))
        << "the field holds " << field() << "; it saw " << p().eval("window.__seen", page.c_str()).value;
    // Once the palette's page is free again it has shown the opening and its close: nothing of it is left, and
    // the page was not reloaded under the person.
    EXPECT_TRUE(wait_until([&] { return palette_field() == "closed"; }, waits::kStepMs)) << palette_field();
    EXPECT_EQ(field(), row.field);
    EXPECT_EQ(p().eval("window.__same === true", page.c_str()).value, true) << "the page was reloaded";
  }
}

// Keys typed for an opening that takes long, a busy palette page or one that
// never listens: they reach the palette's field once it has the focus,
// however long that takes, and never the page, neither as they are typed
// nor late, when a palette that never showed lets them go.
TEST_F(PaletteKeys, KeysTypedForALongOpeningReachThePaletteOrNothing) {
  ASSERT_TRUE(in_the_field());
  // Busy past the time a palette that never shows is given.
  ASSERT_TRUE(busy_palette(11500));
  ASSERT_TRUE(xdotool({"key", "ctrl+k"}));
  ASSERT_TRUE(xdotool({"type", "corra"}));
  EXPECT_TRUE(wait_until([&] { return palette_field() == "corra"; }, waits::kStepMs)) << palette_field();
  EXPECT_EQ(field(), "draft");
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  ASSERT_TRUE(wait_until([&] { return palette_field() == "closed"; }, waits::kStepMs)) << palette_field();

  // A palette page that is gone never listens: nothing shows for the keys.
  ASSERT_TRUE(in_the_field());
  ASSERT_TRUE(p().eval("(setTimeout(() => location.replace('about:blank'), 0), true)", kOverlayPage).ok);
  ASSERT_TRUE(wait_until([&] { return !p().wait_for_page(kOverlayPage, 0); }, waits::kStepMs));
  ASSERT_TRUE(xdotool({"key", "ctrl+k"}));
  ASSERT_TRUE(xdotool({"type", "ab"}));
  // Typed on until a key reaches the page: the palette's keys have been let go by then.
  std::string now;
  EXPECT_TRUE(wait_until(
      [&] {
        xdotool({"type", "x"});
        return (now = field()).find('x') != std::string::npos;
      },
      waits::kStepMs, 500));
  EXPECT_EQ(now.substr(0, 6), "draftx") << now;
}

// The palette takes keys while it is still on its way (the window's page is
// slow to show the theme in force), and the window manager hands the main
// window the focus once more meanwhile, as one does when it still carries out
// the focus an earlier close gave back: what the person types then reaching
// the main window is the palette's all the same.
TEST_F(PaletteKeys, KeysReachingTheWindowWhileThePaletteIsOnItsWayAreMovedToIt) {
  ASSERT_TRUE(in_the_field());
  const std::optional<std::string> main = window_id(p().pid());
  ASSERT_TRUE(main);
  ASSERT_TRUE(busy_palette(5000, kShellPage));
  ASSERT_TRUE(xdotool({"key", "ctrl+k"}));
  ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState === 'visible' && document.activeElement?.tagName"
                                              " === 'INPUT'", kOverlayPage).value == true; },
                         waits::kStepMs, 50));
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", *main}));
  ASSERT_TRUE(xdotool({"type", "corra"}));
  EXPECT_TRUE(wait_until([&] { return palette_field() == "corra"; }, waits::kStepMs)) << palette_field();
  EXPECT_EQ(field(), "draft");
}

}  // namespace
}  // namespace e2e

// What a start shows from the window's first map on, on the rendering path the
// program picks: already the stored theme (never white or the light chrome
// in the dark, nor black in the light), at the saved place and state, mapped
// once. Under a window manager, which grants the maximised state. The
// hosted app's page is held back, so every frame is the program's own.

#include "harness.h"
#include "provider.h"
#include "screen.h"
#include "window_manager.h"

#include <iostream>

namespace e2e {
namespace {

struct Case {
  const char* name;
  const char* theme;
  bool maximised;
};

// The theme and the main window's saved place a start finds.
bool write_start(Home& home, const char* theme, bool maximised) {
  const nlohmann::json saved = {{"width", 1000}, {"height", 700}, {"x", 100},          {"y", 80},
                                {"visible", true}, {"decorated", false}, {"fullscreen", false},
                                {"maximized", maximised}, {"flags", 63}};
  return home.write("settings.json", QByteArray::fromStdString(nlohmann::json{{"theme", theme}}.dump())) &&
         home.write(".window-state.json", QByteArray::fromStdString(nlohmann::json{{"main", saved}}.dump()));
}

class FirstFrame : public UnderAWindowManager {
 protected:
  void starts(const Case& c) {
    SCOPED_TRACE(c.name);
    Home home;
    ASSERT_TRUE(write_start(home, c.theme, c.maximised));

    // The app's page is held back: what is seen is the program's own, not a hosted page.
    Provider provider(home);
    ASSERT_TRUE(provider.start());
    ASSERT_TRUE(provider.set_state({{"hold_apps", true}}));
    FrameWatch watch;
    ASSERT_TRUE(watch.start());
    Program p(home);
    provider.attach(p);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for_shell());
    // The UI has drawn in its theme, and the window manager has placed the window.
    ASSERT_TRUE(wait_until(
        [&] {
          const Reply r = p.eval("document.documentElement.dataset.theme + ':' + !!document.querySelector('.titlebar')");
          return r.ok && r.value == std::string(c.theme) + ":true";
        },
        waits::kStepMs))
        << p.diagnostics();
    ASSERT_TRUE(wm_state_becomes(p, c.maximised ? maximised : neither_maximised_nor_full_screen));
    // And it has held for a while after.
    const std::size_t drawn = watch.frame_count();
    ASSERT_TRUE(wait_until([&] { return watch.frame_count() > drawn + 30; }, waits::kStepMs, 20)) << p.diagnostics();
    watch.stop();

    const std::optional<Rect> now = window_of(p.pid());
    ASSERT_TRUE(now);
    const auto mappings = watch.mappings();
    ASSERT_FALSE(mappings.empty());
    EXPECT_EQ(mappings.size(), 1u) << "the window was mapped more than once";
    const Rect first = mappings.front().where;
    EXPECT_TRUE(first.x == now->x && first.y == now->y && first.w == now->w && first.h == now->h)
        << "mapped at " << first.w << "x" << first.h << "+" << first.x << "+" << first.y << ", then "
        << now->w << "x" << now->h << "+" << now->x << "+" << now->y;
    if (c.maximised) EXPECT_EQ(now->w, 1920);
    else EXPECT_EQ(now->w, 1000);

    const bool dark = std::string(c.theme) == "dark";
    const auto frames = watch.frames();
    ASSERT_GT(frames.size(), 30u);
    std::size_t wrong = 0;
    std::string seen;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      // The other theme's surfaces, or nothing drawn (black).
      const bool off = dark ? f.bright > 0.25 : (f.dark > 0.25 || f.black > 0.05);
      if (off && !wrong++)
        seen = "frame " + std::to_string(i) + " of " + std::to_string(frames.size()) + " (" + std::to_string(f.where.w) +
               "x" + std::to_string(f.where.h) + "+" + std::to_string(f.where.x) + "+" + std::to_string(f.where.y) +
               "): bright " + std::to_string(f.bright) + ", dark " + std::to_string(f.dark) + ", black " +
               std::to_string(f.black);
    }
    EXPECT_EQ(wrong, 0u) << "frames not in the " << c.theme << " theme; the first: " << seen;
    // The last frames are the theme's own.
    EXPECT_GT(dark ? frames.back().dark : frames.back().bright, 0.5);

    // The window was told its theme once: no pass through the other.
    const QString out = QString::fromUtf8(p.standard_output());
    EXPECT_EQ(out.count("theme -> "), 1) << p.diagnostics();
    EXPECT_TRUE(out.contains(QStringLiteral("theme -> %1 (from the shell)").arg(c.theme))) << p.diagnostics();
  }
};

TEST_F(FirstFrame, ADarkStartIsDarkFromTheFirstMap) { starts({"dark, plain", "dark", false}); }
TEST_F(FirstFrame, ADarkStartSavedMaximisedMapsMaximisedAndDark) { starts({"dark, maximised", "dark", true}); }
TEST_F(FirstFrame, ALightStartIsLightFromTheFirstMap) { starts({"light, plain", "light", false}); }
TEST_F(FirstFrame, ALightStartSavedMaximisedMapsMaximisedAndLight) { starts({"light, maximised", "light", true}); }


// A window that grows (maximised by a double click on its title bar, as a
// person does), without a compositor: its new area is black until the web
// views have drawn at the new size; the theme's background the window and the
// pages are given does not show there. Measured, not held to:
// how long frames of the window's area show black, from the click until the
// window has settled maximised, which it must show without black.
class GrowingWindow : public UnderAWindowManager {};

TEST_F(GrowingWindow, AMaximisedWindowSettlesWithoutBlack) {
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    Home home;
    ASSERT_TRUE(write_start(home, theme, false));
    Program p(home);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for_shell());
    ASSERT_TRUE(wm_state_becomes(p, neither_maximised_nor_full_screen));
    std::optional<std::string> id;
    ASSERT_TRUE(wait_until([&] { return (id = window_id(p.pid())).has_value(); }, waits::kStepMs));
    // The empty part of the title bar, on the screen.
    std::optional<std::pair<int, int>> bar;
    ASSERT_TRUE(wait_until(
        [&] {
          const Reply r = p.eval(
              "(() => { const e = document.querySelector('.tb-flex'); if (!e) return null;"
              " const r = e.getBoundingClientRect(); return r.width > 20 && r.height > 4 && document.documentElement.dataset.theme === '" +
              std::string(theme) + "' ? [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] : null; })()");
          std::optional<Rect> window = window_of(p.pid());
          if (!r.ok || !r.value.is_array() || !window) return false;
          bar = std::make_pair(window->x + r.value[0].get<int>(), window->y + r.value[1].get<int>());
          return true;
        },
        waits::kStepMs));

    FrameWatch watch;
    watch.follow(*id);
    ASSERT_TRUE(watch.start());
    ASSERT_TRUE(wait_until([&] { return watch.frame_count() > 5; }, waits::kStepMs, 10));
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(bar->first), std::to_string(bar->second)}));
    ASSERT_TRUE(xdotool({"click", "--repeat", "2", "--delay", "80", "1"}));
    ASSERT_TRUE(wm_state_becomes(p, maximised));
    const std::size_t grown = watch.frame_count();
    ASSERT_TRUE(wait_until([&] { return watch.frame_count() > grown + 40; }, waits::kStepMs, 20));
    pump(500);
    watch.stop();

    const auto frames = watch.frames();
    ASSERT_FALSE(frames.empty());
    double black_ms = 0, worst = 0;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      worst = std::max(worst, frames[i].black);
      if (frames[i].black > 0.05) black_ms += frames[i + 1].ms - frames[i].ms;
    }
    std::cout << theme << ": black in the grown window for " << black_ms << " ms (at most " << worst * 100
              << " % of it)\n";
    EXPECT_LT(frames.back().black, 0.05);
    EXPECT_GE(frames.back().where.w, 1900);
  }
}

}  // namespace
}  // namespace e2e

// Switching apps on the rendering path the program picks: the screen goes
// from one app's picture to the other's present one, never through a blank
// view (white, or the theme's background) nor the old picture of an app that
// changed while hidden, in either theme. Each fake app paints a colour of its
// own; a thread reads the X display's pixels in the window as fast as it can
// while the program switches.

#include "apps_fixture.h"
#include "screen.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace e2e {
namespace {

const std::map<std::string, uint32_t> kColours = {
    {"alvik", 0xd02020}, {"belvi", 0x20b040}, {"corra", 0x2040d0}, {"dessa", 0xd0b020}};
// The colour each app turns to while hidden, as an app pushed a new theme does.
const std::map<std::string, uint32_t> kRecoloured = {
    {"alvik", 0x701010}, {"belvi", 0x106020}, {"corra", 0x102070}, {"dessa", 0x706010}};

// Reads the shares of those colours in the area as fast as it can, one
// sample after the other, until stopped.
class Sampler {
 public:
  Sampler(Rect area, std::vector<uint32_t> colours) : area_(area), colours_(std::move(colours)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::optional<std::vector<double>> s = colour_shares(area_, colours_);
        if (!s) continue;
        std::lock_guard lock(mutex_);
        samples_.push_back(*s);
      }
    });
  }
  ~Sampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::vector<double>> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  Rect area_;
  std::vector<uint32_t> colours_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::vector<double>> samples_;
  std::thread thread_;
};

std::string hex(uint32_t colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", colour);
  return text;
}

class AppSwitch : public AppsTest {
 protected:
  // The window's lower right quarter, up to its edges: inside the app's area
  // whatever the UI's bars, and where a picture of a smaller size leaves a gap.
  std::optional<Rect> lower_right() {
    std::optional<Rect> w = window_of(p().pid());
    if (!w) return std::nullopt;
    return Rect{w->x + w->w / 2, w->y + w->h / 2, w->w / 2 - 2, w->h / 2 - 2};
  }

  // Waits until the app's present colour fills that area.
  ::testing::AssertionResult shows(const std::string& key) {
    std::vector<double> last;
    if (wait_until(
            [&] {
              std::optional<Rect> area = lower_right();
              if (!area) return false;
              last = colour_shares(*area, {colour.at(key)}).value_or(std::vector<double>{0});
              return last[0] > 0.95;
            },
            30000, 100))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << key << " never filled the window (" << (last.empty() ? 0 : last[0])
                                         << ")\n" << p().diagnostics();
  }

  // Recolours the hidden app `to`, then switches to it while the sampler reads
  // the screen: every frame seen is the one app's picture or the other's
  // present one; never a blank view, nor the picture `to` had before it was hidden.
  void switch_to(const std::string& from, const std::string& to) {
    SCOPED_TRACE(from + " -> " + to);
    const uint32_t was = colour.at(to);
    const uint32_t now = was == kColours.at(to) ? kRecoloured.at(to) : kColours.at(to);
    const Reply r = in_page(Provider::url(to, ""), "(document.documentElement.style.background = '" + hex(now) + "', true)");
    ASSERT_TRUE(r.ok) << r.error;
    colour[to] = now;
    std::optional<Rect> area = lower_right();
    ASSERT_TRUE(area);
    Sampler sampler(*area, {colour.at(from), now, was, background});
    ASSERT_TRUE(open(to).ok);
    // Until the new app's picture has held for a while.
    ASSERT_TRUE(wait_until(
        [&] {
          const auto s = sampler.samples();
          return s.size() > 20 && std::all_of(s.end() - 20, s.end(), [](const auto& x) { return x[1] > 0.95; });
        },
        30000, 20))
        << p().diagnostics();
    sampler.stop();
    const auto samples = sampler.samples();
    std::size_t neither = 0;
    std::string first;
    for (const auto& s : samples)
      if (s[0] + s[1] < 0.95 && !neither++)
        first = "from/to/to before/theme background " + nlohmann::json(s).dump();
    EXPECT_EQ(neither, 0u) << "of " << samples.size() << " samples; the first: " << first;
  }

  std::map<std::string, uint32_t> colour = kColours;  // each app's present colour
  uint32_t background = 0xffffff;                      // the theme's

  void switches() {
    ASSERT_TRUE(wait_signed_in());
    for (const char* key : {"belvi", "corra", "dessa"}) open_loaded(key);
    // Like a large app, each works a while whenever it is shown before it draws.
    for (const char* key : kApps) {
      const Reply r = in_page(Provider::url(key, ""), R"((document.addEventListener('visibilitychange', () => {
        if (document.visibilityState !== 'visible') return;
        const until = performance.now() + 200;
        while (performance.now() < until) {}
      }), true))");
      ASSERT_TRUE(r.ok) << key << ": " << r.error;
    }
    ASSERT_TRUE(open("alvik").ok);
    ASSERT_TRUE(shows("alvik"));
    const std::vector<std::string> order = {"alvik", "belvi", "corra", "dessa", "alvik", "corra", "belvi", "dessa", "alvik"};
    for (std::size_t i = 1; i < order.size(); ++i) switch_to(order[i - 1], order[i]);
    // A new size: every hidden app must draw itself anew at it before it can be shown.
    std::optional<std::string> id = window_id(p().pid());
    ASSERT_TRUE(id);
    ASSERT_TRUE(xdotool({"windowmove", *id, "40", "40"}));
    ASSERT_TRUE(xdotool({"windowsize", *id, "1700", "1000"}));
    ASSERT_TRUE(wait_until([&] { auto r = window_of(p().pid()); return r && r->w == 1700 && r->h == 1000; }, 10000));
    ASSERT_TRUE(shows("alvik"));
    for (std::size_t i = 1; i < order.size(); ++i) switch_to(order[i - 1], order[i]);
  }
};

TEST_F(AppSwitch, EverySwitchGoesFromOneAppsPictureToTheOthersInTheLightTheme) {
  ASSERT_TRUE(p().invoke("set_window_theme", {{"theme", "light"}, {"user", false}}).ok);
  switches();
}

TEST_F(AppSwitch, EverySwitchGoesFromOneAppsPictureToTheOthersInTheDarkTheme) {
  ASSERT_TRUE(p().invoke("set_window_theme", {{"theme", "dark"}, {"user", true}}).ok);
  background = 0x1b1b1f;
  switches();
}

// What an app view shows where its page has drawn nothing (as a view shown
// before its page has a picture does) is the theme's background, also after
// the theme changes: never the engine's white in the dark theme.
TEST_F(AppSwitch, WhereAnAppHasDrawnNothingTheThemesBackgroundShows) {
  ASSERT_TRUE(wait_signed_in());
  // A page of Alvik's that paints no background of its own.
  const std::string blank = Provider::url("alvik", "/t/popup");
  ASSERT_TRUE(open("alvik", "/t/popup").ok);
  ASSERT_TRUE(wait_for_event("qel://loaded", [&](const nlohmann::json& v) { return v.value("url", "") == blank; }))
      << events().dump() << "\n" << p().diagnostics();
  for (const auto& [theme, shade] : std::vector<std::pair<std::string, uint32_t>>{
           {"dark", 0x1b1b1f}, {"light", 0xffffff}, {"dark", 0x1b1b1f}}) {
    SCOPED_TRACE(theme);
    ASSERT_TRUE(p().invoke("set_window_theme", {{"theme", theme}, {"user", true}}).ok);
    std::vector<double> last;
    EXPECT_TRUE(wait_until(
        [&] {
          std::optional<Rect> area = lower_right();
          last = area ? colour_shares(*area, {shade}).value_or(std::vector<double>{0}) : std::vector<double>{0};
          return last[0] > 0.95;
        },
        20000))
        << "share of the theme's background: " << last[0];
  }
}

}  // namespace
}  // namespace e2e

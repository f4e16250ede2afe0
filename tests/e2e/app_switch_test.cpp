// Switching apps on the rendering path the program picks: the screen goes
// from one app's picture to the other's, never through a white frame in the
// dark theme or a frame of anything else. Where the engine has no picture of
// the new app yet (a busy machine), the theme's background shows. Each fake
// app paints a colour of its own; a thread reads the X display's pixels in
// the window as fast as it can while the program switches.

#include "apps_fixture.h"
#include "screen.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace e2e {
namespace {

const std::map<std::string, uint32_t> kColours = {
    {"alvik", 0xd02020}, {"belvi", 0x20b040}, {"corra", 0x2040d0}, {"dessa", 0xd0b020}};

// Each sample: the shares of the four apps' colours, in kApps order, then the theme's background.
class Sampler {
 public:
  Sampler(Rect area, uint32_t background) : area_(area) {
    for (const char* key : kApps) colours_.push_back(kColours.at(key));
    colours_.push_back(background);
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

std::size_t index_of(const std::string& key) {
  for (std::size_t i = 0; i < std::size(kApps); ++i)
    if (kApps[i] == key) return i;
  return 0;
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

  static bool showing(const std::vector<double>& s, const std::string& key) { return s[index_of(key)] > 0.95; }

  // Waits until the app's colour fills the middle of the window.
  ::testing::AssertionResult shows(const std::string& key) {
    std::vector<double> last;
    if (wait_until(
            [&] {
              std::optional<Rect> area = lower_right();
              if (!area) return false;
              last = colour_shares(*area, {kColours.at(key)}).value_or(std::vector<double>{0});
              return last[0] > 0.95;
            },
            30000, 100))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << key << " never filled the window (" << (last.empty() ? 0 : last[0])
                                         << ")\n" << p().diagnostics();
  }

  // Switches from the app shown to `to` while the sampler reads the screen;
  // every frame seen is the one app's picture or the other's.
  void switch_to(const std::string& from, const std::string& to) {
    SCOPED_TRACE(from + " -> " + to);
    std::optional<Rect> area = lower_right();
    ASSERT_TRUE(area);
    Sampler sampler(*area, background);
    ASSERT_TRUE(open(to).ok);
    // Until the new app's picture has held for a while.
    ASSERT_TRUE(wait_until(
        [&] {
          const auto s = sampler.samples();
          return s.size() > 20 && std::all_of(s.end() - 20, s.end(), [&](const auto& x) { return showing(x, to); });
        },
        30000, 20))
        << p().diagnostics();
    sampler.stop();
    const auto samples = sampler.samples();
    std::size_t neither = 0;
    std::string first;
    for (const auto& s : samples) {
      const double seen = s[index_of(from)] + s[index_of(to)] + s.back();
      if (seen < 0.95) {
        if (!neither++) first = "alvik/belvi/corra/dessa/background " + nlohmann::json(s).dump();
      }
    }
    EXPECT_EQ(neither, 0u) << "of " << samples.size() << " samples; the first: " << first;
  }

  uint32_t background = 0xffffff;  // the theme's

  void switches() {
    ASSERT_TRUE(wait_signed_in());
    for (const char* key : {"belvi", "corra", "dessa"}) open_loaded(key);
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
  for (const auto& [theme, colour] : std::vector<std::pair<std::string, uint32_t>>{
           {"dark", 0x1b1b1f}, {"light", 0xffffff}, {"dark", 0x1b1b1f}}) {
    SCOPED_TRACE(theme);
    ASSERT_TRUE(p().invoke("set_window_theme", {{"theme", theme}, {"user", true}}).ok);
    std::vector<double> last;
    EXPECT_TRUE(wait_until(
        [&] {
          std::optional<Rect> area = lower_right();
          last = area ? colour_shares(*area, {colour}).value_or(std::vector<double>{0}) : std::vector<double>{0};
          return last[0] > 0.95;
        },
        20000))
        << "share of the theme's background: " << last[0];
  }
}

}  // namespace
}  // namespace e2e

// What the screen shows of the hosted apps, on the rendering path the program
// picks by itself: after every switch the shown app's own page is on screen.
// Each fake app paints a colour of its own; the test reads the X display's
// pixels inside the main window.

#include "apps_fixture.h"
#include "screen.h"

namespace e2e {
namespace {

const std::map<std::string, uint32_t> kColours = {
    {"alvik", 0xd02020}, {"belvi", 0x20b040}, {"corra", 0x2040d0}, {"dessa", 0xd0b020}};

class Rendering : public AppsTest {
 protected:
  // The share of the main window each app's colour covers, in kApps order.
  std::vector<double> shares() {
    std::optional<Rect> main = window_of(p().pid());
    if (!main) return {};
    std::vector<uint32_t> colours;
    for (const char* key : kApps) colours.push_back(kColours.at(key));
    return colour_shares(*main, colours).value_or(std::vector<double>{});
  }

  // The app's colour fills most of the window and no other app's shows.
  ::testing::AssertionResult shows(const std::string& key) {
    std::vector<double> last;
    const bool ok = wait_until(
        [&] {
          last = shares();
          if (last.size() != std::size(kApps)) return false;
          for (std::size_t i = 0; i < last.size(); ++i)
            if (kApps[i] == key ? last[i] < 0.5 : last[i] > 0.01) return false;
          return true;
        },
        15000, 200);
    if (ok) return ::testing::AssertionSuccess();
    std::string text;
    for (std::size_t i = 0; i < last.size(); ++i) text += std::string(kApps[i]) + "=" + std::to_string(last[i]) + " ";
    return ::testing::AssertionFailure() << key << " is not what the window shows; shares of the window: " << text
                                         << "\n" << p().diagnostics();
  }
};

TEST_F(Rendering, EverySwitchShowsTheAppsOwnPageAlsoAfterAResize) {
  ASSERT_TRUE(shows("alvik"));
  // Belvi right away: its view is made on demand.
  for (const char* key : {"belvi", "corra", "dessa"}) {
    open_loaded(key);
    EXPECT_TRUE(shows(key));
  }
  for (const char* key : {"alvik", "corra"}) {
    ASSERT_TRUE(open(key).ok);
    EXPECT_TRUE(shows(key));
  }
  // The palette's window over main, shown and hidden, changes none of that.
  // Asked for once: the program holds a request its overlay page is not ready for.
  Reply shown = p().invoke("overlay_show", {{"view", "palette"}});
  ASSERT_TRUE(shown.ok) << shown.error;
  const char* palette = "document.visibilityState === 'visible' && !!document.querySelector('[role=dialog] input')";
  ASSERT_TRUE(wait_until([&] { return p().eval(palette, kOverlayPage).value == true; }, waits::kStartMs))
      << p().diagnostics();
  ASSERT_TRUE(p().invoke("overlay_hide", nlohmann::json::object()).ok);
  ASSERT_TRUE(open("alvik").ok);
  EXPECT_TRUE(shows("alvik"));
  ASSERT_TRUE(open("corra").ok);
  EXPECT_TRUE(shows("corra"));

  std::optional<std::string> id = window_id(p().pid());
  ASSERT_TRUE(id);
  ASSERT_TRUE(xdotool({"windowsize", *id, "1000", "640"}));
  ASSERT_TRUE(wait_until([&] { auto r = window_of(p().pid()); return r && r->w == 1000 && r->h == 640; }, 10000));
  EXPECT_TRUE(shows("corra"));
  for (const char* key : {"dessa", "belvi"}) {
    ASSERT_TRUE(open(key).ok);
    EXPECT_TRUE(shows(key));
  }
}

// The window's title is exactly the one the program gives it, nothing appended.
TEST_F(Rendering, TheWindowTitleIsTheAppsAndThePagesAlone) {
  open_loaded("belvi");
  std::string title;
  EXPECT_TRUE(wait_until(
      [&] {
        std::optional<std::string> id = window_id(p().pid());
        return id && xdotool({"getwindowname", *id}, &title) && title == "Belvi \u2014 Dashboard\n";
      },
      15000))
      << title;
}

}  // namespace
}  // namespace e2e

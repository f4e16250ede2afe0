// The main window closed while a pop-up keeps the program running: a later
// start brings a main window to the person again.

#include "apps_fixture.h"
#include "screen.h"

namespace e2e {
namespace {

using nlohmann::json;

class MainWindowAgain : public AppsTest {
 protected:
  void SetUp() override {
    // Closing the window ends the program, unless a pop-up is still open.
    ASSERT_TRUE(home.write("settings.json", R"({"keepRunning": false})"));
    AppsTest::SetUp();
  }

  size_t signins() { return static_cast<size_t>(p().standard_output().count("Alvik signed in (")); }

  size_t count(const std::string& url) {
    size_t n = 0;
    for (const std::string& u : p().pages()) n += u == url;
    return n;
  }

  // The program's shown top-level windows.
  size_t shown_windows() {
    std::string ids;
    if (!xdotool({"search", "--onlyvisible", "--pid", std::to_string(p().pid())}, &ids)) return 0;
    return static_cast<size_t>(QString::fromStdString(ids).split('\n', Qt::SkipEmptyParts).size());
  }
};

TEST_F(MainWindowAgain, ASecondStartBuildsTheClosedMainWindowAgain) {
  ASSERT_TRUE(wait_signed_in());
  ASSERT_EQ(signins(), 1u);
  const std::string page = playground("belvi");
  const std::string popup = Provider::url("belvi", "/t/popup");
  ASSERT_TRUE(click(page, "popup-same").ok);
  ASSERT_TRUE(wait_until([&] { return count(popup) == 1; }, 15000)) << json(p().pages()).dump();
  ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", popup.c_str()).value == "visible"; }, 15000));
  ASSERT_TRUE(wait_until([&] { return shown_windows() == 2; }, 15000)) << shown_windows();

  // The close goes ahead; the pop-up keeps the program running without its main window.
  ASSERT_TRUE(p().request_close().ok);
  ASSERT_TRUE(wait_until([&] { return count(kShellPage) == 0; }, 20000)) << json(p().pages()).dump();
  ASSERT_TRUE(wait_until([&] { return shown_windows() == 1; }, 15000)) << shown_windows();
  ASSERT_TRUE(p().running());
  EXPECT_EQ(count(popup), 1u);

  Program second(home);
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.wait_for_exit(30000), 0) << second.diagnostics();

  // A main window with the UI in it is shown, beside the pop-up still open.
  ASSERT_TRUE(p().wait_for_shell()) << json(p().pages()).dump() << "\n" << p().diagnostics();
  EXPECT_TRUE(p().wait_for_visibility("visible", 20000));
  EXPECT_TRUE(wait_until([&] { return shown_windows() == 2; }, 15000)) << shown_windows();
  EXPECT_EQ(count(popup), 1u);
  std::optional<Rect> main = window_of(p().pid());
  ASSERT_TRUE(main);
  EXPECT_GE(main->w, 900);
  EXPECT_GE(main->h, 580);

  // The apps' sign-in is followed as at a start: Alvik is opened again and found signed in.
  EXPECT_TRUE(wait_until([&] { return signins() == 2; }, 30000)) << p().diagnostics();

  // The UI is whole again: it opens an app into the new window.
  Reply r = p().invoke("open_app", {{"key", "corra"}});
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(wait_until(
      [&] {
        for (const std::string& u : p().pages())
          if (u.rfind(Provider::url("corra", ""), 0) == 0) return true;
        return false;
      },
      30000))
      << json(p().pages()).dump();

  // Closing both windows still ends the program.
  ASSERT_TRUE(p().request_close().ok);
  ASSERT_TRUE(wait_until([&] { return count(kShellPage) == 0; }, 20000));
  Reply closed = p().eval("window.close(), true", popup.c_str());
  EXPECT_TRUE(closed.ok) << closed.error;
  EXPECT_EQ(p().wait_for_exit(30000), 0) << p().diagnostics();
}

}  // namespace
}  // namespace e2e

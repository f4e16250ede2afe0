// Closing the main window, and a second start of the program.

#include "harness.h"
#include "screen.h"

#include <QDir>
#include <QFile>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

class MainWindowTest : public ProgramTest {};

TEST_F(MainWindowTest, SecondStartEndsAndShowsTheHiddenWindow) {
  Home home;
  Program first(home);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.wait_for_shell());
  ASSERT_TRUE(first.request_close().ok);
  ASSERT_TRUE(first.wait_for_visibility("hidden"));

  Program second(home);
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.wait_for_exit(15000), 0) << second.diagnostics();

  EXPECT_TRUE(first.wait_for_visibility("visible"));
  EXPECT_TRUE(first.running());
}

// Without a runtime folder the guard goes to the user's own data folder: a
// folder another user made first in the shared temp folder switches it off no more.
TEST_F(MainWindowTest, SecondStartIsHandedOverWithoutARuntimeFolder) {
  if (::getuid() != 0) GTEST_SKIP() << "making a folder as another user needs root";
  Home home;
  const QString tmp = QDir(home.root()).filePath("tmp");
  const QString squatted = QDir(tmp).filePath(QStringLiteral("%1-%2").arg(kAppId).arg(::getuid()));
  ASSERT_TRUE(QDir().mkpath(squatted));
  ASSERT_EQ(::chmod(QFile::encodeName(tmp).constData(), 01777), 0);
  ASSERT_EQ(::chown(QFile::encodeName(squatted).constData(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(squatted).constData(), 0777), 0);
  const auto unguarded_env = [&](Program& p) {
    p.set_env("XDG_RUNTIME_DIR", "");
    p.set_env("TMPDIR", tmp);
  };
  Program first(home);
  unguarded_env(first);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.wait_for_shell());

  Program second(home);
  unguarded_env(second);
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.wait_for_exit(15000), 0) << second.diagnostics();
  EXPECT_TRUE(first.running());
}

// Two starts on one data folder are one instance whatever their environments:
// a start from a shell without the desktop's runtime folder, a runtime folder
// that cannot be written, a data folder too deep for a socket path.
TEST_F(MainWindowTest, StartsOnOneDataFolderMeetWhateverTheirEnvironment) {
  struct Case {
    const char* what;
    // Sets a start up; `first`: the first of the two.
    std::function<void(const Home&, Program&, bool first)> prepare;
  } cases[] = {
      {"a desktop start, then one without a runtime folder",
       [](const Home&, Program& p, bool first) {
         if (!first) p.set_env("XDG_RUNTIME_DIR", "");
       }},
      {"a start without a runtime folder, then a desktop one",
       [](const Home&, Program& p, bool first) {
         if (first) p.set_env("XDG_RUNTIME_DIR", "");
       }},
      {"a runtime folder that cannot be written",
       [](const Home& home, Program& p, bool) {
         const QString run = QDir(home.root()).filePath("run");
         ::chmod(QFile::encodeName(run).constData(), 0500);
         // Root writes where the mode says no: without that power it is held to it.
         if (::getuid() != 0) return;
         const QString wrapper = QDir(home.root()).filePath("bin/qel-no-override");
         QFile f(wrapper);
         if (f.open(QIODevice::WriteOnly))
           f.write("#!/bin/sh\nexec setpriv --bounding-set -dac_override,-dac_read_search " QEL_BINARY " \"$@\"\n");
         f.close();
         f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
         p.set_binary(wrapper);
       }},
      {"a data folder too deep for a socket path, without a runtime folder",
       [](const Home& home, Program& p, bool) {
         p.set_env("XDG_RUNTIME_DIR", "");
         QString deep = QDir(home.root()).filePath("data");
         while (QFile::encodeName(deep).size() < 150) deep += "/" + QString(30, 'd');
         QDir().mkpath(deep);
         p.set_env("XDG_DATA_HOME", deep);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on its own: one that fails leaves the next to run.
    [&] {
      Home home;
      Program first(home);
      c.prepare(home, first, true);
      ASSERT_TRUE(first.start());
      ASSERT_TRUE(first.wait_for_shell()) << first.diagnostics();
      ASSERT_TRUE(first.request_close().ok);
      ASSERT_TRUE(first.wait_for_visibility("hidden"));

      Program second(home);
      c.prepare(home, second, false);
      ASSERT_TRUE(second.start());
      EXPECT_EQ(second.wait_for_exit(30000), 0) << second.diagnostics();
      EXPECT_TRUE(first.wait_for_visibility("visible", 20000)) << first.diagnostics();
      EXPECT_TRUE(first.running());
    }();
  }
}

// Where the desktop has no tray, the keys are the way out: Ctrl+W closes the
// window as its close button does (it hides), Ctrl+Q quits, whatever has the
// focus in the window.
TEST_F(MainWindowTest, CtrlWClosesTheWindowAndCtrlQQuits) {
  Home home;
  Program p(home);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());
  auto press = [&](const char* key) {
    std::optional<std::string> id = window_id(p.pid());
    return id && xdotool({"windowfocus", "--sync", *id}) && xdotool({"key", "--clearmodifiers", key});
  };
  ASSERT_TRUE(press("ctrl+w"));
  ASSERT_TRUE(p.wait_for_visibility("hidden"));
  EXPECT_TRUE(p.running());

  Program second(home);
  ASSERT_TRUE(second.start());
  ASSERT_EQ(second.wait_for_exit(15000), 0) << second.diagnostics();
  ASSERT_TRUE(p.wait_for_visibility("visible"));
  ASSERT_TRUE(press("ctrl+q"));
  EXPECT_EQ(p.wait_for_exit(20000), 0) << p.diagnostics();
}

// A crash leaves the single-instance socket behind; the next start must not
// hand over to nobody and end.
TEST_F(MainWindowTest, StartAfterACrashRunsNormally) {
  Home home;
  {
    Program crashed(home);
    ASSERT_TRUE(crashed.start());
    ASSERT_TRUE(crashed.wait_for_shell());
    crashed.kill_now();
  }
  Program next(home);
  ASSERT_TRUE(next.start());
  EXPECT_TRUE(next.wait_for_shell());
}

TEST_F(MainWindowTest, CloseEndsTheProgramWhenKeepRunningIsFalse) {
  Home home;
  ASSERT_TRUE(home.write("settings.json", R"({"keepRunning": false})"));
  Program p(home);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());
  ASSERT_TRUE(p.request_close().ok);
  EXPECT_EQ(p.wait_for_exit(20000), 0) << p.diagnostics();
}

struct KeepRunningCase {
  const char* name;
  std::optional<const char*> settings;  // settings.json before start; none: no file
};

class CloseHidesTest : public ProgramTest, public ::testing::WithParamInterface<KeepRunningCase> {};

// Only the JSON value false lets a close end the program.
TEST_P(CloseHidesTest, CloseHidesTheWindowAndTheProgramRunsOn) {
  Home home;
  if (GetParam().settings) {
    ASSERT_TRUE(home.write("settings.json", *GetParam().settings));
  }
  Program p(home);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());
  ASSERT_TRUE(p.request_close().ok);
  ASSERT_TRUE(p.wait_for_visibility("hidden"));
  // A close that goes ahead has ended the event loop by the time the page is
  // hidden: a call the program answers after that proves it runs on.
  Reply alive = p.invoke("shell_info", nlohmann::json::object());
  EXPECT_TRUE(alive.ok) << alive.error << p.diagnostics();
  EXPECT_TRUE(p.running()) << p.diagnostics();
  Reply still = p.eval("document.visibilityState");
  EXPECT_TRUE(still.ok) << still.error;
  EXPECT_EQ(still.value, "hidden");
}

INSTANTIATE_TEST_SUITE_P(
    KeepRunning, CloseHidesTest,
    ::testing::Values(KeepRunningCase{"NoSettingsFile", std::nullopt},
                      KeepRunningCase{"True", R"({"keepRunning": true})"},
                      KeepRunningCase{"StringFalse", R"({"keepRunning": "false"})"},
                      KeepRunningCase{"Zero", R"({"keepRunning": 0})"},
                      KeepRunningCase{"Null", R"({"keepRunning": null})"},
                      KeepRunningCase{"Damaged", R"({"keepRunning": false,)"},
                      KeepRunningCase{"NotAnObject", R"([false])"}),
    [](const auto& info) { return std::string(info.param.name); });

// On a desktop without a tray host (bare X here) the settings page does not send the person to a tray icon: it says
// how to bring the window back and how to quit.
TEST_F(MainWindowTest, WithoutATrayTheSettingsSayHowToComeBackAndQuit) {
  Home home;
  Program p(home);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());
  Reply info = p.invoke("shell_info", nlohmann::json::object());
  ASSERT_TRUE(info.ok) << info.error;
  if (info.value.value("tray", false)) GTEST_SKIP() << "this display has a tray host";
  EXPECT_EQ(info.value["tray"], false) << info.value.dump();
  const std::string button = "document.querySelector('.titlebar button[aria-label=\"Settings\"]')";
  ASSERT_TRUE(wait_until([&] { return p.eval("!!" + button).value == true; }, 30000)) << p.diagnostics();
  ASSERT_TRUE(p.eval(button + ".click(), true").ok);
  const std::string text =
      "Notifications keep arriving. This desktop shows no tray icon: start QEL again to bring its window back, and quit "
      "from the More menu.";
  const std::string shows = "document.body.innerText.includes(" + nlohmann::json(text).dump() + ")";
  EXPECT_TRUE(wait_until([&] { return p.eval(shows).value == true; }, 20000))
      << p.eval("document.body.innerText").value.dump();
  EXPECT_EQ(p.eval("document.body.innerText.includes('tray icon.')").value, false);
}

// A sign-in made just before quitting must still be there at the next start.
TEST_F(MainWindowTest, CookiesSetJustBeforeAQuitSurviveIt) {
  Home home;
  ASSERT_TRUE(home.write("settings.json", R"({"keepRunning": false})"));
  const nlohmann::json cookie = {{"name", "sid"},      {"value", "abc"},  {"domain", "alvik.velkaro.com"},
                                 {"path", "/"},        {"secure", true},  {"httpOnly", true},
                                 {"expires", static_cast<double>(QDateTime::currentSecsSinceEpoch() + 36000)}};
  {
    Program p(home);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for_shell());
    Reply set = p.devtools("Network.setCookie", cookie);
    ASSERT_TRUE(set.ok) << set.error;
    ASSERT_TRUE(p.request_close().ok);
    ASSERT_EQ(p.wait_for_exit(20000), 0) << p.diagnostics();
  }
  Program next(home);
  ASSERT_TRUE(next.start());
  ASSERT_TRUE(next.wait_for_shell());
  Reply got = next.devtools("Network.getCookies", {{"urls", {"https://alvik.velkaro.com/"}}});
  ASSERT_TRUE(got.ok) << got.error;
  std::vector<std::string> names;
  for (const auto& c : got.value.value("cookies", nlohmann::json::array())) names.push_back(c.value("name", ""));
  EXPECT_EQ(names, std::vector<std::string>{"sid"});
}

}  // namespace
}  // namespace e2e

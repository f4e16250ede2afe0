// An app's theme reports are held back a moment and taken together. What may
// drop a report still held back, on a clock that moves only when told to: the
// calls land inside the hold, whatever the machine's load.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/clock.h"
#include "framework/store.h"
#include "harness.h"
#include "src/theme.h"

namespace {

using it::app;
using nlohmann::json;

class ThemeReports : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = app().get_webview("shell");
    ASSERT_TRUE(shell_ && it::wait_ready(shell_));
    ASSERT_TRUE(it::await_js(shell_, "window.__themeListen = window.__themeListen || window.__webview__.listen("
                                     "'qel://app-theme', e => window.__themes.push(e.payload))")
                    .ok);
    it::eval(shell_, "window.__themes = window.__themes || []; true");
    settle();
    fw::set_clock(&clock_);
    // The shell's own state to start from: light, nothing held, no account theme stored.
    ASSERT_TRUE(it::invoke(shell_, "set_window_theme", R"({"theme": "light", "user": true})").ok);
    settings()->remove("alvikTheme");
    it::eval(shell_, "window.__themes = []; true");
  }
  void TearDown() override {
    clock_.advance(10'000);  // nothing left held
    settle();
    fw::set_clock(nullptr);
  }

  // The shell answers each theme it hears with a call of its own: wait until the page shows the last one,
  // then for a command of the same page, which the program answers after that call.
  void settle() {
    const json heard = shell_heard();
    if (!heard.empty()) {
      EXPECT_TRUE(it::wait_until([&] {
        return it::eval(shell_, "document.documentElement.getAttribute('data-theme')").toString().toStdString() ==
               heard.back();
      }, 10000));
    }
    EXPECT_TRUE(it::invoke(shell_, "shell_info").ok);
  }

  std::shared_ptr<fw::Store> settings() { return app().stores()->open("settings.json"); }
  std::string remembered() {
    qel::theme::SharedTheme& shared = qel::theme::shared_theme(app());
    std::lock_guard lock(shared.mutex);
    return shared.theme.value_or("");
  }
  json account_theme() { return settings()->get("alvikTheme").value_or(json()); }
  // The themes the shell was told, once the page has had every event sent so far.
  json shell_heard() { return json::parse(it::eval(shell_, "JSON.stringify(window.__themes)").toString().toStdString()); }

  fw::WebView* shell_ = nullptr;
  fw::VirtualClock clock_;
};

// The shell answers every report it hears with its own call (not the person's
// pick): an app's newer report held back at that moment is still taken.
TEST_F(ThemeReports, TheShellsFollowUpKeepsANewerReport) {
  ASSERT_FALSE(qel::theme::web_theme(app(), "app-corra", "dark"));
  clock_.advance(60);
  ASSERT_EQ(remembered(), "dark");
  // Corra switches back while the shell still answers the first report: its own follow-up, and the same
  // call once more, certain to come after the report.
  ASSERT_TRUE(it::wait_until([&] { return shell_heard() == json::array({"dark"}); }, 10000)) << shell_heard();
  ASSERT_FALSE(qel::theme::web_theme(app(), "app-corra", "light"));
  settle();
  it::Outcome r = it::invoke(shell_, "set_window_theme", R"({"theme": "dark", "user": false})");
  ASSERT_TRUE(r.ok) << r.value.toStdString();
  clock_.advance(60);
  EXPECT_EQ(remembered(), "light");
  EXPECT_EQ(account_theme(), "light");
  EXPECT_TRUE(it::wait_until([&] { return shell_heard() == json::array({"dark", "light"}); }, 10000)) << shell_heard();

  // A shell call with another theme than the one held does not drop it either.
  settle();
  ASSERT_FALSE(qel::theme::web_theme(app(), "app-belvi", "dark"));
  ASSERT_TRUE(it::invoke(shell_, "set_window_theme", R"({"theme": "light", "user": false})").ok);
  clock_.advance(60);
  EXPECT_EQ(remembered(), "dark");
  EXPECT_EQ(account_theme(), "dark");
}

// The shell answers a switch late, after the next one was taken (a busy machine): that answer neither
// undoes the newer switch nor hides a later report of its theme.
TEST_F(ThemeReports, TheShellsLateAnswerToAnOlderSwitchChangesNothing) {
  ASSERT_FALSE(qel::theme::web_theme(app(), "app-corra", "dark"));
  clock_.advance(60);
  ASSERT_FALSE(qel::theme::web_theme(app(), "app-corra", "light"));
  clock_.advance(60);
  ASSERT_TRUE(it::wait_until([&] { return shell_heard() == json::array({"dark", "light"}); }, 10000)) << shell_heard();
  settle();
  // The shell's answer to the first switch, arriving only now.
  ASSERT_TRUE(it::invoke(shell_, "set_window_theme", R"({"theme": "dark", "user": false})").ok);
  EXPECT_EQ(remembered(), "light");
  // Corra's next switch is to that same theme: the shell hears it.
  ASSERT_FALSE(qel::theme::web_theme(app(), "app-corra", "dark"));
  clock_.advance(60);
  EXPECT_EQ(remembered(), "dark");
  EXPECT_EQ(account_theme(), "dark");
  EXPECT_TRUE(it::wait_until([&] { return shell_heard() == json::array({"dark", "light", "dark"}); }, 10000))
      << shell_heard();
}

// The person's own pick is newer than any report held back: that report never undoes it.
TEST_F(ThemeReports, ThePersonsPickDropsAReportHeldBack) {
  ASSERT_FALSE(qel::theme::web_theme(app(), "app-corra", "dark"));
  ASSERT_TRUE(it::invoke(shell_, "set_window_theme", R"({"theme": "light", "user": true})").ok);
  settle();
  clock_.advance(60);
  EXPECT_EQ(remembered(), "light");
  EXPECT_EQ(account_theme(), json());
  // A later report is taken as usual: the shell has heard only that one.
  ASSERT_FALSE(qel::theme::web_theme(app(), "app-corra", "dark"));
  clock_.advance(60);
  EXPECT_EQ(remembered(), "dark");
  EXPECT_TRUE(it::wait_until([&] { return shell_heard() == json::array({"dark"}); }, 10000)) << shell_heard();
}

// Reports that change nothing do nothing; of several held back, the last wins.
TEST_F(ThemeReports, OnlyTheLastReportHeldBackCounts) {
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(qel::theme::web_theme(app(), "app-corra", "light"));
  clock_.advance(60);
  EXPECT_EQ(account_theme(), json());
  for (int i = 0; i < 51; ++i) ASSERT_FALSE(qel::theme::web_theme(app(), "app-corra", i % 2 ? "light" : "dark"));
  clock_.advance(60);
  EXPECT_EQ(remembered(), "dark");
  EXPECT_EQ(account_theme(), "dark");
  ASSERT_FALSE(qel::theme::web_theme(app(), "app-corra", "dark"));
  clock_.advance(60);
  // One round trip through the shell page after the last report: it has heard every event sent.
  EXPECT_EQ(shell_heard(), json::array({"dark"}));
}

}  // namespace

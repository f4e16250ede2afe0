// Opening the apps in the background inside the real program, on virtual
// time: one view a second, in order, hidden, never made twice.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include "framework/clock.h"
#include "harness.h"
#include "src/auth.h"
#include "src/webviews.h"

using it::app;
using it::log_text;

namespace {

fw::WebView* view_of(const char* key) { return app().get_webview(qel::webviews::app_label(key)); }

class BackgroundOpening : public ::testing::Test {
 protected:
  void SetUp() override {
    fw::set_clock(&clock_);
    // Views earlier tests left.
    qel::webviews::close_sso_app_webviews(app());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void TearDown() override {
    clock_.advance(10'000);  // nothing left waiting
    settle();
    fw::set_clock(nullptr);
    qel::webviews::close_sso_app_webviews(app());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Lets posted creations run.
  static void settle() { it::wait_until([] { return false; }, 300); }

  fw::VirtualClock clock_;
};

TEST_F(BackgroundOpening, OneViewASecondInOrderHiddenAndNotActive) {
  qel::auth::open_apps_task(app(), {"belvi", "corra", "dessa"});
  clock_.advance(999);
  settle();
  EXPECT_EQ(view_of("belvi"), nullptr);
  clock_.advance(1);
  ASSERT_TRUE(it::wait_until([] { return view_of("belvi") != nullptr; }));
  settle();
  EXPECT_EQ(view_of("corra"), nullptr);
  clock_.advance(1000);
  ASSERT_TRUE(it::wait_until([] { return view_of("corra") != nullptr; }));
  EXPECT_EQ(view_of("dessa"), nullptr);
  clock_.advance(1000);
  ASSERT_TRUE(it::wait_until([] { return view_of("dessa") != nullptr; }));
  for (const char* key : {"belvi", "corra", "dessa"}) {
    EXPECT_FALSE(view_of(key)->is_visible()) << key;
    // Each starts at its sign-on through Alvik.
    EXPECT_EQ(view_of(key)->url().host(), "alvik.velkaro.com") << key;
  }
  // None of them became the active app (the UI may open Alvik as it starts).
  const auto active = qel::webviews::active_app_id(qel::webviews::shell_state(app()));
  EXPECT_TRUE(!active || *active == "alvik") << *active;
}

TEST_F(BackgroundOpening, AnExistingViewIsLeftAloneAndNoViewIsMadeTwice) {
  QPointer<fw::WebView> belvi = it::add_view("app-belvi", QUrl("about:blank"));
  settle();
  const QString before = log_text();
  EXPECT_EQ(qel::auth::ensure_app_webview(app(), "belvi"), std::nullopt);
  // Asked twice before the first creation ran: one view.
  EXPECT_EQ(qel::auth::ensure_app_webview(app(), "corra"), std::nullopt);
  EXPECT_EQ(qel::auth::ensure_app_webview(app(), "corra"), std::nullopt);
  EXPECT_EQ(qel::auth::ensure_app_webview(app(), "nope"), std::optional<std::string>("webview not found"));
  ASSERT_TRUE(it::wait_until([] { return view_of("corra") != nullptr; }));
  settle();
  EXPECT_EQ(view_of("belvi"), belvi.data());
  EXPECT_EQ(belvi->url(), QUrl("about:blank"));
  EXPECT_EQ(app().get_webview("app-nope"), nullptr);
  const QString added = log_text().mid(before.size());
  EXPECT_FALSE(added.contains("[belvi]")) << added.toStdString();
  EXPECT_FALSE(added.contains("couldn't create its view")) << added.toStdString();
}

// However a view is made, before its first page, it holds web content: never in the UI's profile.
TEST_F(BackgroundOpening, AppViewsAreMadeInTheContentProfile) {
  qel::auth::open_apps_task(app(), {"belvi"});
  clock_.advance(1000);
  // What opening an app does when it has no view yet.
  const auto& shell = qel::webviews::shell_state(app());
  qel::webviews::spawn_app_webview(app(), *qel::registry::app_by_key(shell.apps, "dessa"),
                                   qel::registry::app_start_url(*qel::registry::app_by_key(shell.apps, "dessa")));
  ASSERT_TRUE(it::wait_until([] { return view_of("belvi") && view_of("dessa"); }));
  for (const char* key : {"belvi", "dessa"}) {
    QWebEngineProfile* profile = view_of(key)->page()->profile();
    EXPECT_EQ(profile, app().content_profile()) << key;
    EXPECT_NE(profile, app().profile()) << key;
  }
}

TEST_F(BackgroundOpening, AnEmptyListOpensNothing) {
  qel::auth::open_apps_task(app(), {});
  clock_.advance(5000);
  settle();
  for (const char* key : {"belvi", "corra", "dessa"}) EXPECT_EQ(view_of(key), nullptr) << key;
}

}  // namespace

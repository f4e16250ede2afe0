// Sign-out inside the real program: the UI's own command, real app views,
// the events the UI receives, on virtual time.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWidget>

#include <memory>

#include "framework/clock.h"
#include "framework/store.h"
#include "harness.h"
#include "src/auth.h"
#include "src/notifications.h"
#include "src/webviews.h"

using it::app;

namespace {

const char* const kEvents[] = {"qel://signout", "qel://closed", "qel://auth", "qel://signed-out", "qel://notices"};

class SignOut : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = app().get_webview("shell");
    ASSERT_TRUE(shell_ && it::wait_ready(shell_));
    it::eval(shell_, "window.__so = []; window.__soAnswer = undefined; true");
    for (const char* e : kEvents) {
      QString flag = QString("window.__soListen_%1").arg(QString(e).mid(6).replace('-', '_'));
      ASSERT_TRUE(it::await_js(shell_, QString("%1 = %1 || window.__webview__.listen('%2', e => window.__so.push('%3 ' + "
                                               "JSON.stringify(e.payload)))")
                                           .arg(flag, e, QString(e).mid(6)))
                      .ok);
    }
    fw::set_clock(&clock_);
  }
  void TearDown() override {
    clock_.advance(10'000);  // nothing left running
    fw::set_clock(nullptr);
    qel::webviews::close_all_app_webviews(app());
  }
  QStringList events() {
    QString all = it::eval(shell_, "window.__so.join('\\n')").toString();
    return all.isEmpty() ? QStringList{} : all.split('\n');
  }
  bool wait_events(const QStringList& want) {
    bool ok = it::wait_until([&] { return events() == want; }, 5000);
    EXPECT_EQ(events(), want);
    return ok;
  }
  // Calls sign_out from the UI without waiting for its answer.
  void ask_sign_out(const QString& tag) {
    it::eval(shell_, QString("window.__webview__.invoke('sign_out').then(v => window.__so.push('answer %1 ' + "
                             "JSON.stringify(v))); true")
                         .arg(tag));
  }
  void settle() { it::wait_until([] { return false; }, 200); }
  // The view that was open is gone. The UI may open Alvik again at once to offer a new sign-in, so the
  // label alone proves nothing.
  static bool closed(const QPointer<fw::WebView>& view) {
    return it::wait_until([&] { return view.isNull(); });
  }

  fw::VirtualClock clock_;
  fw::WebView* shell_ = nullptr;
};

TEST_F(SignOut, FullSignOutStepsAndWaits) {
  QPointer<fw::WebView> alvik = it::add_view("app-alvik", QUrl("about:blank"));
  it::add_view("app-belvi", QUrl("about:blank"));
  it::add_view("app-dessa", QUrl("about:blank"));
  {
    std::lock_guard lock(qel::auth::SIGNED_IN_APPS.mutex);
    qel::auth::SIGNED_IN_APPS.keys = {"alvik", "belvi"};
  }
  qel::auth::AUTH_STATE = 1;
  QString error;
  auto session = app().stores()->open("session.json", &error);
  ASSERT_TRUE(session);
  session->set("sso.belvi", 1'700'000'000);
  session->save();

  ask_sign_out("1");
  ASSERT_TRUE(wait_events({"signout \"start\""}));
  clock_.advance(1499);
  settle();
  EXPECT_EQ(events(), QStringList{"signout \"start\""});
  EXPECT_NE(app().get_webview("app-belvi"), nullptr);

  clock_.advance(1);
  ASSERT_TRUE(it::wait_until([&] { return events().size() >= 5; }));
  QStringList got = events();
  EXPECT_EQ(got.mid(0, 4), (QStringList{"signout \"start\"", "closed [\"belvi\",\"dessa\"]", "auth false", "signed-out null"}));
  EXPECT_TRUE(got.value(4).startsWith("notices {")) << got.value(4).toStdString();
  EXPECT_TRUE(closed(alvik));  // a full sign-out closes Alvik too
  EXPECT_EQ(app().get_webview("app-belvi"), nullptr);
  EXPECT_EQ(int(qel::auth::AUTH_STATE.load()), 2);
  EXPECT_FALSE(qel::auth::SIGNED_IN_APPS.contains("alvik"));
  EXPECT_FALSE(session->has("sso.belvi"));

  clock_.advance(699);
  settle();
  EXPECT_EQ(events().size(), 5);
  clock_.advance(1);
  ASSERT_TRUE(it::wait_until([&] { return events().size() == 7; }));
  EXPECT_EQ(events().mid(5), (QStringList{"signout \"done\"", "answer 1 null"}));
}

// The answer waits for the old profile's folders to go, however long a page keeps them past the last wait.
TEST_F(SignOut, AFullSignOutAnswersOnlyOnceTheOldDataIsGone) {
  QWebEngineProfile* old = app().content_profile();
  const QString old_folder = old->persistentStoragePath();
  ASSERT_TRUE(QDir().mkpath(old_folder));
  // A page on the old profile that no sign-out step closes.
  auto holder = std::make_unique<QWidget>();
  new QWebEnginePage(old, holder.get());
  ask_sign_out("1");
  ASSERT_TRUE(wait_events({"signout \"start\""}));
  clock_.advance(1500);
  ASSERT_TRUE(it::wait_until([&] { return events().join(' ').contains("auth false"); }));
  clock_.advance(5'000);  // far past the last wait, short of the limit for a page that never lets go
  settle();
  EXPECT_FALSE(events().join(' ').contains("signed-out"));
  EXPECT_FALSE(events().join(' ').contains("answer"));
  EXPECT_TRUE(QFileInfo::exists(old_folder));

  holder.reset();
  ASSERT_TRUE(it::wait_until([&] { return events().join(' ').contains("signed-out"); }));
  EXPECT_FALSE(QFileInfo::exists(old_folder));
  clock_.advance(700);
  ASSERT_TRUE(it::wait_until([&] { return events().join(' ').contains("answer 1 null"); }));
  EXPECT_FALSE(QFileInfo::exists(old_folder));
}

TEST_F(SignOut, PartialSignOutKeepsAlvikAndTheProfile) {
  it::add_view("app-alvik", QUrl("about:blank"));
  it::add_view("app-corra", QUrl("about:blank"));
  // A page the person visited, listed and naming the window: their session ends with this sign-out too.
  QString error;
  auto settings = app().stores()->open("settings.json", &error);
  ASSERT_TRUE(settings) << error.toStdString();
  settings->set("recent", nlohmann::json::array({{{"key", "corra"}, {"path", "/anna"}, {"title", "Anna"}, {"at", 1}}}));
  qel::webviews::Shell& shell = qel::webviews::shell_state(app());
  {
    std::lock_guard lock(shell.mutex);
    shell.state.titles["corra"] = "Anna";
  }
  qel::auth::sign_out_task(app(), false);
  ASSERT_TRUE(wait_events({"signout \"start\""}));
  clock_.advance(2200);
  ASSERT_TRUE(it::wait_until([&] { return events().size() == 5; }));
  QStringList got = events();
  EXPECT_EQ(got.mid(0, 3), (QStringList{"signout \"start\"", "closed [\"corra\"]", "auth false"}));
  EXPECT_TRUE(got[3].startsWith("notices "));
  EXPECT_EQ(got[4], "signout \"done\"");
  EXPECT_NE(app().get_webview("app-alvik"), nullptr);
  EXPECT_EQ(app().get_webview("app-corra"), nullptr);
  EXPECT_FALSE(settings->get("recent").has_value());
  std::lock_guard lock(shell.mutex);
  EXPECT_TRUE(shell.state.titles.empty());
}

TEST_F(SignOut, AFullSignOutDuringAPartialOneStillRunsInFull) {
  QPointer<fw::WebView> alvik = it::add_view("app-alvik", QUrl("about:blank"));
  qel::auth::sign_out_task(app(), false);
  ASSERT_TRUE(wait_events({"signout \"start\""}));
  clock_.advance(500);
  ask_sign_out("full");
  // A second partial one while it runs does nothing at all.
  qel::auth::sign_out_task(app(), false);
  settle();
  clock_.advance(1700);  // the partial one ends at 2.2 s
  ASSERT_TRUE(it::wait_until([&] { return events().contains("signout \"done\""); }));
  EXPECT_NE(app().get_webview("app-alvik"), nullptr);
  EXPECT_FALSE(events().join(' ').contains("answer"));
  EXPECT_FALSE(events().join(' ').contains("signed-out"));
  // Then the full one, which goes on once the old profile is gone.
  clock_.advance(1500);
  ASSERT_TRUE(it::wait_until([&] { return events().join(' ').contains("signed-out"); }));
  clock_.advance(700);
  ASSERT_TRUE(it::wait_until([&] { return events().join(' ').contains("answer full null"); }));
  QStringList got = events();
  QStringList names;
  for (const QString& e : got) names << e.section(' ', 0, 0) + (e.startsWith("signout") ? " " + e.section(' ', 1) : "");
  EXPECT_EQ(names, (QStringList{"signout \"start\"", "closed", "auth", "notices", "signout \"done\"", "signout \"start\"",
                                "closed", "auth", "signed-out", "notices", "signout \"done\"", "answer"}));
  EXPECT_TRUE(closed(alvik));
}

TEST_F(SignOut, ASecondFullSignOutIsAnsweredWhenTheFirstHasEnded) {
  ask_sign_out("1");
  ASSERT_TRUE(wait_events({"signout \"start\""}));
  ask_sign_out("2");
  settle();
  clock_.advance(1500);
  ASSERT_TRUE(it::wait_until([&] { return events().join(' ').contains("signed-out"); }));
  clock_.advance(699);
  settle();
  EXPECT_FALSE(events().join(' ').contains("answer"));
  clock_.advance(1);
  ASSERT_TRUE(it::wait_until([&] { return events().join(' ').count("answer") == 2; }));
  EXPECT_EQ(events().join(' ').count("signout \"start\""), 1);
}

// One asked for once the running one has wiped: it is answered with that one, and the profile named on disk is
// still the one in use, so the next start keeps what is stored from here on.
TEST_F(SignOut, AFullSignOutAskedAfterTheWipeLeavesTheDiskNamingTheProfileInUse) {
  ask_sign_out("1");
  ASSERT_TRUE(wait_events({"signout \"start\""}));
  clock_.advance(1500);
  ASSERT_TRUE(it::wait_until([&] { return events().join(' ').contains("signed-out"); }));
  ask_sign_out("2");
  it::wait_until([] { return false; }, 1000);  // its command has reached the program
  ASSERT_TRUE(it::wait_until([&] {
    clock_.advance(700);
    return events().join(' ').count("answer") == 2;
  }));
  QFile name(app().stores()->folder() + "/.content-profile");
  ASSERT_TRUE(name.open(QIODevice::ReadOnly));
  EXPECT_EQ(name.readAll().toStdString(), app().content_profile()->storageName().toStdString());
}

TEST_F(SignOut, TheScriptRunsOnlyOnAlviksOwnOrigin) {
  // A page of another origin in Alvik's view must not be handed the sign-out script.
  it::HttpServer server;
  server.put("/page.html", "<script>localStorage.setItem('token', 'secret')</script>page");
  fw::WebView* alvik = it::add_view("app-alvik", server.url("/page.html"));
  ASSERT_TRUE(it::wait_ready(alvik));
  qel::auth::sign_out_task(app(), false);
  ASSERT_TRUE(wait_events({"signout \"start\""}));
  clock_.advance(2200);
  ASSERT_TRUE(it::wait_until([&] { return events().size() == 5; }));
  settle();
  EXPECT_FALSE(it::wait_until([&] { return alvik->url().path() == "/login"; }, 2000));
  EXPECT_EQ(it::eval(alvik, "localStorage.getItem('token')").toString(), "secret");
}

TEST(SignOutScript, IsFilledWithTheApiOrigin) {
  std::string s = qel::auth::sign_out_script("https://api.example");
  EXPECT_EQ(s.rfind("(function(){var go=function(){try{localStorage.removeItem('token')}catch(e){}location.replace('/login')};", 0), 0u);
  EXPECT_NE(s.find("fetch('https://api.example/auth/logout',{method:'POST',credentials:'include',keepalive:true,"
                   "headers:{Authorization:'Bearer '+t}})"),
            std::string::npos);
  EXPECT_TRUE(s.ends_with(".catch(function(){}).then(go);setTimeout(go,1200);return}}catch(e){}go()})();"));
}

}  // namespace

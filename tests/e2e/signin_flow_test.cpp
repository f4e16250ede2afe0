// Signing in and out of the real program against the fake provider: single
// sign-on carried to the other apps, sign-out everywhere, the sign-in in a
// real system browser (Debian's Chromium) handed back through the loopback
// listener, and focus sessions from quiz and meeting pages.
#include "apps_fixture.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <csignal>

namespace e2e {
namespace {

const char* kMoreEvents = "['qel://signout', 'qel://signed-out', 'qel://closed', 'qel://focus-session', 'qel://signin']";

class SigninFlow : public AppsTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(provider.start());
    ASSERT_TRUE(provider.set_state({{"require_login", true}}));
    launch();
    Reply r = p().eval(std::string("(async () => { for (const name of ") + kMoreEvents +
                       ") await window.__webview__.listen(name, e => window.__events.push({event: e.event, payload: e.payload}));"
                       " return true; })()");
    ASSERT_TRUE(r.ok) << r.error;
  }

  // The names (and payloads) of the recorded events of these kinds, in order.
  std::vector<std::string> names(const std::set<std::string>& kinds) {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (kinds.count(e["event"])) out.push_back(e["event"].get<std::string>() + " " + e["payload"].dump());
    return out;
  }

  // Signs in on Alvik's own login page, which the program opened in the background.
  void sign_in_to_alvik() {
    ASSERT_TRUE(p().wait_for_page(Provider::url("alvik", "/login"))) << p().diagnostics();
    ASSERT_TRUE(click(Provider::url("alvik", "/login"), "submit").ok);
    ASSERT_TRUE(wait_for_event("qel://auth", [](const nlohmann::json& v) { return v == true; }, 30000))
        << events().dump() << p().diagnostics();
  }

  bool app_page_open(const std::string& key, const std::string& path) {
    for (const auto& url : p().pages())
      if (url.rfind(Provider::url(key, path), 0) == 0) return true;
    return false;
  }
};

TEST_F(SigninFlow, SigningInToAlvikSignsTheOthersInAndSigningOutClosesEverything) {
  sign_in_to_alvik();
  // The other apps open in the background and sign in through Alvik.
  for (const char* key : {"belvi", "corra", "dessa"}) {
    EXPECT_TRUE(provider.wait_for_request([&](const nlohmann::json& r) {
      return r["host"] == std::string(key) + ".velkaro.com" && r["path"] == "/sso/callback";
    }, 30000)) << key;
  }
  EXPECT_TRUE(wait_until([&] { return app_page_open("belvi", "/dashboard") && app_page_open("dessa", "/app"); }, 30000))
      << ::testing::PrintToString(p().pages());

  Reply out = p().invoke("sign_out", nlohmann::json::object());
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.value, nullptr);
  auto seen = names({"qel://signout", "qel://closed", "qel://signed-out"});
  ASSERT_GE(seen.size(), 4u) << events().dump();
  EXPECT_EQ(seen.front(), "qel://signout \"start\"");
  EXPECT_EQ(seen.back(), "qel://signout \"done\"");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "qel://signed-out null"), seen.end());
  // Alvik's page told the API, with the token it keeps.
  EXPECT_TRUE(wait_until([&] { return !provider.state()["logouts"].empty(); }, 10000));
  EXPECT_EQ(provider.state()["logouts"][0].value("authorization", ""), "Bearer alvik-token");
  // Every app view went; the UI then shows Alvik again, signed out, and its page really loads.
  EXPECT_TRUE(wait_until([&] {
    return in_page(Provider::url("alvik", "/login"), "!!document.getElementById('login')").value == true;
  }, 20000)) << ::testing::PrintToString(p().pages()) << provider.requests().dump() << p().diagnostics();
  for (const char* key : {"belvi", "corra", "dessa"}) EXPECT_FALSE(app_page_open(key, "/")) << key;
}

TEST_F(SigninFlow, SigningOutInsideAnAppSignsOutOfAllOfThem) {
  sign_in_to_alvik();
  ASSERT_TRUE(wait_until([&] { return app_page_open("belvi", "/dashboard"); }, 30000));
  // Belvi counts as signed in once its signed-in page has loaded.
  ASSERT_TRUE(wait_until([&] {
    return p().standard_output().contains(("[belvi] loaded " + Provider::url("belvi", "/dashboard")).c_str());
  }, 30000)) << p().diagnostics();
  ASSERT_TRUE(in_page(Provider::url("belvi", "/dashboard"), "location.href = '/login', true").ok);
  auto done = wait_for_event("qel://signout", [](const nlohmann::json& v) { return v == "done"; }, 30000);
  ASSERT_TRUE(done) << events().dump() << p().diagnostics();
  auto seen = names({"qel://signout", "qel://signed-out", "qel://auth"});
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "qel://signed-out null"), 0);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "qel://auth false"), seen.end());
  // Alvik stays open, sent to its login page; the others are closed.
  EXPECT_TRUE(wait_until([&] { return app_page_open("alvik", "/login"); }, 10000)) << ::testing::PrintToString(p().pages());
  EXPECT_FALSE(app_page_open("belvi", "/"));
  EXPECT_FALSE(app_page_open("dessa", "/"));
}

TEST_F(SigninFlow, QuizAndMeetingPagesSetAndClearTheFocusSession) {
  ASSERT_TRUE(provider.set_state({{"require_login", false}}));
  // An app signing in through Alvik opens at its first page; the quiz comes after.
  open_loaded("belvi", "/dashboard");
  ASSERT_TRUE(open("belvi", "/quizzes/42/take").ok);
  EXPECT_TRUE(wait_for_event("qel://focus-session", [](const nlohmann::json& v) { return v == "belvi"; }))
      << events().dump();
  EXPECT_EQ(p().invoke("focus_session", nlohmann::json::object()).value, "belvi");
  // The session follows the pages as the program samples them: each step is seen before the next one.
  const auto ended = [&] {
    return wait_until([&] {
      auto seen = names({"qel://focus-session"});
      return !seen.empty() && seen.back() == "qel://focus-session null";
    }, 20000);
  };
  ASSERT_TRUE(open("belvi", "/dashboard").ok);
  EXPECT_TRUE(ended()) << events().dump();
  open_loaded("dessa", "/app");
  ASSERT_TRUE(open("dessa", "/app/meet/abc").ok);
  EXPECT_TRUE(wait_for_event("qel://focus-session", [](const nlohmann::json& v) { return v == "dessa"; }))
      << events().dump();
  ASSERT_TRUE(open("dessa", "/app").ok);
  EXPECT_TRUE(ended()) << events().dump();
  auto seen = names({"qel://focus-session"});
  EXPECT_EQ(seen, (std::vector<std::string>{"qel://focus-session \"belvi\"", "qel://focus-session null",
                                            "qel://focus-session \"dessa\"", "qel://focus-session null"}));
}

// The system browser is Debian's Chromium, headless, with its own profile.
class BrowserSignin : public SigninFlow {
 protected:
  void SetUp() override {
    chromium_ = QStandardPaths::findExecutable("chromium");
    if (chromium_.isEmpty()) GTEST_SKIP() << "chromium is not installed";
    SigninFlow::SetUp();
  }
  void TearDown() override {
    QFile pid(home.root() + "/chromium.pid");
    if (pid.open(QIODevice::ReadOnly)) {
      bool ok = false;
      int n = pid.readAll().trimmed().toInt(&ok);
      if (ok && n > 0) ::kill(n, SIGTERM);
    }
    SigninFlow::TearDown();
  }
  // The opener stand-in now also opens the address in Chromium.
  void use_real_browser() {
    QFile script(home.root() + "/bin/xdg-open");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const QString root = home.root();
    script.write(QString("#!/bin/sh\n"
                         "printf '%s\\n' \"$*\" >> '%1/opened.txt'\n"
                         "'%2' --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir='%1/chromium' "
                         "'--host-resolver-rules=MAP *.velkaro.com:443 127.0.0.1:%3' \"$1\" >/dev/null 2>&1 &\n"
                         "echo $! > '%1/chromium.pid'\n")
                     .arg(root, chromium_)
                     .arg(provider.port())
                     .toUtf8());
    script.close();
  }
  QString chromium_;
};

TEST_F(BrowserSignin, AGoogleSigninPageGoesToTheBrowserAndComesBackThroughTheListener) {
  use_real_browser();
  ASSERT_TRUE(p().wait_for_page(Provider::url("alvik", "/login"))) << p().diagnostics();
  // Alvik's login page asks for the desktop sign-in with Google.
  ASSERT_TRUE(in_page(Provider::url("alvik", "/login"), "location.href = '/desktop/signin?via=google', true").ok);
  ASSERT_TRUE(wait_for_event("qel://signin", [](const nlohmann::json& v) { return v == "waiting"; }))
      << events().dump() << p().diagnostics();
  ASSERT_TRUE(wait_for_event("qel://signin", [](const nlohmann::json& v) { return v == "completing"; }, 60000))
      << events().dump() << p().diagnostics();
  ASSERT_TRUE(wait_for_event("qel://signin", [](const nlohmann::json& v) { return v == "idle"; }, 30000))
      << events().dump();
  // Alvik traded the code and the verifier itself, and is signed in.
  EXPECT_TRUE(wait_until([&] { return app_page_open("alvik", "/home"); }, 20000)) << ::testing::PrintToString(p().pages());
  ASSERT_TRUE(wait_until([&] {
    auto r = provider.requests();
    for (const auto& q : r)
      if (q["path"] == "/desktop/token") return true;
    return false;
  }, 10000));
  EXPECT_TRUE(wait_for_event("qel://auth", [](const nlohmann::json& v) { return v == true; }, 30000));
  // Nothing of the exchange reached the program's log.
  const QByteArray out = p().standard_output();
  EXPECT_FALSE(out.contains("verifier="));
  EXPECT_FALSE(out.contains("code=eyJ"));

  // And out again: the token Alvik got from the desktop sign-in goes to the API.
  Reply signed_out = p().invoke("sign_out", nlohmann::json::object());
  ASSERT_TRUE(signed_out.ok) << signed_out.error;
  EXPECT_TRUE(wait_until([&] { return !provider.state()["logouts"].empty(); }, 10000));
  EXPECT_EQ(provider.state()["logouts"][0].value("authorization", ""), "Bearer desktop-token");
  EXPECT_TRUE(wait_until([&] {
    return in_page(Provider::url("alvik", "/login"), "!!document.getElementById('login')").value == true;
  }, 20000)) << ::testing::PrintToString(p().pages());
}

}  // namespace
}  // namespace e2e

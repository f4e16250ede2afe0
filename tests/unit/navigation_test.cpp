// Where hosted pages may go, and the small texts built from their URLs.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "src/navigation.h"
#include "src/registry.h"

namespace {

using namespace qel::webviews;
using qel::registry::RegistryApp;

const std::vector<RegistryApp>& rows() {
  static const auto r = qel::registry::build_registry();
  return r;
}
const RegistryApp& row(const std::string& key) { return *qel::registry::app_by_key(rows(), key); }
QUrl url(const char* text) { return QUrl(QString::fromUtf8(text), QUrl::StrictMode); }

TEST(Navigation, ClassifyAppUrlTable) {
  struct Case {
    const char* app;
    const char* url;
    UrlClass want;
  };
  const Case cases[] = {
      {"alvik", "https://alvik.velkaro.com/login", UrlClass::SignedOut},
      // The identity provider's sign-in page for another app is not Alvik signing out.
      {"alvik", "https://alvik.velkaro.com/login?client_id=x", UrlClass::Neutral},
      {"alvik", "https://alvik.velkaro.com/login?a=1&client_id=", UrlClass::Neutral},
      {"alvik", "https://alvik.velkaro.com/login?client%5Fid=x", UrlClass::Neutral},
      {"alvik", "https://alvik.velkaro.com/login?&&client+id=x", UrlClass::SignedOut},
      {"alvik", "https://alvik.velkaro.com/login?CLIENT_ID=x", UrlClass::SignedOut},
      {"alvik", "https://alvik.velkaro.com/login?client_idx=1", UrlClass::SignedOut},
      {"alvik", "https://alvik.velkaro.com/home?client_id=x", UrlClass::Neutral},
      {"alvik", "https://alvik.velkaro.com/home", UrlClass::SignedIn},
      {"alvik", "https://alvik.velkaro.com/desktop/complete", UrlClass::Neutral},
      // Exactly the fixed callback path; a trailing slash is an ordinary page.
      {"alvik", "https://alvik.velkaro.com/sso/callback", UrlClass::Neutral},
      {"alvik", "https://alvik.velkaro.com/sso/callback/", UrlClass::SignedIn},
      {"alvik", "https://alvik.velkaro.com/Login", UrlClass::SignedIn},
      // Only the identity provider reads client_id.
      {"belvi", "https://belvi.velkaro.com/login?client_id=x", UrlClass::SignedOut},
      {"belvi", "https://belvi.velkaro.com/sso/callback?code=1", UrlClass::Neutral},
      {"belvi", "https://belvi.velkaro.com/dashboard", UrlClass::SignedIn},
      // Another port or plain http is another origin.
      {"belvi", "https://belvi.velkaro.com:8443/dashboard", UrlClass::Elsewhere},
      {"belvi", "http://belvi.velkaro.com/dashboard", UrlClass::Elsewhere},
      {"belvi", "https://belvi.velkaro.com:443/dashboard", UrlClass::SignedIn},
      {"belvi", "https://corra.velkaro.com/", UrlClass::Elsewhere},
      {"belvi", "about:blank", UrlClass::Elsewhere},
      // An empty path compares as "/": Corra's bare origin is its sign-in page.
      {"corra", "https://corra.velkaro.com", UrlClass::SignedOut},
      {"corra", "https://corra.velkaro.com/", UrlClass::SignedOut},
      {"corra", "https://corra.velkaro.com/?next=x", UrlClass::SignedOut},
      {"corra", "https://corra.velkaro.com/callback", UrlClass::Neutral},
      {"corra", "https://corra.velkaro.com/attendance", UrlClass::SignedIn},
      {"dessa", "https://dessa.velkaro.com/meet/abc", UrlClass::Neutral},
      {"dessa", "https://dessa.velkaro.com/app/chat", UrlClass::SignedIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + c.url);
    EXPECT_STREQ(url_class_name(classify_app_url(row(c.app), url(c.url))), url_class_name(c.want));
  }
}

TEST(Navigation, PathHasCallback) {
  const std::string o = row("belvi").origin;
  EXPECT_TRUE(path_has_callback(o, url("https://belvi.velkaro.com/auth/oauth-callback")));
  EXPECT_TRUE(path_has_callback(o, url("https://belvi.velkaro.com/sso/callback?code=1")));
  EXPECT_FALSE(path_has_callback(o, url("https://belvi.velkaro.com/auth/Callback")));
  EXPECT_FALSE(path_has_callback(o, url("https://belvi.velkaro.com/x?callback=1")));
  EXPECT_FALSE(path_has_callback(o, url("https://corra.velkaro.com/sso/callback")));
}

TEST(Navigation, LogFormKeepsOriginAndPathOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://belvi.velkaro.com/sso/callback?code=secret#frag", "https://belvi.velkaro.com/sso/callback"},
      {"https://belvi.velkaro.com:443/a", "https://belvi.velkaro.com/a"},
      {"https://belvi.velkaro.com:8443/a?t=1", "https://belvi.velkaro.com:8443/a"},
      {"http://127.0.0.1:8080/x/y?token=1", "http://127.0.0.1:8080/x/y"},
      {"https://user:pass@example.com/p", "https://example.com/p"},
      {"https://example.com", "https://example.com/"},
      {"https://EXAMPLE.com/A%20b", "https://example.com/A%20b"},
      {"http://[::1]:9/z", "http://[::1]:9/z"},
      // An address with no origin of its own keeps its scheme, never a "null" glued to it; the query
      // (a mail's subject and body) stays out.
      {"blob:https://belvi.velkaro.com/1234-5678?x=1#y", "blob:https://belvi.velkaro.com/1234-5678"},
      {"blob:null/1234", "blob:null"},
      {"filesystem:https://belvi.velkaro.com/temporary/a.txt", "filesystem:https://belvi.velkaro.com/temporary/a.txt"},
      {"about:blank", "about:blank"},
      {"mailto:someone@example.com?subject=hi&body=secret", "mailto:someone@example.com"},
      {"tel:+4712345678", "tel:+4712345678"},
      {"sms:+4712345678?body=code", "sms:+4712345678"},
      {"data:text/html,hi", "data:text/html,hi"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(url_log_form(url(in)), want) << in;
  // A page picks its own path: a huge one is cut, not logged whole.
  const std::string logged = url_log_form(url(("https://belvi.velkaro.com/" + std::string(1'900'000, 'p') + "?q=1").c_str()));
  EXPECT_EQ(logged, "https://belvi.velkaro.com/" + std::string(qel::webviews::kMaxLoggedUrl - 26, 'p') + "\u2026");
}

TEST(Navigation, OwnAndInternalUrls) {
  struct Case {
    const char* url;
    bool own, internal;
  };
  const Case cases[] = {
      {"https://alvik.velkaro.com/home", true, true},
      {"https://velkaro.com/", true, true},
      {"https://help.velkaro.com/a", true, true},
      {"https://a.b.velkaro.com/a", true, true},
      {"http://velkaro.com/", false, false},
      {"http://help.velkaro.com/", false, false},
      {"https://notvelkaro.com/", false, false},
      {"https://velkaro.com.evil.example/", false, false},
      {"https://localhost/", false, false},
      {"https://127.0.0.1/", false, false},
      {"about:blank", false, true},
      {"blob:https://belvi.velkaro.com/x", false, true},
      {"blob:https://help.velkaro.com/x", false, true},
      {"blob:https://evil.example/x", false, false},
      {"blob:http://belvi.velkaro.com/x", false, false},
      {"blob:null/x", false, false},
      {"blob:blob:https://belvi.velkaro.com/x", false, false},
      {"filesystem:https://belvi.velkaro.com/temporary/x", false, true},
      {"filesystem:https://evil.example/temporary/x", false, false},
      {"data:text/html,hi", false, false},
      {"mailto:a@b.c", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_own_url(rows(), url(c.url)), c.own) << c.url;
    EXPECT_EQ(is_internal_url(rows(), url(c.url)), c.internal) << c.url;
  }
}

TEST(Navigation, SigninPages) {
  EXPECT_TRUE(is_google_signin_page(url("https://accounts.google.com/gsi/select?x=1")));
  EXPECT_TRUE(is_google_signin_page(url("http://accounts.google.com/gsi/")));
  EXPECT_FALSE(is_google_signin_page(url("https://accounts.google.com/signin")));
  EXPECT_FALSE(is_google_signin_page(url("https://evil.example/gsi/x")));

  const std::pair<const char*, bool> idp[] = {
      {"https://alvik.velkaro.com/desktop/signin", true},
      {"https://alvik.velkaro.com/desktop/signin?via=google", true},
      {"https://alvik.velkaro.com/desktop/signin?", false},
      {"https://alvik.velkaro.com/desktop/signin?via=google&x=1", false},
      {"https://alvik.velkaro.com/desktop/signin/", false},
      {"https://belvi.velkaro.com/desktop/signin", false},
  };
  for (const auto& [u, want] : idp) EXPECT_EQ(is_idp_google_signin(rows(), url(u)), want) << u;
}

TEST(Navigation, ExternalSchemes) {
  for (const char* s : {"tg", "tel", "sms", "skype", "mailto", "webcal", "zoommtg", "msteams", "whatsapp", "facetime",
                        "facetime-audio"})
    EXPECT_TRUE(is_external_scheme(s)) << s;
  for (const char* s : {"http", "https", "file", "data", "javascript", "MAILTO", "mailto ", "ftp", ""})
    EXPECT_FALSE(is_external_scheme(s)) << s;
}

TEST(Navigation, ClassifyTargetFromBelvi) {
  using K = TargetAction::Kind;
  struct Case {
    const char* url;
    K kind;
    const char* app;
  };
  const Case cases[] = {
      {"https://belvi.velkaro.com/quizzes", K::Allow, ""},
      {"https://corra.velkaro.com/attendance", K::OpenInApp, "corra"},
      {"https://alvik.velkaro.com/home", K::OpenInApp, "alvik"},
      {"https://help.velkaro.com/", K::Allow, ""},
      {"https://accounts.google.com/gsi/select", K::BrowserSignIn, ""},
      {"https://example.com/", K::OpenInBrowser, ""},
      {"http://belvi.velkaro.com/quizzes", K::OpenInBrowser, ""},
      {"about:blank", K::Allow, ""},
      // What the engine asks for in place of a javascript: target.
      {"about:blank#blocked", K::Deny, ""},
      {"about:blank#other", K::Allow, ""},
      // A blob or file system URL is judged by the origin that made it: only one that could open here
      // as a page opens; no other app's view or browser could read it.
      {"blob:https://belvi.velkaro.com/x", K::Allow, ""},
      {"blob:https://help.velkaro.com/x", K::Allow, ""},
      {"blob:https://evil.example/x", K::Deny, ""},
      {"blob:https://corra.velkaro.com/x", K::Deny, ""},
      {"blob:https://accounts.google.com/gsi/x", K::Deny, ""},
      {"blob:http://belvi.velkaro.com/x", K::Deny, ""},
      {"blob:null/x", K::Deny, ""},
      {"blob:", K::Deny, ""},
      {"blob:blob:https://belvi.velkaro.com/x", K::Deny, ""},
      {"blob:data:text/html,hi", K::Deny, ""},
      {"BLOB:https://evil.example/x", K::Deny, ""},
      {"filesystem:https://belvi.velkaro.com/temporary/x", K::Allow, ""},
      {"filesystem:https://evil.example/temporary/x", K::Deny, ""},
      {"mailto:a@b.c", K::OpenInBrowser, ""},
      {"tel:+123", K::OpenInBrowser, ""},
      {"data:text/html,hi", K::Deny, ""},
      {"javascript:alert(1)", K::Deny, ""},
      {"file:///etc/passwd", K::Deny, ""},
      {"view-source:https://belvi.velkaro.com/", K::Deny, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TargetAction a = classify_target(rows(), "belvi", url(c.url));
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.app, c.app);
    if (c.kind == K::OpenInApp || c.kind == K::OpenInBrowser) {
      EXPECT_EQ(a.url, url(c.url));
    }
  }
}

TEST(Navigation, InitialAppUrlFromSsoStamp) {
  using nlohmann::json;
  const std::int64_t now = 1'800'000'000;
  const QUrl start = qel::registry::app_start_url(row("belvi"));
  const QUrl authorize = *qel::registry::authorize_url(rows(), row("belvi"));
  struct Case {
    const char* what;
    std::optional<json> stamp;
    std::optional<std::int64_t> now;
    QUrl want;
  };
  const Case cases[] = {
      {"71,999 s old", json(now - 71'999), now, start},
      {"72,000 s old", json(now - 72'000), now, authorize},
      {"in the future", json(now + 500), now, start},
      {"unsigned", json(static_cast<std::uint64_t>(now - 10)), now, start},
      {"far future unsigned", json(UINT64_MAX), now, start},
      {"a float", json(1.7e9), now, authorize},
      {"negative", json(-5), now, authorize},
      {"a text", json("1800000000"), now, authorize},
      {"absent", std::nullopt, now, authorize},
      {"clock before 1970", json(now), std::nullopt, start},
      {"zero", json(0), now, authorize},
  };
  for (const auto& c : cases) EXPECT_EQ(initial_url_from(row("belvi"), rows(), c.stamp, c.now), c.want) << c.what;
  // The identity provider always opens at its start page.
  EXPECT_EQ(initial_url_from(row("alvik"), rows(), std::nullopt, now), qel::registry::app_start_url(row("alvik")));
}

TEST(Navigation, UserAgent) {
  EXPECT_EQ(user_agent_text("X11; Linux x86_64", "141.0.3537.57"),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 "
            "Safari/537.36 Edg/141.0.3537.57 QELDesktop/0.2.1");
  // A version without a dot is used whole in both places.
  EXPECT_EQ(user_agent_text("P", "102"),
            "Mozilla/5.0 (P) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/102.0.0.0 Safari/537.36 Edg/102 "
            "QELDesktop/0.2.1");
  EXPECT_NE(user_agent_text("P", "").find("Chrome/140.0.0.0 Safari/537.36 Edg/140.0.0.0 "), std::string::npos);
  EXPECT_EQ(platform_token().rfind("X11; Linux ", 0), 0u);
}

TEST(Navigation, WindowTitle) {
  EXPECT_EQ(window_title_text(rows(), "belvi", std::string("Quizzes")), "Belvi \u2014 Quizzes");
  EXPECT_EQ(window_title_text(rows(), "belvi", std::string("  Quizzes \n")), "Belvi \u2014 Quizzes");
  EXPECT_EQ(window_title_text(rows(), "belvi", std::string("Belvi")), "Belvi");
  EXPECT_EQ(window_title_text(rows(), "belvi", std::string(" \t ")), "Belvi");
  EXPECT_EQ(window_title_text(rows(), "belvi", std::nullopt), "Belvi");
  EXPECT_EQ(window_title_text(rows(), "nope", std::string("X")), "QEL \u2014 X");
}

TEST(Navigation, AppEventPayload) {
  EXPECT_EQ(app_event_json("belvi", std::nullopt, std::nullopt), R"({"key":"belvi"})");
  EXPECT_EQ(app_event_json("belvi", std::string("https://b/x?q=1"), std::nullopt),
            R"({"key":"belvi","url":"https://b/x?q=1"})");
  EXPECT_EQ(app_event_json("belvi", std::nullopt, std::string("T \"q\"")), R"({"key":"belvi","title":"T \"q\""})");
}

TEST(Navigation, BrowserHandOffQuietPeriod) {
  struct Step {
    const char* url;
    std::int64_t at;
    bool opened;
  };
  const std::vector<std::vector<Step>> runs = {
      {{"A", 0, true}, {"A", 2'900, false}},
      {{"A", 0, true}, {"A", 3'000, true}},
      // A repeat inside the period does not extend it.
      {{"A", 0, true}, {"A", 2'000, false}, {"A", 3'000, true}},
      // One URL is remembered: A, B, A all open.
      {{"A", 0, true}, {"B", 100, true}, {"A", 200, true}},
      // A clock that went back counts as inside the period.
      {{"A", 5'000, true}, {"A", 1'000, false}},
  };
  for (const auto& run : runs) {
    HandOffRecord record;
    for (const auto& s : run) EXPECT_EQ(record.admit(s.url, s.at), s.opened) << s.url << " at " << s.at;
  }
}

TEST(Navigation, NewWindowBudgetBoundsAStorm) {
  NewWindowBudget budget;
  int opened = 0;
  for (int i = 0; i < 100; ++i) opened += budget.admit("belvi", 1'000);
  EXPECT_EQ(opened, static_cast<int>(NewWindowBudget::kMaxWindows));
  // Another app has its own budget; the first one's comes back with time.
  EXPECT_TRUE(budget.admit("dessa", 1'000));
  EXPECT_FALSE(budget.admit("belvi", 1'000 + NewWindowBudget::kPeriodMs - 1));
  EXPECT_TRUE(budget.admit("belvi", 1'000 + NewWindowBudget::kPeriodMs));
}

// A held-back hand-over is no hand-over: the same URL asked for next is no repeat of it, and the
// gate is not asked for a repeat.
TEST(Navigation, BrowserHandOffHeldBackIsNotRecorded) {
  HandOffRecord record;
  int asked = 0;
  EXPECT_FALSE(record.admit("A", 0, [&] { return ++asked, false; }));
  EXPECT_TRUE(record.admit("A", 100, [&] { return ++asked, true; }));
  EXPECT_FALSE(record.admit("A", 200, [&] { return ++asked, true; }));
  EXPECT_EQ(asked, 2);
}

// Generated tries of a few apps' pages at random moments, some at once after another: for each app at most
// one hand-over within any minute, one whenever none went in the minute before, and the stops told once a
// minute of trying, the first stop always.
TEST(Navigation, HandOverGateOncePerMinutePerApp) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 gen(seed);
    HandOverGate gate;
    const char* keys[] = {"belvi", "dessa"};
    std::map<std::string, std::vector<std::int64_t>> sent, told;
    std::int64_t now = 1'000;
    for (int i = 0; i < 300; ++i) {
      const unsigned gap = gen() % 4;
      now += gap == 0 ? 0 : gap == 1 ? gen() % 2'000 : gap == 2 ? gen() % 30'000 : gen() % 90'000;
      const std::string key = keys[gen() % 2];
      auto& s = sent[key];
      auto& t = told[key];
      const bool none_for_a_minute = s.empty() || now - s.back() >= HandOverGate::kPageEveryMs;
      if (gate.page_may(key, now)) {
        EXPECT_TRUE(none_for_a_minute) << key << " at " << now;
        s.push_back(now);
        continue;
      }
      EXPECT_FALSE(none_for_a_minute) << key << " at " << now;
      const bool told_in_the_minute = !t.empty() && now - t.back() < HandOverGate::kPageEveryMs;
      EXPECT_EQ(gate.log_stop(key, now), !told_in_the_minute) << key << " at " << now;
      if (!told_in_the_minute) t.push_back(now);
    }
    EXPECT_GE(sent["belvi"].size(), 2u);
  }
}

// The person sending the view to a new page gives it its own first hand-over again; a clock that went back
// counts as inside the minute.
TEST(Navigation, HandOverGateForgetAndClockBack) {
  HandOverGate gate;
  EXPECT_TRUE(gate.page_may("belvi", 10'000));
  EXPECT_FALSE(gate.page_may("belvi", 20'000));
  EXPECT_FALSE(gate.page_may("belvi", 5'000));
  EXPECT_TRUE(gate.page_may("dessa", 20'000));
  gate.forget("belvi");
  EXPECT_TRUE(gate.page_may("belvi", 20'001));
  EXPECT_FALSE(gate.page_may("belvi", 20'002));
}

}  // namespace

// The session tick's decisions, pass by pass on a virtual timeline, against a
// recording stand-in for the views and the UI.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "src/auth.h"
#include "src/registry.h"

namespace auth = qel::auth;

namespace {

// Fixed page URLs the views are put on. kElsewhere is on none of the registry's origins.
const char kAlvikHome[] = "https://alvik.velkaro.com/home";
const char kAlvikLogin[] = "https://alvik.velkaro.com/login";
const char kBelviLogin[] = "https://belvi.velkaro.com/login";
const char kBelviHome[] = "https://belvi.velkaro.com/dashboard";
const char kBelviCallback[] = "https://belvi.velkaro.com/sso/callback?code=1";
const char kBelviSsoStart[] = "https://belvi.velkaro.com/sso/start";
const char kElsewhere[] = "https://example.org/";

// Keeps views, loaded keys and the focus session in plain containers and records each port call as
// a string, so a test can set up a state, run passes, and then read what auth_tick did.
class FakePorts : public auth::TickPorts {
 public:
  std::map<std::string, std::optional<QUrl>> views;  // a view per key; none: URL unreadable
  std::set<std::string> loaded;
  bool background = true;
  std::optional<std::string> focus;
  std::vector<std::string> calls;

  void show(const std::string& key, const char* url) { views[key] = QUrl(url); }

  bool view_exists(const std::string& key) override { return views.count(key) > 0; }
  // Returns nullopt both when there is no view and when its URL is unreadable; view_exists is what
  // tells the two apart.
  std::optional<QUrl> view_url(const std::string& key) override {
    auto it = views.find(key);
    return it == views.end() ? std::nullopt : it->second;
  }
  bool is_loaded(const std::string& key) override { return loaded.count(key) > 0; }
  // Returns true only when the key was not loaded yet, as set insertion does.
  bool add_loaded(const std::string& key) override { return loaded.insert(key).second; }
  void layout() override { calls.push_back("layout"); }
  void emit_loaded(const std::string& key, const QUrl& url) override {
    calls.push_back("loaded:" + key + " " + url.toString().toStdString());
  }
  void mark_syncing(const std::string& key) override {
    // Syncing takes the view out of loaded, so it stays hidden until a later pass reveals it.
    loaded.erase(key);
    calls.push_back("syncing:" + key);
  }
  void navigate(const std::string& key, const QUrl& url) override {
    calls.push_back("navigate:" + key + " " + url.path().toStdString());
    // The view's URL changes at once, so the next pass already sees the new page.
    views[key] = url;
  }
  // Closing the SSO apps drops their views and loaded flags but leaves Alvik's view.
  void close_sso_apps() override {
    calls.push_back("close_sso");
    for (const char* k : {"belvi", "corra", "dessa"}) {
      views.erase(k);
      loaded.erase(k);
    }
  }
  void reset_session_store() override { calls.push_back("reset_store"); }
  void forget_visited_pages() override { calls.push_back("forget_visited"); }
  void emit_auth(bool signed_in) override { calls.push_back(signed_in ? "auth:true" : "auth:false"); }
  bool background_signin_on() override { return background; }
  void open_apps(std::vector<std::string> keys) override {
    std::string s = "open:";
    for (const auto& k : keys) s += k + ",";
    calls.push_back(s);
  }
  bool store_focus_session(const std::optional<std::string>& key) override {
    // Returns true only on a change, which lets the focus test expect one announcement per change
    // rather than one per pass.
    if (key == focus) return false;
    focus = key;
    return true;
  }
  void emit_focus_session(const std::optional<std::string>& key) override {
    calls.push_back("focus:" + key.value_or("null"));
  }
  // The calls since the last look.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

class Tick : public ::testing::Test {
 protected:
  // AUTH_STATE and SIGNED_IN_APPS are shared globals, so each test clears them first; without
  // this, one test's sign-in would carry into the next.
  void SetUp() override {
    auth::AUTH_STATE = 0;
    // The set has its own mutex, taken here and in signed_in_apps.
    std::lock_guard lock(auth::SIGNED_IN_APPS.mutex);
    auth::SIGNED_IN_APPS.keys.clear();
  }
  // Each pass is one call of auth_tick at a virtual time in milliseconds, so nothing waits in real
  // time.
  void pass(std::int64_t at_ms) { auth::auth_tick(io, rows, st, at_ms); }
  // Passes every 400 ms from `from` up to and including `to`.
  void passes(std::int64_t from, std::int64_t to) {
    // For example, passes(0, 3200) runs nine passes: at 0, 400, and so on up to 3200.
    for (std::int64_t t = from; t <= to; t += 400) pass(t);
  }
  std::set<std::string> signed_in_apps() {
    std::lock_guard lock(auth::SIGNED_IN_APPS.mutex);
    return auth::SIGNED_IN_APPS.keys;
  }

  std::vector<qel::registry::RegistryApp> rows = qel::registry::build_registry();
  auth::TickState st;
  FakePorts io;
};

// Belvi's home and SSO-start pages are revealed on the first pass. Its login page is revealed
// after 4 s hidden, and the callback page after 10 s. A page off Belvi's origin is not revealed,
// checked here up to 25 s.
TEST_F(Tick, RevealRulesForAHiddenSsoApp) {
  struct Case {
    const char* url;
    std::int64_t not_yet;  // a pass at this time must not reveal (-1: none to check)
    std::int64_t revealed;  // the first pass at this time reveals (-1: never, checked up to 25 s)
  } cases[] = {
      {kBelviHome, -1, 0},
      {kBelviSsoStart, -1, 0},
      {kBelviLogin, 3900, 4000},
      {kBelviCallback, 9900, 10000},
      {kElsewhere, 25000, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Resets both the tick state and the fake, so no timer from the previous case carries over.
    st = {};
    io = {};
    io.show("belvi", c.url);
    pass(0);
    if (c.not_yet >= 0) {
      pass(c.not_yet);
      EXPECT_EQ(io.loaded.count("belvi"), 0u);
    }
    if (c.revealed < 0) {
      EXPECT_EQ(io.loaded.count("belvi"), 0u);
      continue;
    }
    pass(c.revealed);
    EXPECT_EQ(io.loaded.count("belvi"), 1u);
    auto calls = io.take();
    // Exactly one loaded event carries the page's URL, and the view's hidden timer is cleared once
    // the view is shown.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "loaded:belvi " + QUrl(c.url).toString().toStdString()), 1);
    EXPECT_FALSE(st.hidden_since.count("belvi"));
  }
}

TEST_F(Tick, TheTwentySecondRuleCountsFromTheFirstTimeHidden) {
  io.show("belvi", kBelviCallback);
  pass(0);  // hidden from 0
  io.loaded.insert("belvi");  // the page-load handler showed it
  passes(400, 30'000);
  io.loaded.erase("belvi");  // hidden again, on a page it has only just reached
  io.views["belvi"] = QUrl("https://belvi.velkaro.com/sso/callback?code=2");
  // Dates the callback page's class to 30 s, so the callback page's own 10 s wait has not passed
  // at 30.4 s and cannot be what reveals the view.
  st.class_since["belvi"] = {qel::webviews::UrlClass::Neutral, 30'000};
  // The view is still revealed at 30.4 s, because its hidden time counts from the first pass at 0,
  // long past twenty seconds.
  pass(30'400);
  EXPECT_EQ(io.loaded.count("belvi"), 1u);
}

// In the same first pass, Alvik is counted as signed in but never loaded, while Belvi on its home
// page is both signed in and revealed.
TEST_F(Tick, AlvikIsNeverRevealedAndAppsAreTrackedAtOnce) {
  io.show("alvik", kAlvikHome);
  io.show("belvi", kBelviHome);
  pass(0);
  EXPECT_EQ(signed_in_apps(), (std::set<std::string>{"alvik", "belvi"}));
  EXPECT_EQ(io.loaded, (std::set<std::string>{"belvi"}));
  EXPECT_EQ(int(auth::AUTH_STATE.load()), 0);  // not settled yet
  io.show("belvi", kBelviLogin);
  pass(400);
  // Once Belvi is on its login page, the next pass takes it out of the signed-in set.
  EXPECT_EQ(signed_in_apps(), (std::set<std::string>{"alvik"}));
  // A view that goes away loses its memory.
  io.views.erase("belvi");
  pass(800);
  EXPECT_FALSE(st.class_since.count("belvi"));
  EXPECT_FALSE(st.hidden_since.count("belvi"));
}

TEST_F(Tick, AlvikSignsInOnceSettledAndTheOthersFollow) {
  io.show("alvik", kAlvikHome);
  io.show("belvi", kBelviLogin);   // open, signed out: synced
  io.show("dessa", "https://dessa.velkaro.com/app/home");  // open, signed in: left alone
  io.loaded = {"belvi", "dessa"};
  passes(0, 2800);
  EXPECT_EQ(int(auth::AUTH_STATE.load()), 0);
  io.take();
  // Alvik's home page settles as signed in between 2.8 s and 3.2 s. Then, in this order: auth:true
  // is sent, Corra, which had no view, is opened, and Belvi, open on its login page, is synced to
  // a /login URL. Dessa, already signed in, is left alone.
  pass(3200);
  EXPECT_EQ(int(auth::AUTH_STATE.load()), 1);
  EXPECT_EQ(io.take(), (std::vector<std::string>{"auth:true", "open:corra,", "syncing:belvi", "navigate:belvi /login"}));
  EXPECT_EQ(st.last_alvik_state, auth::AlvikState::SignedIn);
  EXPECT_EQ(st.last_resync.at("belvi"), 3200);
  // That sync counts as Belvi's last resync for the once-a-minute limit, and it hides Belvi again
  // from 3.2 s.
  EXPECT_EQ(st.hidden_since.at("belvi"), 3200);
  // Later passes only keep the state.
  passes(3600, 6000);
  auto later = io.take();
  // auth:true is sent once, on the change, and not on every later pass while signed in.
  EXPECT_EQ(std::count(later.begin(), later.end(), "auth:true"), 0);
  EXPECT_EQ(int(auth::AUTH_STATE.load()), 1);
}

TEST_F(Tick, BackgroundSigninOffStillSyncsTheOpenApps) {
  io.background = false;
  io.show("alvik", kAlvikHome);
  io.show("corra", "https://corra.velkaro.com/");  // Corra's login page is "/"
  passes(0, 3200);
  auto calls = io.take();
  // With background sign-in off, no apps are opened, but Corra, already open on its login page
  // "/", is still sent to a /login URL.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("open:", 0) == 0; }), 0);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "navigate:corra /login"), calls.end());
}

TEST_F(Tick, AlvikSignedOutClosesTheOthersOnlyAfterASignIn) {
  // Starting on the login page: signed out, nothing closed.
  io.show("alvik", kAlvikLogin);
  io.show("belvi", kBelviHome);
  passes(0, 3200);
  // Starting on Alvik's login page settles as signed out (state 2) and closes and forgets nothing,
  // since no session was there to end.
  EXPECT_EQ(int(auth::AUTH_STATE.load()), 2);
  auto calls = io.take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close_sso"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "forget_visited"), 0);

  io.show("alvik", kAlvikHome);
  passes(3600, 6800);
  EXPECT_EQ(int(auth::AUTH_STATE.load()), 1);
  io.take();
  io.show("alvik", kAlvikLogin);
  passes(7200, 10'400);
  EXPECT_EQ(int(auth::AUTH_STATE.load()), 2);
  // The person's session ended: the pages they visited go with it.
  EXPECT_EQ(io.take(), (std::vector<std::string>{"close_sso", "reset_store", "forget_visited", "auth:false"}));
  EXPECT_TRUE(signed_in_apps().empty());
  // Only Alvik's per-view memory is left, because the other views were closed.
  EXPECT_EQ(st.class_since.size(), 1u);
  EXPECT_TRUE(st.class_since.count("alvik"));
}

TEST_F(Tick, NeutralAlvikPagesKeepTheState) {
  io.show("alvik", "https://alvik.velkaro.com/about");
  passes(0, 3200);
  EXPECT_EQ(int(auth::AUTH_STATE.load()), 0);
  io.show("alvik", kAlvikHome);
  passes(3600, 6800);
  io.show("alvik", "https://alvik.velkaro.com/about");
  auth::AUTH_STATE = 2;  // as a sign-out task would have left it
  passes(7200, 10'400);
  // While Alvik is on a neutral page, the tick keeps its last settled state and writes it again,
  // so the 2 set from outside goes back to 1.
  EXPECT_EQ(int(auth::AUTH_STATE.load()), 1);
}

TEST_F(Tick, ResyncAtMostOnceAMinuteCountingTheSigninSync) {
  io.show("alvik", kAlvikHome);
  io.show("belvi", kBelviLogin);
  passes(0, 3200);  // the sign-in sync sends belvi away at 3.2 s
  io.take();
  io.show("belvi", kBelviLogin);  // back on its login page
  passes(3600, 63'000);
  auto calls = io.take();
  // No resync happens from 3.6 s to 63 s, since that is within a minute of the sign-in sync at 3.2
  // s.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "navigate:belvi /login"), 0);
  passes(63'200, 63'200);
  // 63.2 s is exactly 60 s after 3.2 s, the first time another resync is allowed.
  EXPECT_EQ(io.take(), (std::vector<std::string>{"navigate:belvi /login"}));

  // Alvik's login page asked for by a client counts; without client_id it does not.
  struct Case {
    const char* url;
    bool resynced;
  } cases[] = {
      {"https://alvik.velkaro.com/login?client_id=corra&redirect_uri=x", true},
      {"https://alvik.velkaro.com/login?next=1", false},
  };
  std::int64_t t = 70'000;
  for (const auto& c : cases) {
    io.show("corra", c.url);
    passes(t, t + 3600);
    auto got = io.take();
    // Corra on Alvik's login page is synced again only when the query names a client_id.
    EXPECT_EQ(std::count(got.begin(), got.end(), "navigate:corra /login"), c.resynced ? 1 : 0) << c.url;
    t += 70'000;
    // Clears Corra's resync time so that each case starts without an earlier resync holding it
    // back.
    st.last_resync.erase("corra");
  }
}

// A view on one of its app's route patterns becomes the focus session, and the focus keeps its
// view while that view stays on the pattern, even when another app joins. A change is announced
// once, and a step with no matching page announces null.
TEST_F(Tick, FocusSessionFollowsThePagesAndIsAnnouncedOnChange) {
  struct Step {
    std::map<std::string, const char*> pages;
    std::optional<std::string> announced;  // none: nothing sent
  } steps[] = {
      {{}, std::nullopt},
      {{{"belvi", "https://belvi.velkaro.com/quizzes/7/take"}}, "focus:belvi"},
      {{{"belvi", "https://belvi.velkaro.com/quizzes/7/take"}}, std::nullopt},
      {{{"belvi", "https://belvi.velkaro.com/quizzes/7/take"}, {"dessa", "https://dessa.velkaro.com/meet/x"}},
       std::nullopt},
      {{{"dessa", "https://dessa.velkaro.com/meet/x"}}, "focus:dessa"},
      {{}, "focus:null"},
  };
  std::int64_t t = 0;
  for (const auto& step : steps) {
    io.views.clear();
    for (const auto& [k, u] : step.pages) io.show(k, u);
    // Both views are marked loaded in every step, so each step's result depends only on its pages.
    io.loaded = {"belvi", "dessa"};
    // t += 400 moves the time forward and passes the new time, so the steps are 400 ms apart.
    pass(t += 400);
    std::vector<std::string> focus;
    for (const auto& c : io.take())
      if (c.rfind("focus:", 0) == 0) focus.push_back(c);
    EXPECT_EQ(focus, step.announced ? std::vector<std::string>{*step.announced} : std::vector<std::string>{}) << t;
  }
}

}  // namespace

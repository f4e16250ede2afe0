// The four hosted apps in the real program, served by the fake provider.

#include "apps_fixture.h"
#include "screen.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTime>

#include <algorithm>
#include <map>

namespace e2e {
namespace {

using nlohmann::json;

std::string visibility(Program& p, const std::string& url) {
  Reply r = p.eval("document.visibilityState", url.c_str());
  return r.ok ? r.value.get<std::string>() : "unreachable: " + r.error;
}

// Events of one app, as "name url-or-title" lines, in the order sent.
std::vector<std::string> app_events(const json& events, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const json& v = e["payload"];
    const std::string name = e["event"];
    if (name == "qel://syncing" && v == key) out.push_back("syncing");
    if (!v.is_object() || v.value("key", "") != key) continue;
    if (name == "qel://loading") out.push_back("loading " + v.value("url", ""));
    if (name == "qel://loaded") out.push_back("loaded " + v.value("url", ""));
    if (name == "qel://title") out.push_back("title " + v.value("title", ""));
  }
  return out;
}

std::optional<json> session(const Home& home) {
  std::optional<QByteArray> text = home.read("session.json");
  if (!text) return std::nullopt;
  json j = json::parse(text->toStdString(), nullptr, false);
  return j.is_object() ? std::optional<json>(j) : std::nullopt;
}

TEST_F(AppsTest, EachAppOpensHiddenAndShowsOnceLoaded) {
  for (const char* key : kApps) {
    SCOPED_TRACE(key);
    const std::string loaded = open_loaded(key);
    ASSERT_FALSE(loaded.empty());
    const std::string start = Provider::url(key, std::string(key) == "alvik"   ? "/home"
                                                 : std::string(key) == "belvi" ? "/dashboard"
                                                 : std::string(key) == "corra" ? "/attendance"
                                                                               : "/app");
    EXPECT_EQ(loaded, start);
    EXPECT_TRUE(wait_until([&] { return visibility(p(), loaded) == "visible"; }, 10000)) << visibility(p(), loaded);
    const json all = events();
    const std::vector<std::string> seen = app_events(all, key);
    // Loading comes first, the loaded start page after it; the title is reported.
    ASSERT_FALSE(seen.empty()) << all.dump();
    // (Alvik the UI opened as it started: its load may have begun before the test listened, though its page
    // came only after.)
    if (std::string(key) != "alvik") {
      EXPECT_EQ(seen.front().rfind("loading ", 0), 0u) << all.dump();
    }
    const auto loaded_at = std::find(seen.begin(), seen.end(), "loaded " + start);
    EXPECT_NE(loaded_at, seen.end()) << all.dump();
    EXPECT_NE(std::find_if(seen.begin(), seen.end(), [](const std::string& s) { return s.rfind("title ", 0) == 0; }),
              seen.end())
        << all.dump();
  }
  // Only the active app is shown: the last one opened.
  EXPECT_EQ(visibility(p(), Provider::url("alvik", "/home")), "hidden");
}

// A single-sign-on app goes through Alvik's authorize page, comes back on its
// callback with a code, and the completed sign-on is stamped; the next start
// opens the app directly.
TEST_F(AppsTest, SingleSignOnRoundTripIsStampedAndSkippedNextTime) {
  const qint64 before = QDateTime::currentSecsSinceEpoch();
  ASSERT_FALSE(open_loaded("corra").empty());
  ASSERT_TRUE(provider.wait_for_request([](const json& r) {
    return r["host"] == "alvik.velkaro.com" && r["path"] == "/login" &&
           r["query"].get<std::string>().find("client_id=discipline_attendance") != std::string::npos;
  }));
  ASSERT_TRUE(provider.wait_for_request(
      [](const json& r) { return r["host"] == "corra.velkaro.com" && r["path"] == "/sso/callback"; }));

  // The authorize page and the callback never revealed the app.
  const std::vector<std::string> seen = app_events(events(), "corra");
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().rfind("loading https://alvik.velkaro.com/login?", 0), 0u) << seen.front();
  for (const std::string& s : seen) {
    if (s.rfind("loaded ", 0) == 0) {
      EXPECT_EQ(s, "loaded " + Provider::url("corra", "/attendance"));
      break;
    }
  }

  std::optional<json> stamp;
  ASSERT_TRUE(wait_until([&] { return (stamp = session(home)) && stamp->contains("sso.corra"); }, 10000));
  ASSERT_TRUE((*stamp)["sso.corra"].is_number_integer()) << stamp->dump();
  const qint64 at = (*stamp)["sso.corra"];
  EXPECT_GE(at, before);
  EXPECT_LE(at, QDateTime::currentSecsSinceEpoch());

  // The background sign-in brought the other apps back on their callbacks too: each is stamped before the
  // restart, however late its callback page came in, or the next start rightly signs it in again.
  ASSERT_TRUE(wait_until([&] {
    stamp = session(home);
    return stamp && stamp->contains("sso.belvi") && stamp->contains("sso.dessa");
  }, waits::kStepMs)) << (stamp ? stamp->dump() : "no session file");

  // Within 20 hours the next start goes straight to the start page.
  program.reset();
  const size_t served = provider.requests().size();
  launch();
  ASSERT_FALSE(open_loaded("corra").empty());
  const json after = provider.requests();
  for (size_t i = served; i < after.size(); ++i)
    EXPECT_NE(after[i]["path"], "/login") << "went through the authorize page again: " << after.dump();
}

// Links to outside sites go to the system opener, at most once per 3 s for
// the same URL, and the app stays on its page.
TEST_F(AppsTest, OutsideLinksGoToTheSystemOpenerOncePerThreeSeconds) {
  const std::string page = playground("alvik");
  int clicks = 0;
  // Click on until the opener has been called twice and several clicks were held back: on a busy machine a click
  // takes a while, and fewer of them fit in the 3 s.
  ASSERT_TRUE(wait_until(
      [&] {
        if (click(page, "outside").ok) ++clicks;
        const int opened = static_cast<int>(home.opened().size());
        return opened >= 2 && clicks - opened >= 3;
      },
      waits::kStepMs, 250))
      << "opener calls: " << home.opened().size() << ", clicks: " << clicks;
  for (const QStringList& call : home.opened()) EXPECT_EQ(call, QStringList{"https://www.example.org/"});
  const std::vector<qint64> at = home.opened_at();
  ASSERT_GE(at.size(), 2u);
  // The stand-in stamps the moment it starts, a few milliseconds after the program chose to open, and that
  // delay differs from call to call.
  constexpr qint64 kStampSlackMs = 50;
  EXPECT_GE(at[1] - at[0], 3000 - kStampSlackMs);
  EXPECT_GT(clicks, 4);  // many were held back in between
  // The app went back to its page each time, and never showed the outside site.
  EXPECT_TRUE(p().wait_for_page(page));
  for (const std::string& url : p().pages()) EXPECT_EQ(url.find("example.org"), std::string::npos) << url;
}

TEST_F(AppsTest, MailAndPhoneLinksGoToTheSystemOpener) {
  const std::string page = playground("belvi");
  struct Case {
    const char* id;
    const char* url;
  };
  for (const Case& c : {Case{"tel", "tel:+4712345678"}, Case{"mailto", "mailto:office@velkaro.com"}}) {
    SCOPED_TRACE(c.id);
    const size_t before = home.opened().size();
    Reply clicked = click(page, c.id);
    ASSERT_TRUE(clicked.ok) << clicked.error << " pages: " << json(p().pages()).dump();
    ASSERT_TRUE(wait_until([&] { return home.opened().size() > before; }, 10000)) << p().diagnostics();
    EXPECT_EQ(home.opened().back(), QStringList{c.url});
  }
  // Each once: the engine does not hand them to the opener a second time.
  EXPECT_EQ(home.opened(), (std::vector<QStringList>{{"tel:+4712345678"}, {"mailto:office@velkaro.com"}}));
  EXPECT_TRUE(p().wait_for_page(page));
}

// Pop-ups of the app's own pages open in windows of their own; another app's
// page opens in that app; an outside page goes to the system opener.
TEST_F(AppsTest, PopUpsOpenForTheAppsOwnPagesAndCloseWhenTheyLeave) {
  const std::string page = playground("belvi");
  const std::string popup = Provider::url("belvi", "/t/popup");
  const auto popups = [&] {
    size_t n = 0;
    for (const std::string& url : p().pages()) n += url == popup;
    return n;
  };

  ASSERT_TRUE(click(page, "popup-same").ok);
  ASSERT_TRUE(wait_until([&] { return popups() == 1; }, 15000));
  // about:blank first, then a page of the app: the same kind of pop-up.
  ASSERT_TRUE(click(page, "popup-blank").ok);
  ASSERT_TRUE(wait_until([&] { return popups() == 2; }, 15000));

  // window.close() from the page closes its window.
  ASSERT_TRUE(p().eval("window.close(), true", popup.c_str()).ok);
  ASSERT_TRUE(wait_until([&] { return popups() == 1; }, 15000));

  // Leaving for an outside site: that URL goes to the opener and the pop-up closes.
  // The pop-up can go before the answer to a click made at once: the click comes just after it.
  ASSERT_TRUE(wait_until([&] {
    return p().eval("document.readyState === 'complete' && !!document.getElementById('leave')", popup.c_str()).value ==
           true;
  }, 10000));
  Reply left = p().eval_gesture("setTimeout(() => document.getElementById('leave').click(), 50), true", popup.c_str());
  ASSERT_TRUE(left.ok) << left.error << " pages: " << json(p().pages()).dump();
  ASSERT_TRUE(wait_until([&] { return popups() == 0; }, 15000));
  ASSERT_TRUE(wait_until([&] { return !home.opened().empty(); }, 5000));
  EXPECT_EQ(home.opened().back(), QStringList{"https://www.example.org/"});

  // Another app's page: that app becomes active there, no pop-up.
  ASSERT_TRUE(click(page, "popup-other").ok);
  const std::string other = Provider::url("alvik", "/t/other");
  EXPECT_TRUE(wait_for_event("qel://loaded", [&](const json& v) { return v.value("url", "") == other; }))
      << events().dump();
  EXPECT_TRUE(wait_for_event("qel://active", [](const json& v) { return v == json{{"key", "alvik"}}; }));

  // An outside page: to the opener, no pop-up.
  const size_t before = home.opened().size();
  ASSERT_TRUE(click(page, "popup-outside").ok);
  ASSERT_TRUE(wait_until([&] { return home.opened().size() > before; }, 10000));
  EXPECT_EQ(home.opened().back(), QStringList{"https://www.example.org/news"});
  EXPECT_EQ(popups(), 0u);
}

TEST_F(AppsTest, DownloadsReportTheirEnd) {
  const std::string page = playground("dessa");
  ASSERT_TRUE(click(page, "download-ok").ok);
  std::optional<json> ok = wait_for_event("qel://download", [](const json& v) { return v.value("success", false); });
  ASSERT_TRUE(ok) << events().dump();
  // Keys in this order: success, then path.
  EXPECT_EQ(p().eval("Object.keys(window.__events.find(e => e.event === 'qel://download').payload)").value,
            json({"success", "path"}));
  const QString path = QString::fromStdString(ok->value("path", ""));
  EXPECT_TRUE(path.endsWith("report.txt")) << ok->dump();
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  EXPECT_EQ(file.readAll(), QByteArray("report line\n").repeated(100));

  ASSERT_TRUE(click(page, "download-fail").ok);
  std::optional<json> failed =
      wait_for_event("qel://download", [](const json& v) { return v.value("success", true) == false; });
  ASSERT_TRUE(failed) << provider.requests().dump();
  // It names the file it was to become, beside the good one, and nothing is there.
  ASSERT_TRUE((*failed)["path"].is_string()) << failed->dump();
  const QFileInfo broken(QString::fromStdString((*failed)["path"].get<std::string>()));
  EXPECT_EQ(broken.fileName().toStdString(), "broken.bin") << failed->dump();
  EXPECT_EQ(broken.absolutePath().toStdString(), QFileInfo(path).absolutePath().toStdString()) << failed->dump();
  EXPECT_FALSE(broken.exists()) << failed->dump();
}

// The shell's theme reaches every open app; an app's own switch reaches the
// shell and the other apps.
// Theme tests: Alvik and Corra open, each page recording which theme pushes ask it to save the theme to the
// person's account. (What may drop a report the program holds back is tested on a virtual clock.)
class ThemeTest : public AppsTest {
 protected:
  void SetUp() override {
    AppsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(open_loaded("alvik").empty());
    ASSERT_FALSE(open_loaded("corra").empty());
    const char* record = "window.__persist = [], addEventListener('qel:set-theme', e => __persist.push(e.detail.persist)), true";
    ASSERT_TRUE(in_page(alvik, record).ok);
    ASSERT_TRUE(in_page(corra, record).ok);
  }
  // The theme the page's own script reads back from its document.
  ::testing::AssertionResult shows(const char* who, const std::string& page, const char* read, const std::string& theme) {
    if (wait_until([&] {
          Reply r = p().eval(read, page.c_str());
          return r.ok && r.value == theme;
        }, waits::kStepMs))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << who << " never showed " << theme << "; events: " << events().dump();
  }
  ::testing::AssertionResult alvik_shows(const std::string& theme) {
    return shows("Alvik", alvik, "document.documentElement.className", theme);
  }
  ::testing::AssertionResult corra_shows(const std::string& theme) {
    return shows("Corra", corra, "document.documentElement.getAttribute('data-theme')", theme);
  }
  std::vector<std::string> theme_events() {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e["event"] == "qel://app-theme") out.push_back(e["payload"].get<std::string>());
    return out;
  }
  const std::string alvik = Provider::url("alvik", "/home"), corra = Provider::url("corra", "/attendance");
};

// The person picks dark in the settings: every app shows it; Alvik keeps it for the account, the others only show it.
TEST_F(ThemeTest, ThePersonsPickReachesEveryApp) {
  ASSERT_TRUE(p().invoke("set_window_theme", {{"theme", "dark"}, {"user", true}}).ok);
  EXPECT_TRUE(alvik_shows("dark"));
  EXPECT_TRUE(corra_shows("dark"));
  EXPECT_EQ(p().eval("window.__persist", alvik.c_str()).value, json::array({true}));
  EXPECT_EQ(p().eval("window.__persist", corra.c_str()).value, json::array({false}));
}

// Corra's own switch: the shell hears it, Alvik follows and keeps it for the account, the setting is kept.
TEST_F(ThemeTest, AnAppsOwnSwitchReachesTheShellAlvikAndTheSetting) {
  ASSERT_TRUE(p().invoke("set_window_theme", {{"theme", "dark"}, {"user", true}}).ok);
  ASSERT_TRUE(corra_shows("dark"));
  ASSERT_TRUE(alvik_shows("dark"));
  ASSERT_TRUE(in_page(corra, "setPageTheme('light'), true").ok);
  EXPECT_TRUE(wait_for_event("qel://app-theme", [](const json& v) { return v == "light"; })) << events().dump();
  EXPECT_TRUE(alvik_shows("light"));
  EXPECT_EQ(p().eval("window.__persist.slice(-1)", alvik.c_str()).value, json::array({true}));
  EXPECT_TRUE(wait_until([&] {
    std::optional<QByteArray> s = home.read("settings.json");
    return s && json::parse(s->toStdString(), nullptr, false).value("alvikTheme", "") == "light";
  }, 10000));
}

// A page that reports its theme in a loop: its reports are taken together, and the last one stands.
TEST_F(ThemeTest, ReportsInALoopAreTakenTogether) {
  Reply flood = in_page(corra, R"((async () => {
    const calls = [];
    for (let i = 0; i < 2000; i++)
      calls.push(window.__webview__.invoke('web_theme', {theme: i % 2 ? 'dark' : 'light'}));
    await Promise.all(calls);
    return true;
  })())");
  ASSERT_TRUE(flood.ok) << flood.error;
  // The last report is dark: the last switch the shell hears, and what Alvik ends with.
  EXPECT_TRUE(wait_until([&] {
    auto heard = theme_events();
    return !heard.empty() && heard.back() == "dark";
  }, 20000)) << events().dump();
  EXPECT_TRUE(alvik_shows("dark"));
  EXPECT_LT(theme_events().size(), 200u) << "one switch per report";
}

// A page going full screen takes the whole window for its view, and gives it
// back. (The window's own full-screen state needs a window manager to show.)
TEST_F(AppsTest, FullScreenTakesTheWindowAndGivesItBack) {
  const std::string page = playground("alvik");
  const auto size = [&](const char* url) {
    Reply r = p().eval("[innerWidth, innerHeight]", url);
    return r.ok ? r.value : json();
  };
  const json window = size(kShellPage), before = size(page.c_str());
  ASSERT_NE(before, window);  // the UI's bars leave the app less than the window
  Reply r = in_page(page, "document.documentElement.requestFullscreen().then(() => 'ok', e => String(e))");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "ok");
  EXPECT_TRUE(wait_until([&] { return p().eval("!!document.fullscreenElement", page.c_str()).value == true; }, 10000));
  EXPECT_TRUE(wait_until([&] { return size(page.c_str()) == size(kShellPage); }, 10000))
      << size(page.c_str()) << " " << size(kShellPage);
  ASSERT_TRUE(click(page, "exit-fullscreen").ok);
  EXPECT_TRUE(wait_until([&] { return size(page.c_str()) == before; }, 10000)) << size(page.c_str()) << " " << before;
}

// A hosted page may not call the UI's commands; its own commands are judged by
// the page it has committed, not by one it is still loading.
TEST_F(AppsTest, CommandsAreJudgedByTheCommittedPage) {
  const std::string page = playground("alvik");
  Reply ui = p().eval("window.__webview__.invoke('open_app', {key: 'belvi'}).then(() => 'allowed', e => String(e))",
                      page.c_str());
  ASSERT_TRUE(ui.ok) << ui.error;
  EXPECT_NE(ui.value.get<std::string>().find("not allowed by ACL"), std::string::npos) << ui.value;

  // Start a navigation to the maker's site (not an app origin), its answer held until the call below is answered.
  ASSERT_TRUE(provider.set_state({{"held_paths", json::array({"/slow-own"})}}));
  ASSERT_TRUE(p().eval("location.href = 'https://www.velkaro.com/slow-own', true", page.c_str()).ok);
  ASSERT_TRUE(provider.wait_for_request([](const json& r) { return r["path"] == "/slow-own"; }));
  // Still the app's page: allowed.
  Reply during = p().eval(
      "window.__webview__.invoke('web_theme', {theme: 'dark'}).then(() => 'allowed', e => String(e))", page.c_str());
  ASSERT_TRUE(provider.set_state({{"held_paths", json::array()}}));
  ASSERT_TRUE(during.ok) << during.error;
  EXPECT_EQ(during.value, "allowed");
  // Once the other page is committed the same call is refused.
  std::optional<std::string> own = p().wait_for_page("https://www.velkaro.com/slow-own");
  ASSERT_TRUE(own) << "pages: " << json(p().pages()).dump();
  Reply after = p().eval(
      "window.__webview__ ? window.__webview__.invoke('web_theme', {theme: 'light'}).then(() => 'allowed', e => String(e)) : 'no bridge'",
      own->c_str());
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_NE(after.value.get<std::string>().find("not allowed by ACL"), std::string::npos) << after.value;
}

// What a page does again and again, at any length, neither fills the log
// nor empties it: the start-up records stay.
TEST_F(AppsTest, APageCannotFillOrEmptyTheLog) {
  const std::string page = playground("belvi");
  const QByteArray start = home.read("logs/QEL.log").value_or(QByteArray());
  ASSERT_TRUE(start.contains("] opened")) << start.toStdString();
  const QByteArray first_line = start.left(start.indexOf('\n'));
  std::optional<std::string> url = p().wait_for_page(page);
  ASSERT_TRUE(url);
  Reply r = p().eval(R"((async () => {
    // Raw channel messages that Qt would quote whole in a warning.
    const huge = 'PAGE-TEXT'.repeat(350000);
    qt.webChannelTransport.send(JSON.stringify({type: 6, object: 'bridge', method: 0, args: [huge]}));
    qt.webChannelTransport.send(JSON.stringify({id: 1, data: huge}));
    for (let round = 0; round < 35; round++) {
      const calls = [];
      for (let i = 0; i < 1000; i++) calls.push(window.__webview__.invoke('web_badge', {count: i + 1}));
      await Promise.all(calls);
    }
    return true;
  })())", url->c_str(), 120000);
  ASSERT_TRUE(r.ok) << r.error;
  // A path of the page's choosing, 1.9 MB long.
  const std::string long_path = "/t/" + std::string(1'900'000, 'p');
  (void)p().eval("location.href = '" + long_path + "', true", url->c_str());
  EXPECT_TRUE(wait_until(
      [&] { return home.read("logs/QEL.log").value_or(QByteArray()).contains("[belvi] loading https://belvi.velkaro.com/t/ppp"); },
      20000));

  const QByteArray log = home.read("logs/QEL.log").value_or(QByteArray());
  EXPECT_TRUE(log.startsWith(first_line)) << "the start-up records are gone";
  EXPECT_FALSE(home.read("logs/QEL.log.1").has_value());
  EXPECT_FALSE(log.contains("PAGE-TEXT"));
  // An app's badge records are let through 30 a minute: the calls fit in one minute on most machines, and in a
  // few more on a slow one, each with its own 30. The span is read from the records' times, to the second.
  std::map<std::string, std::vector<int>> badges;  // seconds of the day of each app's badge records
  for (const QByteArray& line : log.split('\n')) {
    const qsizetype at = line.indexOf("] badge ");
    if (at < 0 || line.size() < 22) continue;
    const qsizetype open = line.lastIndexOf('[', at);
    const QTime time = QTime::fromString(QString::fromLatin1(line.mid(13, 8)), "HH:mm:ss");
    badges[line.mid(open + 1, at - open - 1).toStdString()].push_back(time.msecsSinceStartOfDay() / 1000);
  }
  std::size_t minutes = 1;
  for (const auto& [app, times] : badges) {
    int span = times.back() - times.front();
    if (span < 0) span += 24 * 3600;
    const std::size_t windows = 1 + static_cast<std::size_t>(span + 1) / 60;
    minutes = std::max(minutes, windows);
    EXPECT_LE(times.size(), 30 * windows) << app << ": " << times.size() << " badge records over " << span << " s";
  }
  EXPECT_LT(log.count("] badge "), static_cast<qsizetype>(40 * minutes));
  qsizetype longest = 0;
  for (const QByteArray& line : log.split('\n')) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 1000);
  EXPECT_FALSE(p().standard_output().contains("PAGE-TEXT"));
}

// Names of the top-level windows on the display.
std::string window_names() {
  QProcess p;
  p.start("xwininfo", {"-root", "-tree"});
  p.waitForFinished(5000);
  return p.readAllStandardOutput().toStdString();
}

std::size_t print_dialogs() {
  const std::string names = window_names();
  std::size_t n = 0;
  for (std::size_t at = names.find("\"Print"); at != std::string::npos; at = names.find("\"Print", at + 1)) ++n;
  return n;
}

// The page's own print() opens the print dialog; one at a time, however often
// the page asks.
TEST_F(AppsTest, PrintOpensThePrintDialog) {
  const std::string page = playground("corra");
  ASSERT_EQ(window_names().find("\"Print"), std::string::npos);
  ASSERT_TRUE(click(page, "print").ok);
  EXPECT_TRUE(wait_until([] { return window_names().find("\"Print") != std::string::npos; }, 15000))
      << window_names();
  // The program is not held up by the open dialog.
  EXPECT_TRUE(p().eval("1 + 1", page.c_str()).ok);
  ASSERT_EQ(print_dialogs(), 1u) << window_names();
  Reply more = in_page(page, R"((async () => {
    const calls = [];
    for (let i = 0; i < 30; i++) calls.push(window.__webview__.invoke('web_print', {}));
    for (let i = 0; i < 5; i++) window.print();
    return (await Promise.all(calls)).every(v => v === null);
  })())");
  ASSERT_TRUE(more.ok) << more.error;
  EXPECT_EQ(more.value, true);
  // Whatever the program had opened for them would be on the screen by now.
  ASSERT_TRUE(p().eval("new Promise(r => setTimeout(() => r(true), 1500))", page.c_str()).ok);
  EXPECT_EQ(print_dialogs(), 1u) << window_names();
}

// A person who follows links out again and again hands the system opener no
// more addresses than the new-window budget allows.
TEST_F(AppsTest, NavigatingOutRepeatedlyIsHeldToTheWindowBudget) {
  struct Case {
    const char* app;
    const char* target;  // followed by a number: a new address each time
  } cases[] = {{"dessa", "https://www.example.org/out"}, {"belvi", "mailto:office@velkaro.com?subject="}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    const std::string page = playground(c.app);
    const std::size_t first = home.opened().size();
    for (int i = 0; i < 12; ++i) {
      const std::size_t before = home.opened().size();
      ASSERT_TRUE(p().wait_for_page(page));
      // A link clicked as a person clicks it: what a page does by itself goes out only once.
      (void)p().eval_gesture("(() => { const a = document.createElement('a'); a.href = '" + std::string(c.target) +
                                 std::to_string(i) + "'; document.body.append(a); a.click(); return true; })()",
                             page.c_str());
      wait_until([&] { return home.opened().size() > before; }, 1000, 50);
    }
    const std::vector<qint64> all = home.opened_at();
    const std::vector<qint64> at(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    ASSERT_GE(at.size(), 5u) << "the first ones go out";
    EXPECT_LT(at.size(), 12u);
    // The stand-in stamps the moment it starts, a few milliseconds after the program chose to open.
    constexpr qint64 kStampSlackMs = 200;
    for (std::size_t i = 0; i + 5 < at.size(); ++i) EXPECT_GE(at[i + 5] - at[i], 10'000 - kStampSlackMs) << i;
    EXPECT_TRUE(p().wait_for_page(page));
  }
}

// A pop-up opens where its page asked, also at the screen's corner.
TEST_F(AppsTest, PopUpsOpenWhereTheyAreAsked) {
  const std::string page = playground("belvi");
  const std::string popup = Provider::url("belvi", "/t/popup");
  struct Case {
    const char* features;
    Rect want;
  } cases[] = {{"left=0,top=0,width=400,height=300", {0, 0, 400, 300}},
               {"left=120,top=80,width=500,height=320", {120, 80, 500, 320}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.features);
    Reply r = in_page(page, "window.open('/t/popup', '_blank', '" + std::string(c.features) + "'), true");
    ASSERT_TRUE(r.ok) << r.error;
    std::string ids, hints;
    std::optional<Rect> got;
    EXPECT_TRUE(wait_until(
        [&] {
          if (!xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(p().pid()), "--name", "^Pop-up$"}, &ids))
            return false;
          std::string text;
          if (!xdotool({"getwindowgeometry", "--shell", ids.substr(0, ids.find('\n'))}, &text)) return false;
          Rect g;
          std::sscanf(text.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &g.x, &g.y, &g.w, &g.h);
          got = g;
          // The window manager is told the place: the window's own size hints carry it.
          QProcess xprop;
          xprop.start("xprop", {"-id", QString::fromStdString(ids.substr(0, ids.find('\n'))), "WM_NORMAL_HINTS"});
          xprop.waitForFinished(5000);
          hints = xprop.readAllStandardOutput().toStdString();
          const std::string place =
              "specified location: " + std::to_string(c.want.x) + ", " + std::to_string(c.want.y);
          return g.x == c.want.x && g.y == c.want.y && g.w == c.want.w && g.h == c.want.h &&
                 hints.find(place) != std::string::npos;
        },
        15000))
        << (got ? std::to_string(got->x) + "," + std::to_string(got->y) + " " + std::to_string(got->w) + "x" +
                      std::to_string(got->h)
                : "no pop-up window")
        << "\n" << hints;
    ASSERT_TRUE(p().eval("window.close(), true", popup.c_str()).ok);
    ASSERT_TRUE(wait_until([&] { return !p().wait_for_page(popup, 100); }, 15000));
  }
}

}  // namespace
}  // namespace e2e

// What the hosted apps store lives apart from the UI's own: "Reset QEL" and a
// full sign-out leave nothing of it, and the UI keeps what it saved.

#include "apps_fixture.h"
#include "screen.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <csignal>

#include <sys/stat.h>

namespace e2e {
namespace {

using nlohmann::json;

// Puts something in every kind of storage a page has; `tag` names this page's share.
std::string store_js(const std::string& tag) {
  return R"((async () => {
    localStorage.setItem('t-)" + tag + R"(', 'v');
    await new Promise((ok, bad) => {
      const r = indexedDB.open('db-)" + tag + R"(', 1);
      r.onupgradeneeded = () => r.result.createObjectStore('s');
      r.onsuccess = () => { const t = r.result.transaction('s', 'readwrite'); t.objectStore('s').put('v', 'k');
                            t.oncomplete = () => { r.result.close(); ok(); }; t.onerror = bad; };
      r.onerror = bad;
    });
    await (await caches.open('c-)" + tag + R"(')).put('/x', new Response('y'));
    // The page script turns register() off on the container, not on its prototype.
    await ServiceWorkerContainer.prototype.register.call(navigator.serviceWorker, '/t/sw.js', {scope: '/t/'});
    await navigator.serviceWorker.ready;
    document.cookie = 'qel-)" + tag + R"(=v; max-age=3600; secure';
    return true;
  })())";
}

// What the page's origin holds of the tests' own storage.
constexpr const char* kLeft = R"((async () => ({
  local: Object.keys(localStorage).filter(k => k.startsWith('t-')).sort(),
  idb: (await indexedDB.databases()).map(d => d.name).filter(n => n.startsWith('db-')).sort(),
  caches: (await caches.keys()).filter(n => n.startsWith('c-')).sort(),
  workers: (await navigator.serviceWorker.getRegistrations()).length,
  cookies: document.cookie.split('; ').filter(c => c.startsWith('qel-')).map(c => c.split('=')[0]).sort(),
}))())";

json held(const std::vector<std::string>& tags, int workers) {
  json local = json::array(), idb = json::array(), caches = json::array(), cookies = json::array();
  for (const auto& t : tags) {
    local.push_back("t-" + t);
    idb.push_back("db-" + t);
    caches.push_back("c-" + t);
    cookies.push_back("qel-" + t);
  }
  return {{"local", local}, {"idb", idb}, {"caches", caches}, {"workers", workers}, {"cookies", cookies}};
}

class AppProfile : public AppsTest {
 protected:
  // Belvi through open_app, a pop-up of Belvi, Corra through navigate_app; each stores.
  void fill() {
    ASSERT_TRUE(p().eval("localStorage.setItem('ui-own', 'kept'), true").ok);
    const std::string belvi = playground("belvi");
    Reply r = in_page(belvi, store_js("belvi"));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(click(belvi, "popup-same").ok);
    const std::string popup = Provider::url("belvi", "/t/popup");
    // Listed while its load is still pending; stored into once its page is there.
    const std::string arrived = "location.href === " + json(popup).dump() + " && document.readyState === 'complete'";
    ASSERT_TRUE(wait_until([&] { return in_page(popup, arrived).value == true; }, 10000)) << json(p().pages()).dump();
    r = in_page(popup, store_js("popup"));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(p().eval("window.close(), true", popup.c_str()).ok);
    const std::string corra = playground("corra");
    r = in_page(corra, store_js("corra"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(in_page(belvi, kLeft).value, held({"belvi", "popup"}, 1));
    EXPECT_EQ(in_page(corra, kLeft).value, held({"corra"}, 1));
  }

  void wipe_with_popups_open(const std::string& command);

  void expect_wiped() {
    ASSERT_TRUE(wait_for_event("qel://signed-out", [](const json&) { return true; }, 30000)) << events().dump();
    // The UI's own saved state stays.
    EXPECT_EQ(p().eval("localStorage.getItem('ui-own')").value, "kept");
    // What the apps report from here on is about the pages opened again.
    ASSERT_TRUE(p().eval("window.__events = [], true").ok);
    for (const char* key : {"belvi", "corra"}) {
      SCOPED_TRACE(key);
      const std::string page = playground(key);
      EXPECT_EQ(in_page(page, kLeft).value, held({}, 0));
    }
  }
};

TEST_F(AppProfile, ResetLeavesNothingTheAppsStored) {
  ASSERT_TRUE(p().eval("window.__webview__.listen('qel://signed-out', e => window.__events.push({event: e.event, payload: e.payload})).then(() => true)").ok);
  fill();
  if (HasFatalFailure()) return;
  Reply r = p().invoke("reset_profile", json::object());
  ASSERT_TRUE(r.ok) << r.error;
  expect_wiped();
}

TEST_F(AppProfile, AFullSignOutLeavesNothingTheAppsStored) {
  ASSERT_TRUE(p().eval("window.__webview__.listen('qel://signed-out', e => window.__events.push({event: e.event, payload: e.payload})).then(() => true)").ok);
  fill();
  if (HasFatalFailure()) return;
  Reply r = p().invoke("sign_out", json::object(), kShellPage);
  ASSERT_TRUE(r.ok) << r.error;
  expect_wiped();
}

TEST_F(AppProfile, AQuitRightAfterAResetLeavesTheNextStartNothingOld) {
  fill();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(home.read("session.json").value_or("").contains("sso."));
  const QByteArray name = home.read(".content-profile").value_or("");
  // The worst moment for the quit: every worker of the program is busy (an opener that takes its time answers
  // only after a while), so the reset waits for one and runs only once the quit has ended the main loop.
  QFile opener(home.root() + "/bin/xdg-open");
  ASSERT_TRUE(opener.open(QIODevice::WriteOnly | QIODevice::Truncate));
  opener.write("#!/bin/sh\ndate +%s%3N >> \"$(dirname \"$0\")/../opened-at.txt\"\nexec sleep 8\n");
  opener.close();
  const int workers = QThread::idealThreadCount();
  ASSERT_TRUE(p().eval("for (let i = 0; i < " + std::to_string(workers) +
                       "; i++) window.__webview__.invoke('open_active_in_browser').catch(() => 0);"
                       "window.__webview__.invoke('reset_profile'); true").ok);
  ASSERT_TRUE(wait_until([&] { return int(home.opened_at().size()) >= workers; }, 20000)) << p().diagnostics();
  p().send_signal(SIGINT);
  // The exit waits for the busy workers (the opener's 8 s), never for the reset's 30 s wait for the old data.
  QElapsedTimer exit_took;
  exit_took.start();
  ASSERT_EQ(p().wait_for_exit(60000), 0) << p().diagnostics();
  EXPECT_LT(exit_took.elapsed(), 22'000) << p().diagnostics();
  // Done before the program ended.
  EXPECT_FALSE(home.read("session.json").value_or("").contains("sso."));
  EXPECT_NE(home.read(".content-profile"), name);

  launch();
  for (const char* key : {"belvi", "corra"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(in_page(playground(key), kLeft).value, held({}, 0));
  }
}

// A full sign-out cut off at any point by the program's own ways to end: the window closed (the program not kept
// running), a quit signal, a kill. Whatever step it had reached, the next start finds nothing the apps stored.
struct CutOff {
  const char* name;
  enum Kind { CloseWindow, Terminate, Kill } kind;
  int after_ms;  // after the sign-out was asked for (a close, from the page) or had started (a signal)
  bool popup = false;  // a pop-up of Belvi open meanwhile
  bool corra_signs_in = false;  // Corra's sign-in comes back once the sign-out is under way, before the close
};

void PrintTo(const CutOff& c, std::ostream* os) { *os << c.name; }

class SignOutCutOff : public AppsTest, public ::testing::WithParamInterface<CutOff> {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    // A page the last person visited, listed for the palette.
    ASSERT_TRUE(home.write("settings.json", R"({"keepRunning": false, "recent": [{"key": "belvi", "path": "/pupil-anna-report",
                                               "title": "Marks of Anna Example", "at": 1}]})"));
    ASSERT_TRUE(provider.start());
    if (GetParam().corra_signs_in) {
      ASSERT_TRUE(provider.set_state({{"held_paths", json::array({kCorraCallback})}}));
      // The sign-out can be stopped at its first step's last write, the fresh profile's name, while the gate is there.
      launch_env.insert("LD_PRELOAD", QEL_FAIL_CALLS);
      launch_env.insert("QEL_TEST_HOLD_FSYNC", ".content-profile.tmp-:" + gate());
    }
    launch();
  }
  QString gate() const { return home.root() + "/wipe-gate"; }
  static constexpr const char* kCorraCallback = "corra.velkaro.com/sso/callback";
};

TEST_P(SignOutCutOff, TheNextStartFindsNothingOld) {
  const CutOff& c = GetParam();
  const std::string belvi = playground("belvi");
  Reply r = in_page(belvi, store_js("belvi"));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(in_page(belvi, kLeft).value, held({"belvi"}, 1));
  if (c.popup) {
    ASSERT_TRUE(click(belvi, "popup-same").ok);
    ASSERT_TRUE(p().wait_for_page(Provider::url("belvi", "/t/popup"))) << json(p().pages()).dump();
  }
  ASSERT_TRUE(p().eval("window.__webview__.listen('qel://signout', e => window.__events.push({event: e.event, payload: "
                       "e.payload})).then(() => true)").ok);
  if (c.corra_signs_in) {
    // Corra's background sign-in held on its way back. The sign-out is stopped once under way, before it has
    // closed any view: the sign-in then comes back and finishes, and the window closes before the sign-out
    // goes on.
    ASSERT_TRUE(provider.wait_for_request(
        [](const json& r) { return r["host"] == "corra.velkaro.com" && r["path"] == "/sso/callback"; }));
    ASSERT_TRUE(QFile(gate()).open(QIODevice::WriteOnly));
    ASSERT_TRUE(p().eval("window.__webview__.invoke('sign_out').catch(() => 0); true").ok);
    ASSERT_TRUE(wait_until([&] { return p().standard_output().contains(".content-profile.tmp-"); }, waits::kStepMs))
        << p().diagnostics();
    // A page the UI lists meanwhile: its copy of the list still holds the last person's pages, which must not
    // be written back.
    ASSERT_TRUE(in_page(belvi, "history.pushState(null, '', '/t/late-visit'), document.title = 'Late visit', true").ok);
    ASSERT_TRUE(wait_until([&] { return p().standard_output().contains("the pages visited are not kept"); }, waits::kStepMs))
        << p().diagnostics();
    ASSERT_TRUE(provider.set_state({{"held_paths", json::array()}}));
    ASSERT_TRUE(wait_until([&] { return p().standard_output().contains("[corra] loaded https://corra.velkaro.com/sso/callback"); },
                           waits::kStepMs, 20))
        << p().diagnostics();
    const Reply closed = p().request_close();
    // The window gone, the sign-out's first step may end: there is no step after it to run.
    const bool gone = wait_until([&] {
      const std::vector<std::string> pages = p().pages();
      return std::find(pages.begin(), pages.end(), kShellPage) == pages.end();
    }, waits::kStepMs);
    ASSERT_TRUE(QFile::remove(gate()));
    ASSERT_TRUE(closed.ok) << closed.error << "\n" << p().diagnostics();
    ASSERT_TRUE(gone) << json(p().pages()).dump() << "\n" << p().diagnostics();
    ASSERT_EQ(p().wait_for_exit(waits::kStepMs), 0) << p().diagnostics();
  } else if (c.kind == CutOff::CloseWindow) {
    ASSERT_TRUE(p().eval("window.__webview__.invoke('sign_out').catch(() => 0); setTimeout(() => "
                         "window.__webview__.invoke('plugin:window|close', {}).catch(() => 0), " +
                         std::to_string(c.after_ms) + "); true").ok);
    ASSERT_EQ(p().wait_for_exit(waits::kStepMs), 0) << p().diagnostics();
  } else {
    ASSERT_TRUE(p().eval("window.__webview__.invoke('sign_out').catch(() => 0); true").ok);
    ASSERT_TRUE(wait_for_event("qel://signout", [](const json& v) { return v == "start"; })) << events().dump();
    if (c.after_ms > 0) pump(c.after_ms);
    if (c.kind == CutOff::Terminate) {
      p().send_signal(SIGTERM);
      ASSERT_EQ(p().wait_for_exit(waits::kStepMs), 0) << p().diagnostics();
    } else {
      p().kill_now();
      ASSERT_FALSE(p().running());
    }
  }
  EXPECT_FALSE(home.read("session.json").value_or("").contains("sso.")) << home.read("session.json").value_or("").toStdString();
  EXPECT_FALSE(home.read("settings.json").value_or("").contains("Anna")) << home.read("settings.json").value_or("").toStdString();

  launch();
  EXPECT_EQ(in_page(playground("belvi"), kLeft).value, held({}, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignOutCutOff,
    ::testing::Values(CutOff{"WindowClosedAtOnce", CutOff::CloseWindow, 0}, CutOff{"WindowClosedAfter300ms", CutOff::CloseWindow, 300},
                      CutOff{"WindowClosedAfter300msWithAPopUp", CutOff::CloseWindow, 300, true},
                      CutOff{"WindowClosedAfterASignInCameBack", CutOff::CloseWindow, 0, false, true},
                      CutOff{"WindowClosedAfter1600ms", CutOff::CloseWindow, 1600},
                      CutOff{"TerminatedAtItsStart", CutOff::Terminate, 0}, CutOff{"KilledAtItsStart", CutOff::Kill, 0},
                      CutOff{"KilledAfter1600ms", CutOff::Kill, 1600}),
    [](const ::testing::TestParamInfo<CutOff>& info) { return std::string(info.param.name); });

// Sends what the page stored to its server, one request at a time, every 100 ms; `tag` names the sender.
std::string beacon_js(const std::string& tag) {
  return R"((() => {
    (async () => {
      for (;;) {
        await fetch('/t/echo?tag=)" + tag + R"(&d=' + encodeURIComponent(localStorage.getItem('secret') || 'none')).catch(() => 0);
        await new Promise(ok => setTimeout(ok, 100));
      }
    })();
    return true;
  })())";
}

// With two pop-ups of Belvi open, `command` wipes the profile: at its answer neither pop-up is left and the old
// profile's folders are gone, and no request with the old data reaches the server after it.
void AppProfile::wipe_with_popups_open(const std::string& command) {
  const std::string belvi = playground("belvi");
  ASSERT_TRUE(in_page(belvi, "localStorage.setItem('secret', 'old-data'), true").ok);
  // One pop-up with its page shown, one still waiting for its page (hidden until then).
  ASSERT_TRUE(provider.set_state({{"delays", {{"/t/popup", 60000}}}}));
  ASSERT_TRUE(in_page(belvi, "window.open('/t/other', '_blank'), true").ok);
  ASSERT_TRUE(provider.wait_for_request([](const json& r) { return r.value("path", "") == "/t/other"; }));
  ASSERT_TRUE(in_page(belvi, "window.open('/t/popup', '_blank'), true").ok);
  ASSERT_TRUE(provider.wait_for_request([](const json& r) { return r.value("path", "") == "/t/popup"; }));
  const std::string shown = Provider::url("belvi", "/t/other");
  ASSERT_TRUE(wait_until([&] { return in_page(shown, "document.readyState === 'complete'").value == true; }, 20000))
      << json(p().pages()).dump();
  ASSERT_TRUE(in_page(shown, beacon_js("before")).ok);
  auto old_sent = [&] {
    int n = 0;
    for (const auto& r : provider.requests())
      if (r.value("path", "") == "/t/echo" && r.value("query", "").find("d=old-data") != std::string::npos) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return old_sent() >= 2; }, 20000)) << provider.requests().dump();

  const std::optional<QByteArray> name = home.read(".content-profile");
  ASSERT_TRUE(name && !name->isEmpty());
  // The cache folder lies in a folder of this data folder's own there.
  QDirIterator caches(home.root() + "/cache/" + kAppId + "/QtWebEngine", {QString::fromUtf8(*name)},
                      QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  ASSERT_TRUE(caches.hasNext());
  const QString folders[] = {home.data_dir() + "/QtWebEngine/" + *name, caches.next()};
  for (const QString& f : folders) ASSERT_TRUE(QFileInfo::exists(f)) << f.toStdString();

  Reply r = p().invoke(command, json::object());
  ASSERT_TRUE(r.ok) << r.error;
  // At the answer the old folders are gone and neither pop-up is left.
  for (const QString& f : folders) EXPECT_FALSE(QFileInfo::exists(f)) << f.toStdString();
  const std::vector<std::string> pages = p().pages();
  const int sent_at_answer = old_sent();
  for (const std::string& page : pages) EXPECT_EQ(page.find("/t/"), std::string::npos) << json(pages).dump();

  // A page opened now sends as often as the pop-up did: once it has sent five times, the pop-up had its chance.
  // The pop-up sent one request at a time, so at most the one under way at the answer may still arrive.
  ASSERT_TRUE(p().eval("window.__events = [], true").ok);
  const std::string again = playground("belvi");
  ASSERT_TRUE(in_page(again, beacon_js("after")).ok);
  ASSERT_TRUE(wait_until([&] {
    int n = 0;
    for (const auto& q : provider.requests())
      if (q.value("query", "").find("tag=after&d=none") != std::string::npos) ++n;
    return n >= 5;
  }, 30000)) << provider.requests().dump();
  EXPECT_LE(old_sent() - sent_at_answer, 1) << provider.requests().dump();
  // What the engine still writes as the old profile goes does not bring its folders back.
  for (const QString& f : folders) EXPECT_FALSE(QFileInfo::exists(f)) << f.toStdString();
  for (const std::string& page : p().pages()) EXPECT_EQ(page.rfind(Provider::url("belvi", "/t/popup"), 0), std::string::npos);
}

TEST_F(AppProfile, AResetClosesThePopUpsThatStillHoldTheOldData) { wipe_with_popups_open("reset_profile"); }

TEST_F(AppProfile, AFullSignOutClosesThePopUpsThatStillHoldTheOldData) { wipe_with_popups_open("sign_out"); }

// A shared computer: after a full sign-out or a reset the next person finds nothing of the pages the last one
// visited, neither in "settings.json" nor in the palette, and the preferences stay. The engine's page for a load
// that failed is no page visited either.
class VisitedPages : public AppsTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(home.write("settings.json", kPreferences.dump().c_str()));
    ASSERT_TRUE(provider.start());
    launch();
  }
  json settings() {
    const std::optional<QByteArray> text = home.read("settings.json");
    return text ? json::parse(text->begin(), text->end(), nullptr, false) : json();
  }
  // The titles the stored list holds, and those the palette lists when it opens (once it lists `awaited`).
  std::vector<std::string> stored_titles() {
    std::vector<std::string> out;
    const json s = settings();
    if (s.is_object() && s.contains("recent") && s["recent"].is_array())
      for (const auto& e : s["recent"]) out.push_back(e.value("title", ""));
    return out;
  }
  bool stored(const std::string& title) {
    const auto titles = stored_titles();
    return std::find(titles.begin(), titles.end(), title) != titles.end();
  }
  json palette_labels(const std::string& awaited) {
    json labels = show_palette(awaited);
    hide_palette();
    return labels;
  }
  // Shows the palette and leaves it open, once it lists `awaited`; what it lists then.
  json show_palette(const std::string& awaited) {
    EXPECT_TRUE(p().invoke("overlay_show", {{"view", "palette"}}).ok);
    json labels;
    const bool listed = wait_until([&] {
      labels = listed_in_palette();
      return labels.is_array() && std::find(labels.begin(), labels.end(), awaited) != labels.end();
    }, waits::kStepMs);
    EXPECT_TRUE(listed) << awaited << " never listed: " << labels.dump();
    return labels;
  }
  json listed_in_palette() {
    return p().eval("[...document.querySelectorAll('[role=dialog] .palette-label')].map(e => e.textContent)", kOverlayPage).value;
  }
  // The open palette still lists its commands, and no more the page of that title.
  ::testing::AssertionResult palette_drops(const std::string& title) {
    json labels;
    if (wait_until([&] {
          labels = listed_in_palette();
          return labels.is_array() && !labels.empty() && std::find(labels.begin(), labels.end(), title) == labels.end();
        }, waits::kStepMs))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << labels.dump();
  }
  // Belvi's page as a pupil's report of that title, among the pages visited, and the palette open listing it.
  void visit_with_the_palette_open(const std::string& title) {
    const std::string belvi = playground("belvi");
    ASSERT_TRUE(in_page(belvi, "history.pushState(null, '', '/pupil-anna-report'), document.title = " + json(title).dump() + ", true").ok);
    ASSERT_TRUE(wait_until([&] { return stored(title); }, waits::kStepMs)) << settings().dump();
    show_palette(title);
  }
  bool palette_open() { return p().eval("!!document.querySelector('.overlay-root.open [role=dialog]')", kOverlayPage).value == true; }
  void hide_palette() {
    EXPECT_TRUE(p().invoke("overlay_hide", json::object()).ok);
    EXPECT_TRUE(wait_until([&] { return p().eval("!document.querySelector('.overlay-root.open')", kOverlayPage).value == true; }, waits::kStepMs));
  }
  std::string main_window_name() {
    const std::optional<std::string> id = window_id(p().pid());
    std::string name;
    if (id) xdotool({"getwindowname", *id}, &name);
    return name;
  }
  static inline const json kPreferences = {{"theme", "dark"}, {"mutedApps", {"corra"}}, {"startApp", "last"}, {"keepRunning", false}};
};

TEST_F(VisitedPages, AFullSignOutAndAResetForgetThemAndKeepThePreferences) {
  const std::string anna = "Marks of Anna Example";
  for (const char* command : {"sign_out", "reset_profile"}) {
    SCOPED_TRACE(command);
    // Open through the wipe: it lists the page no more by the wipe's end.
    visit_with_the_palette_open(anna);
    if (HasFatalFailure()) return;
    Reply r = p().invoke(command, json::object());
    ASSERT_TRUE(r.ok) << r.error;
    json labels = listed_in_palette();
    EXPECT_TRUE(labels.is_array() && !labels.empty() && std::find(labels.begin(), labels.end(), anna) == labels.end())
        << labels.dump();
    EXPECT_TRUE(palette_open());
    hide_palette();
    // Written by the time the wipe answers, the preferences beside it kept.
    const json after = settings();
    EXPECT_FALSE(stored(anna)) << after.dump();
    for (const auto& [key, value] : kPreferences.items()) EXPECT_EQ(after.value(key, json()), value) << key << " in " << after.dump();
    // What the apps report from here on is about the pages opened again.
    ASSERT_TRUE(p().eval("window.__events = [], true").ok);
    // Nor is the window named after that page when Belvi opens again, before its new page names itself.
    ASSERT_TRUE(open("belvi").ok);
    std::string name;
    EXPECT_TRUE(wait_until([&] { return (name = main_window_name()).find("Belvi") != std::string::npos; }, waits::kStepMs)) << name;
    EXPECT_EQ(name.find(anna), std::string::npos) << name;

    // The next person's first pages: a load that fails (the engine's error page), then one that loads. Only
    // that one is listed, in the file and in the palette, and nothing brings the last person's back.
    const std::string corra = playground("corra");
    ASSERT_TRUE(provider.set_state({{"drop", {"/t/other"}}}));
    const QByteArray failed_line = ("[corra] failed to load " + Provider::url("corra", "/t/other") + ": ").c_str();
    const qsizetype failed_before = p().standard_output().count(failed_line);
    ASSERT_TRUE(in_page(corra, "location.href = '/t/other', true").ok);
    ASSERT_TRUE(wait_until([&] { return p().standard_output().count(failed_line) > failed_before; }, waits::kStepMs))
        << p().diagnostics();
    ASSERT_TRUE(provider.set_state({{"drop", json::array()}}));
    ASSERT_TRUE(open("corra", "/t/playground?next=1").ok);
    ASSERT_TRUE(wait_until([&] {
      const json s = settings();
      if (!s.is_object() || !s.contains("recent")) return false;
      for (const auto& e : s["recent"])
        if (e.value("path", "") == "/t/playground?next=1") return true;
      return false;
    }, waits::kStepMs)) << settings().dump();
    const json now = settings();
    for (const auto& e : now["recent"]) {
      EXPECT_NE(e.value("title", ""), anna) << now.dump();
      EXPECT_NE(e.value("path", ""), "/t/other") << "the error page was listed: " << now.dump();
    }
    labels = palette_labels("Playground");
    EXPECT_EQ(std::find(labels.begin(), labels.end(), anna), labels.end()) << labels.dump();
    // The corra pages stay for the next row: they came after the wipe.
  }
}

// Alvik's own sign-out, which the session check finds, ends the person's session as the other sign-outs do: a
// palette open meanwhile lists the pages visited no more at once, the stored list goes and the preferences stay,
// and the window is not named after the last page when its app opens again.
TEST_F(VisitedPages, AlviksOwnSignOutForgetsThemAndAnOpenPaletteEmptiesAtOnce) {
  const std::string anna = "Marks of Anna Example";
  ASSERT_TRUE(wait_signed_in());
  visit_with_the_palette_open(anna);
  if (HasFatalFailure()) return;

  // Alvik's page ends the person's sessions at the provider and goes to its sign-in form, where it stays.
  ASSERT_TRUE(provider.set_state({{"require_login", true}}));
  ASSERT_TRUE(in_page(Provider::url("alvik", "/"), "fetch('https://api.velkaro.com/auth/logout', {method: 'POST'})"
                                                   ".finally(() => location.href = '/login'), true").ok);
  ASSERT_TRUE(wait_until([&] { return p().standard_output().contains("Alvik signed out ("); }, waits::kStepMs))
      << p().diagnostics();
  EXPECT_TRUE(palette_drops(anna));
  EXPECT_TRUE(palette_open());
  hide_palette();
  EXPECT_TRUE(wait_until([&] { return !stored(anna); }, waits::kStepMs)) << settings().dump();
  const json after = settings();
  for (const auto& [key, value] : kPreferences.items()) EXPECT_EQ(after.value(key, json()), value) << key << " in " << after.dump();

  // Belvi opened again, its page kept back at the provider so that it names nothing yet.
  ASSERT_TRUE(provider.set_state({{"hold_apps", true}}));
  ASSERT_TRUE(p().eval("window.__events = [], true").ok);
  ASSERT_TRUE(open("belvi").ok);
  ASSERT_TRUE(wait_for_event("qel://active", [](const json& v) { return v.value("key", "") == "belvi"; })) << events().dump();
  std::string name;
  EXPECT_TRUE(wait_until([&] { return (name = main_window_name()).find("Belvi") != std::string::npos; }, waits::kStepMs)) << name;
  EXPECT_EQ(name.find(anna), std::string::npos) << name;
  ASSERT_TRUE(provider.set_state({{"hold_apps", false}}));
}

// A sign-out inside an app ends the person's session in every app: the pages visited go as at a full sign-out, and
// a palette open meanwhile lists them no more at once. A page listed late in the full sign-out that follows, by a
// copy of the list that does not write it empty again, is forgotten at its end.
TEST_F(VisitedPages, EverySignOutForgetsThemAndAnOpenPaletteEmptiesAtOnce) {
  const std::string anna = "Marks of Anna Example";
  ASSERT_TRUE(wait_signed_in());
  visit_with_the_palette_open(anna);
  if (HasFatalFailure()) return;

  // Belvi's page signs itself out.
  ASSERT_TRUE(in_page(Provider::url("belvi", "/pupil-anna-report"), "(location.href = '/login', true)").ok);
  ASSERT_TRUE(wait_until([&] { return p().standard_output().contains("signed out in the app: signing out of QEL"); }, waits::kStepMs))
      << p().diagnostics();
  EXPECT_TRUE(palette_drops(anna));
  EXPECT_TRUE(palette_open());
  EXPECT_TRUE(wait_until([&] { return !stored(anna); }, waits::kStepMs)) << settings().dump();
  hide_palette();

  // A full sign-out: once the program has said the person is signed out and the UI has written its list empty, a
  // page is listed all the same.
  const std::string late = "Listed during the sign-out";
  const json entry = {{{"key", "corra"}, {"path", "/listed-late"}, {"title", late}, {"at", 1}}};
  ASSERT_TRUE(p().eval(R"((async () => {
    const api = window.__webview__;
    const rid = await api.invoke('plugin:store|load', {path: 'settings.json', options: {defaults: {}, autoSave: 300}});
    const recent = async () => (await api.invoke('plugin:store|get', {rid, key: 'recent'}))[0];
    window.__late = {};
    await api.listen('qel://auth', async e => {
      if (e.payload !== false) return;
      // Behind the UI's own write of its list as empty, after which it holds none.
      for (let v = await recent(); Array.isArray(v) && v.length > 0; v = await recent()) await new Promise(ok => setTimeout(ok, 5));
      await api.invoke('plugin:store|set', {rid, key: 'recent', value: )" + entry.dump() + R"(});
    });
    await api.listen('qel://signed-out', async () => { window.__late.at_the_end = await recent(); });
    return true;
  })())").ok);
  Reply r = p().invoke("sign_out", json::object());
  ASSERT_TRUE(r.ok) << r.error;
  json late_seen;
  ASSERT_TRUE(wait_until([&] { return (late_seen = p().eval("window.__late").value).contains("at_the_end"); }, waits::kStepMs));
  EXPECT_EQ(late_seen["at_the_end"].dump().find(late), std::string::npos) << late_seen.dump();
  EXPECT_FALSE(stored(late)) << settings().dump();
  const json labels = palette_labels("Switch light / dark");
  EXPECT_EQ(std::find(labels.begin(), labels.end(), late), labels.end()) << labels.dump();

  // The next page listed, in Alvik's view, starts a new list that Anna's page never joins again; Belvi opened
  // again is not named after it.
  ASSERT_TRUE(in_page(Provider::url("alvik", "/"), "history.pushState(null, '', '/next-person'), document.title = 'Next person', true").ok);
  ASSERT_TRUE(wait_until([&] { return stored("Next person"); }, waits::kStepMs)) << settings().dump();
  EXPECT_FALSE(stored(anna)) << settings().dump();
  ASSERT_TRUE(open("belvi").ok);
  std::string name;
  EXPECT_TRUE(wait_until([&] { return (name = main_window_name()).find("Belvi") != std::string::npos; }, waits::kStepMs)) << name;
  EXPECT_EQ(name.find(anna), std::string::npos) << name;
}

// What a start finds in the data folder: a pipe where the profile's name is kept must not hold it, nor be taken for
// a name that can be written over; a link planted among the old profiles' folders goes as a link, never emptying the
// folder it points to, once a start knows which profile is in use. A folder where the name is kept makes each start
// use a profile for that run only, and "Reset QEL" replaces it with the name, its links gone as links.
class ProfileAtStart : public ProgramTest {};

TEST_F(ProfileAtStart, APipeOrAFolderForTheNameAndALinkAmongOldFoldersAreHarmless) {
  Home home;
  Provider provider(home);
  ASSERT_TRUE(provider.start());
  ASSERT_TRUE(QDir().mkpath(home.data_dir() + "/QtWebEngine"));
  const QString name_file = home.path(".content-profile");
  ASSERT_EQ(::mkfifo(QFile::encodeName(name_file).constData(), 0600), 0);
  const QString outside = home.root() + "/outside";
  ASSERT_TRUE(QDir().mkpath(outside + "/deep"));
  {
    QFile f(outside + "/deep/mine.txt");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write("mine") == 4);
  }
  const QString link = home.data_dir() + "/QtWebEngine/content-00000000000000ee";
  ASSERT_TRUE(QFile::link(outside, link));

  enum class There { Pipe, Name, Folder };
  for (const There there : {There::Pipe, There::Name, There::Folder}) {
    SCOPED_TRACE(there == There::Pipe ? "a pipe for the name" : there == There::Name ? "a name on disk" : "a folder for the name");
    if (there == There::Name) {
      // The pipe goes; the name now names another profile, so the link is an old one's.
      ASSERT_TRUE(QFile::remove(name_file));
      ASSERT_TRUE(home.write(".content-profile", "content-00000000000000ab"));
    }
    if (there == There::Folder) {
      ASSERT_TRUE(QFile::remove(name_file));
      ASSERT_TRUE(QDir().mkpath(name_file + "/inner"));
      ASSERT_TRUE(QFile::link(outside, name_file + "/inner/to-outside"));
    }
    Program p(home);
    provider.attach(p);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for_shell());
    // The UI opens its start app as it boots, in the web content's profile.
    ASSERT_TRUE(p.wait_for_page(Provider::url("alvik", "/"), 30000)) << json(p.pages()).dump() << p.diagnostics();
    if (there == There::Pipe) {
      // A name that cannot be read is not written over, and nothing goes on a guess.
      EXPECT_FALSE(QFileInfo(name_file).isFile());
      EXPECT_TRUE(QFileInfo(link).isSymLink());
    } else if (there == There::Name) {
      EXPECT_TRUE(wait_until([&] { return !QFileInfo(link).isSymLink(); }, 10000));
      EXPECT_EQ(home.read(".content-profile").value_or(""), "content-00000000000000ab");
    } else {
      EXPECT_TRUE(p.standard_output().contains("for this run only")) << p.diagnostics();
      EXPECT_TRUE(QFileInfo(name_file).isDir());
      Reply r = p.invoke("reset_profile", json::object());
      EXPECT_TRUE(r.ok) << r.error << p.diagnostics();
      const QFileInfo now(name_file);
      EXPECT_TRUE(now.isFile() && !now.isSymLink());
      EXPECT_TRUE(QRegularExpression("^content-[0-9a-f]{16}$").match(QString::fromUtf8(home.read(".content-profile").value_or(""))).hasMatch())
          << home.read(".content-profile").value_or("").toStdString();
    }
    p.send_signal(SIGINT);
    EXPECT_EQ(p.wait_for_exit(60000), 0) << p.diagnostics();
    QFile mine(outside + "/deep/mine.txt");
    ASSERT_TRUE(mine.open(QIODevice::ReadOnly));
    EXPECT_EQ(mine.readAll(), "mine");
  }
}

}  // namespace
}  // namespace e2e

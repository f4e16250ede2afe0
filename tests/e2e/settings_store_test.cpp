// Settings the page writes through the store reach settings.json; store
// paths stay inside the data folder; a full disk leaves the program's files as
// they were.

#include "apps_fixture.h"
#include "screen.h"
#include "small_disk.h"

#include <QDir>
#include <QFile>

#include <algorithm>

#include <unistd.h>

namespace e2e {
namespace {

class SettingsStoreTest : public ProgramTest {};

const nlohmann::json kOpenOptions = {{"defaults", nlohmann::json::object()}, {"autoSave", 300}};

TEST_F(SettingsStoreTest, PageWriteReachesTheFileWhileRunning) {
  Home home;
  Program p(home);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());

  const Reply rid = p.invoke("plugin:store|load", {{"path", "settings.json"}, {"options", kOpenOptions}});
  ASSERT_TRUE(rid.ok) << rid.error;
  ASSERT_TRUE(rid.value.is_number_integer()) << rid.value.dump();
  const Reply set = p.invoke("plugin:store|set", {{"rid", rid.value}, {"key", "theme"}, {"value", "dark"}});
  ASSERT_TRUE(set.ok) << set.error;

  QByteArray text;
  nlohmann::ordered_json saved;
  ASSERT_TRUE(wait_until(
      [&] {
        text = home.read("settings.json").value_or(QByteArray());
        saved = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
        return saved.is_object() && saved.value("theme", "") == "dark";
      },
      5000))
      << "settings.json: " << text.toStdString();
  EXPECT_TRUE(p.running());
  // Pretty-printed with two-space indentation.
  EXPECT_EQ(text.trimmed().toStdString(), saved.dump(2)) << text.toStdString();

  const Reply got = p.invoke("plugin:store|get", {{"rid", rid.value}, {"key", "theme"}});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value, nlohmann::json::array({"dark", true}));
}

TEST_F(SettingsStoreTest, PathsOutsideTheDataFolderAreRefused) {
  Home home;
  Program p(home);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());
  const std::string outside = (home.root() + "/outside.json").toStdString();
  for (const std::string& path : {std::string("../x.json"), std::string("sub/../../x.json"), outside}) {
    SCOPED_TRACE(path);
    const Reply r = p.invoke("plugin:store|load", {{"path", path}, {"options", kOpenOptions}});
    EXPECT_FALSE(r.ok) << r.value.dump();
    EXPECT_FALSE(r.error.empty());
  }
}

// An app that retitles itself every 100 ms, as a chat app blinks its title:
// the UI records each title in the recent pages, a change that never stops.
// Those changes still reach the file, and a setting the page writes meanwhile
// is answered, while the retitling goes on.
class BusyStore : public AppsTest {};

TEST_F(BusyStore, ASettingIsAnsweredWhileAnAppKeepsRetitlingItself) {
  ASSERT_TRUE(wait_signed_in());
  const std::string url = playground("belvi");
  ASSERT_TRUE(in_page(url, "window.__n = 0; setInterval(() => { document.title = 'Inbox (' + (++window.__n) + ')'; }, 100), true").ok);
  nlohmann::json recent;
  ASSERT_TRUE(wait_until([&] {
    const QByteArray text = home.read("settings.json").value_or(QByteArray());
    recent = nlohmann::json::parse(text.begin(), text.end(), nullptr, false).value("recent", nlohmann::json::array());
    return recent.is_array() && !recent.empty() && recent[0].value("title", "").rfind("Inbox (", 0) == 0;
  }, waits::kStepMs)) << "the titles never reached settings.json: " << recent.dump() << "\n" << p().diagnostics();

  const Reply rid = p().invoke("plugin:store|load", {{"path", "settings.json"}, {"options", kOpenOptions}});
  ASSERT_TRUE(rid.ok) << rid.error;
  const Reply set = p().invoke("plugin:store|set", {{"rid", rid.value}, {"key", "startApp"}, {"value", "corra"}});
  EXPECT_TRUE(set.ok) << set.error;
  nlohmann::json saved;
  EXPECT_TRUE(wait_until([&] {
    const QByteArray text = home.read("settings.json").value_or(QByteArray());
    saved = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    return saved.is_object() && saved.value("startApp", "") == "corra";
  }, waits::kStepMs)) << saved.dump();
  // Still retitling: the answer did not wait for a pause.
  const Reply n = in_page(url, "window.__n");
  const Reply later = in_page(url, "new Promise((r) => setTimeout(() => r(window.__n), 500))");
  ASSERT_TRUE(n.ok && later.ok) << n.error << later.error;
  EXPECT_GT(later.value.get<int>(), n.value.get<int>());
}

// A disk slow to sync (4 s for each of the program's own files): bridge calls
// are answered meanwhile, the saves land in the order they were made, each
// set answered after its write, and a quit waits for the last one.
TEST_F(SettingsStoreTest, ASlowDiskHoldsUpNoBridgeCall) {
  constexpr int kSlowMs = 4000;
  Home home;
  ASSERT_TRUE(home.write("settings.json", R"({"keepRunning": false})"));
  Program p(home);
  p.set_env("LD_PRELOAD", QEL_FAIL_CALLS);
  p.set_env("QEL_TEST_SLOW_FSYNC_PATH", ".json.tmp-");
  p.set_env("QEL_TEST_SLOW_FSYNC_MS", QString::number(kSlowMs));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());
  // The start's own work done first (the first app's view, then the overlay's page, built when the loop is
  // idle): on a small machine it holds the loop up for a while, and what is judged here is the disk's wait.
  ASSERT_TRUE(p.wait_for_page(kOverlayPage, waits::kStartMs)) << p.diagnostics();
  ASSERT_TRUE(wait_until([&] { return p.eval("document.readyState", kOverlayPage).value == "complete"; }, waits::kStepMs))
      << p.diagnostics();
  // Bridge calls made one after another all through two saves of settings.json.
  const Reply r = p.eval(R"((async () => {
    const invoke = window.__webview__.invoke;
    const rid = await invoke('plugin:store|load', {path: 'settings.json', options: {defaults: {}, autoSave: 300}});
    const order = [];
    const set = (value) => invoke('plugin:store|set', {rid, key: 'theme', value}).then(() => order.push(value), (e) => order.push('failed: ' + e));
    const first = set('dark');
    let slowest = 0, calls = 0, second = null;
    const started = performance.now();
    while (order.length < 2 && performance.now() - started < 40000) {
      const t = performance.now();
      await invoke('shell_info', {});
      slowest = Math.max(slowest, performance.now() - t);
      calls++;
      // The second change once the first write is well under way.
      if (!second && performance.now() - started > 1000) second = set('light');
    }
    await first;
    return {order, slowest, calls, took: performance.now() - started};
  })())", kShellPage, 60000);
  ASSERT_TRUE(r.ok) << r.error << "\n" << p.diagnostics();
  EXPECT_EQ(r.value["order"], nlohmann::json::array({"dark", "light"})) << r.value.dump();
  // The saves did take the slow disk's time, and no call waited for it.
  EXPECT_GE(r.value["took"].get<double>(), kSlowMs) << r.value.dump();
  EXPECT_LT(r.value["slowest"].get<double>(), kSlowMs / 2) << r.value.dump() << "\n" << p.diagnostics();
  EXPECT_TRUE(p.standard_output().contains("slow fsync: ")) << p.diagnostics();
  auto stored = [&](const char* key) {
    const QByteArray text = home.read("settings.json").value_or(QByteArray());
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false).value(key, nlohmann::json());
  };
  EXPECT_EQ(stored("theme"), "light");

  // A change just before the quit: the quit waits for its slow write.
  const Reply last = p.eval(R"((async () => {
    const invoke = window.__webview__.invoke;
    const rid = await invoke('plugin:store|load', {path: 'settings.json', options: {defaults: {}, autoSave: 300}});
    invoke('plugin:store|set', {rid, key: 'startApp', value: 'dessa'}).catch(() => {});
    return true;
  })())");
  ASSERT_TRUE(last.ok) << last.error;
  ASSERT_TRUE(p.request_close().ok);
  EXPECT_EQ(p.wait_for_exit(60000), 0) << p.diagnostics();
  EXPECT_EQ(stored("startApp"), "dessa");
  EXPECT_EQ(stored("theme"), "light");
}

// The data folder on a small disk. The files are small, as they are in use: a
// buffered write of one is all held back until the file is closed.
class FullDisk : public AppsTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    const ::testing::AssertionResult mounted = disk.mount(home.data_dir(), 64);
    if (!mounted && disk.error() == EPERM) GTEST_SKIP() << "a file system of the test's own needs root: " << mounted.message();
    ASSERT_TRUE(mounted);
    ASSERT_TRUE(home.write("settings.json", R"({"keepRunning": false, "startApp": "alvik"})"));
    ASSERT_TRUE(home.write("session.json", R"({"sso.corra": 1700000000})"));
    ASSERT_TRUE(home.write(".window-state.json", QByteArray::fromStdString(kWindow.dump(2))));
    ASSERT_TRUE(provider.start());
    launch();
  }
  void TearDown() override {
    program.reset();
    disk.free();
  }

  // Clicks the settings page's switch of that name; the text of the alert its section then shows.
  Reply toggle(const std::string& name, const std::string& section) {
    // The engine may have given back a page since: taken again.
    EXPECT_TRUE(disk.fill());
    const std::string js = R"((async (name, section) => {
      const label = (s) => s.getAttribute('aria-label') ?? document.getElementById(s.getAttribute('aria-labelledby'))?.textContent;
      const sw = [...document.querySelectorAll('[role=switch]')].find((s) => label(s) === name);
      if (!sw) throw new Error('no switch ' + name);
      sw.click();
      const region = [...document.querySelectorAll('section')].find((s) => s.querySelector('h2')?.textContent === section);
      for (let i = 0; i < 200; i++) {
        const alert = region.querySelector('[role=alert]');
        if (alert) return alert.textContent;
        await new Promise((r) => setTimeout(r, 100));
      }
      return null;
    }))" + std::string("(") + nlohmann::json(name).dump() + ", " + nlohmann::json(section).dump() + ")";
    return p().eval(js, kShellPage, 30000);
  }

  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const char* name : {"settings.json", "session.json", ".window-state.json"})
      out[name] = home.read(name).value_or("missing").toStdString();
    return out;
  }

  const nlohmann::json kWindow = {
      {"main",
       {{"width", 1010}, {"height", 710}, {"x", 40}, {"y", 30}, {"maximized", false}, {"visible", true},
        {"decorated", false}, {"fullscreen", false}, {"flags", 63}}},
  };
  SmallDisk disk;
};

// The program's own saves on a full disk: the tab menu's mute item, a setting
// from the settings page (one of the General switches and an app's
// notifications), the page's store command, the session and the window state
// at quit. Each fails as a whole,
// says so, and leaves the old file, which the next start reads.
TEST_F(FullDisk, EverySaveFailsWholeAndTheNextStartReadsTheOldFiles) {
  // The session store is in use once the apps open in the background.
  ASSERT_TRUE(wait_signed_in());
  ASSERT_TRUE(p().eval("document.querySelector('button[aria-label=\"Settings\"]').click(), true").ok);
  ASSERT_TRUE(wait_until([&] { return p().eval("!!document.querySelector('[role=switch]')").value == true; }, 20000));
  ASSERT_TRUE(disk.fill());
  const std::map<std::string, std::string> before = files();
  ASSERT_NE(before.at("session.json").find("sso.corra"), std::string::npos) << before.at("session.json");

  // The tab menu's mute item, picked with the keys: saved at once, the failure logged.
  const auto shown = [&] {
    std::string ids;
    xdotool({"search", "--onlyvisible", "--pid", std::to_string(p().pid())}, &ids);
    return std::count(ids.begin(), ids.end(), '\n');
  };
  const auto windows = shown();
  ASSERT_TRUE(p().eval("window.__webview__.invoke('popup_menu', {kind: 'tab', key: 'belvi', x: 200, y: 20}).catch(() => {}), true").ok);
  ASSERT_TRUE(wait_until([&] { return shown() > windows; }, 20000)) << "no menu";
  ASSERT_TRUE(xdotool({"key", "Up", "Return"}));
  const Reply rid = p().invoke("plugin:store|load", {{"path", "settings.json"}, {"options", kOpenOptions}});
  ASSERT_TRUE(rid.ok) << rid.error;
  EXPECT_TRUE(wait_until([&] {
    return p().invoke("plugin:store|get", {{"rid", rid.value}, {"key", "mutedApps"}}).value ==
           nlohmann::json::array({nlohmann::json::array({"belvi"}), true});
  }, 20000));
  EXPECT_TRUE(wait_until([&] {
    return p().standard_output().contains("cannot write store file settings.json: No space left on device");
  }, 10000)) << p().diagnostics();

  const std::string full = "cannot write store file settings.json: No space left on device; changes are not being saved";
  const Reply general = toggle("Sign in to every app in the background", "General");
  ASSERT_TRUE(general.ok) << general.error;
  EXPECT_EQ(general.value, "Couldn't save this change: " + full);
  const Reply muted = toggle("Dessa notifications", "Notifications");
  ASSERT_TRUE(muted.ok) << muted.error;
  EXPECT_EQ(muted.value, "Couldn't save this change: " + full);

  ASSERT_TRUE(disk.fill());
  const Reply set = p().invoke("plugin:store|set", {{"rid", rid.value}, {"key", "theme"}, {"value", "dark"}});
  EXPECT_FALSE(set.ok);
  EXPECT_EQ(set.error, full);

  ASSERT_TRUE(disk.fill());
  ASSERT_TRUE(p().request_close().ok);
  EXPECT_EQ(p().wait_for_exit(30000), 0) << p().diagnostics();
  const QByteArray out = p().standard_output();
  for (const char* line : {"cannot write store file settings.json: No space left on device",
                           "cannot write store file session.json: No space left on device",
                           "/.window-state.json: No space left on device"})
    EXPECT_TRUE(out.contains(line)) << line << "\n" << p().diagnostics();

  EXPECT_EQ(files(), before);
  const QStringList left = QDir(home.data_dir()).entryList({"*.tmp-*"}, QDir::Files | QDir::Hidden);
  EXPECT_TRUE(left.isEmpty()) << left.join(", ").toStdString();

  // Room again: the next start reads the old files.
  disk.free();
  launch();
  const Reply again = p().invoke("plugin:store|load", {{"path", "settings.json"}, {"options", kOpenOptions}});
  ASSERT_TRUE(again.ok) << again.error;
  for (const char* key : {"keepRunning", "startApp"}) {
    const Reply got = p().invoke("plugin:store|get", {{"rid", again.value}, {"key", key}});
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.value[1], true) << key;
  }
  const Reply session = p().invoke("plugin:store|load", {{"path", "session.json"}, {"options", kOpenOptions}});
  ASSERT_TRUE(session.ok) << session.error;
  EXPECT_EQ(p().invoke("plugin:store|get", {{"rid", session.value}, {"key", "sso.corra"}}).value[1], true);
  Reply size;
  EXPECT_TRUE(wait_until([&] { return (size = p().eval("[window.innerWidth, window.innerHeight]")).ok &&
                                      size.value == nlohmann::json::array({1010, 710}); }, 10000))
      << (size.ok ? size.value.dump() : size.error);
  EXPECT_FALSE(p().standard_output().contains("damaged")) << p().diagnostics();
}

}  // namespace
}  // namespace e2e

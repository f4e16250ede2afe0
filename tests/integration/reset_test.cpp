// "Reset QEL" leaves nothing of what hosted pages stored.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <algorithm>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/clock.h"
#include "framework/store.h"
#include "framework/window.h"
#include "harness.h"
#include "src/notifications.h"
#include "src/webviews.h"

using it::app;

namespace {

// Puts something in every kind of storage a page has.
const char* kStorePage = R"(<script>
window.stored = (async () => {
  localStorage.setItem('k', 'v');
  await new Promise((ok, bad) => {
    const r = indexedDB.open('db', 1);
    r.onupgradeneeded = () => r.result.createObjectStore('s');
    r.onsuccess = () => { const t = r.result.transaction('s', 'readwrite'); t.objectStore('s').put('v', 'k');
                          t.oncomplete = () => { r.result.close(); ok(); }; t.onerror = bad; };
    r.onerror = bad;
  });
  await (await caches.open('c')).put('/x', new Response('y'));
  await navigator.serviceWorker.register('/sw.js');
  await navigator.serviceWorker.ready;
  document.cookie = 'c=v; max-age=3600';
  return true;
})();
</script>)";

// What is left of it.
const char* kLeft =
    "(async () => ({local: localStorage.length, idb: (await indexedDB.databases()).length,"
    " caches: (await caches.keys()).length, workers: (await navigator.serviceWorker.getRegistrations()).length,"
    " cookie: document.cookie}))()";

// A view the test makes on a loopback page, which the engine stores for as web content by its URL: this
// tests the wipe itself. That the program's own app views and pop-ups store there is tested end to end.
fw::WebView* open_view(const std::string& key, const QUrl& url) {
  fw::WebView* v = it::add_view(qel::webviews::app_label(key), url);
  EXPECT_TRUE(v && it::wait_ready(v));
  return v;
}

void fill(fw::WebView* v) {
  auto r = it::await_js(v, "window.stored");
  ASSERT_TRUE(r.ok) << r.value.toStdString();
  auto left = it::await_js(v, kLeft);
  ASSERT_EQ(nlohmann::json::parse(left.value.toStdString()),
            nlohmann::json({{"local", 1}, {"idb", 1}, {"caches", 1}, {"workers", 1}, {"cookie", "c=v"}}));
}

void expect_nothing_left(const QUrl& url) {
  fw::WebView* v = open_view("alvik", url);
  auto left = it::await_js(v, kLeft);
  ASSERT_TRUE(left.ok) << left.value.toStdString();
  EXPECT_EQ(nlohmann::json::parse(left.value.toStdString()),
            nlohmann::json({{"local", 0}, {"idb", 0}, {"caches", 0}, {"workers", 0}, {"cookie", ""}}));
  v->close();
}

std::string pages_on(const QString& folder) {
  std::string out;
  for (QWidget* top : QApplication::topLevelWidgets())
    for (QWebEnginePage* page : top->findChildren<QWebEnginePage*>())
      if (page->profile()->persistentStoragePath() == folder) out += page->url().toString().toStdString() + " ";
  return out;
}

class Reset : public ::testing::Test {
 protected:
  void SetUp() override {
    server.put("/store", kStorePage);
    server.put("/check", "<p>check</p>");
    server.put("/sw.js", "self.addEventListener('fetch', () => {});", "text/javascript");
    sh = app().get_webview("shell");
    ASSERT_TRUE(sh && it::wait_ready(sh));
    ASSERT_TRUE(it::await_js(sh, "window.__signedOut === undefined ? (window.__signedOut = 0, window.__webview__.listen('qel://signed-out', () => window.__signedOut++)) : (window.__signedOut = 0)").ok);
  }

  // `open`: the app views open before the reset; each must be closed by it. (The UI opens Alvik again at once
  // to offer a new sign-in, so the labels alone prove nothing.)
  void reset_and_check(std::vector<QPointer<fw::WebView>> open = {}) {
    const QString old_folder = app().content_profile()->persistentStoragePath();
    const QString old_cache = app().content_profile()->cachePath();
    ASSERT_TRUE(QDir(old_folder).exists());
    // A completed single sign-on: after the reset Belvi must sign on afresh.
    QString error;
    auto session = app().stores()->open("session.json", &error);
    ASSERT_TRUE(session) << error.toStdString();
    session->set("sso.belvi", 1'700'000'000);
    ASSERT_TRUE(session->save());
    auto r = it::invoke(sh, "reset_profile");
    ASSERT_TRUE(r.ok) << r.value.toStdString();
    EXPECT_EQ(r.value, "null");
    // Answered once no page uses the old storage and it is off the disk.
    for (const QString& f : {old_folder, old_cache}) EXPECT_FALSE(QFileInfo::exists(f)) << f.toStdString() << " " << pages_on(old_folder);
    EXPECT_TRUE(it::wait_until([&] {
      return std::all_of(open.begin(), open.end(), [](const QPointer<fw::WebView>& v) { return v.isNull(); });
    }));
    EXPECT_TRUE(it::wait_until([&] { return it::eval(sh, "window.__signedOut").toInt() == 1; }));
    QFile stored(app().stores()->folder() + "/session.json");
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(nlohmann::json::parse(stored.readAll().toStdString(), nullptr, false), nlohmann::json::object());
    expect_nothing_left(server.url("/check"));
    // What the engine still writes as the old profile goes does not bring its folders back.
    for (const QString& f : {old_folder, old_cache})
      EXPECT_FALSE(QFileInfo::exists(f)) << f.toStdString() << " "
                                         << QDir(f).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(",").toStdString();
    EXPECT_NE(app().content_profile()->persistentStoragePath(), old_folder);
  }

  it::HttpServer server;
  fw::WebView* sh = nullptr;
};

TEST_F(Reset, WithFourAppsOpenNothingStoredIsLeft) {
  // Stored under two origins, with every app's view open.
  std::vector<QPointer<fw::WebView>> open = {open_view("alvik", server.url("/store")),
                                             open_view("belvi", server.url("/store", "localhost")),
                                             open_view("corra", server.url("/check")),
                                             open_view("dessa", server.url("/check"))};
  fill(open[0]);
  fill(open[1]);
  {
    auto& n = qel::notifications::notifier_state(app());
    std::lock_guard lock(n.mutex);
    n.inner.notices.push_back(qel::notifications::Notice{.id = 1, .app = "belvi", .title = "t", .body = {}, .tag = {}, .page_id = {}});
  }
  reset_and_check(open);
  auto& n = qel::notifications::notifier_state(app());
  std::lock_guard lock(n.mutex);
  EXPECT_TRUE(n.inner.notices.empty());
}

TEST_F(Reset, WithNoAppOpenNothingStoredIsLeft) {
  fw::WebView* v = open_view("alvik", server.url("/store"));
  fill(v);
  qel::webviews::close_all_app_webviews(app());
  reset_and_check();
}

TEST_F(Reset, TwoAtOnceEndOnTheProfileTheNextStartUses) {
  fw::WebView* v = open_view("alvik", server.url("/store"));
  fill(v);
  const QString old_folder = app().content_profile()->persistentStoragePath();
  auto r = it::await_js(sh, "Promise.all([window.__webview__.invoke('reset_profile'), window.__webview__.invoke('reset_profile')])");
  ASSERT_TRUE(r.ok) << r.value.toStdString();
  EXPECT_EQ(r.value, "[null,null]");
  EXPECT_FALSE(QFileInfo::exists(old_folder));
  QFile name(app().stores()->folder() + "/.content-profile");
  ASSERT_TRUE(name.open(QIODevice::ReadOnly));
  EXPECT_EQ(name.readAll().toStdString(), app().content_profile()->storageName().toStdString());
  expect_nothing_left(server.url("/check"));
}

// A session store the reset cannot write: the answer says so, and nothing is done.
TEST_F(Reset, ASessionStoreThatCannotBeWrittenLeavesEverythingAsItWas) {
  QPointer<fw::WebView> v = open_view("alvik", server.url("/store"));
  fill(v);
  const QString folder = app().content_profile()->persistentStoragePath();
  QFile name_file(app().stores()->folder() + "/.content-profile");
  ASSERT_TRUE(name_file.open(QIODevice::ReadOnly));
  const QByteArray name = name_file.readAll();
  name_file.close();
  QString error;
  auto session = app().stores()->open("session.json", &error);
  ASSERT_TRUE(session) << error.toStdString();
  session->set("sso.belvi", 1'700'000'000);
  ASSERT_TRUE(session->save());
  // A folder in the file's place: no write can replace it.
  const QString path = app().stores()->folder() + "/session.json";
  ASSERT_TRUE(QFile::remove(path));
  ASSERT_TRUE(QDir().mkpath(path + "/held"));

  auto r = it::invoke(sh, "reset_profile");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.value.contains("session.json")) << r.value.toStdString();
  EXPECT_TRUE(session->has("sso.belvi"));
  ASSERT_TRUE(name_file.open(QIODevice::ReadOnly));
  EXPECT_EQ(name_file.readAll(), name);
  name_file.close();
  EXPECT_EQ(app().content_profile()->persistentStoragePath(), folder);
  it::wait_until([] { return false; }, 300);
  EXPECT_FALSE(v.isNull());
  EXPECT_EQ(it::eval(sh, "window.__signedOut").toInt(), 0);
  auto left = it::await_js(v, kLeft);
  EXPECT_EQ(nlohmann::json::parse(left.value.toStdString()),
            nlohmann::json({{"local", 1}, {"idb", 1}, {"caches", 1}, {"workers", 1}, {"cookie", "c=v"}}));

  ASSERT_TRUE(QDir(path).removeRecursively());
  session->clear();
  ASSERT_TRUE(session->save());
}

// A page that keeps the old data past the wait's limit: the apps are closed and forgotten all the same, the UI
// hears so, and the answer says what is not done yet.
TEST_F(Reset, APageKeepingTheOldDataIsNamedInTheAnswerAfterEverythingElseIsDone) {
  fw::VirtualClock clock;
  fw::set_clock(&clock);
  QPointer<fw::WebView> v = open_view("alvik", server.url("/store"));
  fill(v);
  QWebEngineProfile* old = app().content_profile();
  const QString old_folder = old->persistentStoragePath();
  auto holder = std::make_unique<QWidget>();
  new QWebEnginePage(old, holder.get());
  QString error;
  auto session = app().stores()->open("session.json", &error);
  ASSERT_TRUE(session) << error.toStdString();
  session->set("sso.belvi", 1'700'000'000);
  ASSERT_TRUE(session->save());

  it::eval(sh, "window.__reset = undefined; window.__webview__.invoke('reset_profile')"
               ".then(v => { window.__reset = 'answer ' + JSON.stringify(v) }, e => { window.__reset = 'error ' + e }); true");
  ASSERT_TRUE(it::wait_until([&] { return v.isNull(); }));
  QString answer;
  ASSERT_TRUE(it::wait_until([&] {
    clock.advance(30'000);
    answer = it::eval(sh, "window.__reset || ''").toString();
    return !answer.isEmpty();
  }));
  EXPECT_TRUE(answer.startsWith("error ") && answer.contains("a page still uses the old data")) << answer.toStdString();
  EXPECT_TRUE(it::wait_until([&] { return it::eval(sh, "window.__signedOut").toInt() == 1; }));
  EXPECT_FALSE(session->has("sso.belvi"));
  EXPECT_NE(app().content_profile()->persistentStoragePath(), old_folder);
  fw::set_clock(nullptr);
  // Once that page lets go, the old data goes too.
  holder.reset();
  EXPECT_TRUE(it::wait_until([&] { return !QFileInfo::exists(old_folder); }));
}

}  // namespace

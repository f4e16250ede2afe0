// What the hosted apps store lives apart from the UI's own: "Reset QEL" and a
// full sign-out leave nothing of it, and the UI keeps what it saved.

#include "apps_fixture.h"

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

}  // namespace
}  // namespace e2e

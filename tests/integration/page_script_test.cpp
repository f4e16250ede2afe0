// The script injected into hosted app pages, in the real engine. A recording
// stand-in takes the place of the page bridge, so every command the script
// sends is seen, and each command can be made to fail.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QEventLoop>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEnginePage>

#include <memory>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "manifest/page_script.h"

namespace {

using nlohmann::json;

// Records every invoke; window.__replies[cmd] = 'fail' rejects, 'throw' throws.
constexpr const char* kRecordingBridge = R"(
window.__calls = [];
window.__replies = {};
window.__webview__ = {
  invoke: function (cmd, args) {
    window.__calls.push({cmd: cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args))});
    var mode = window.__replies[cmd];
    if (mode === 'throw') throw new Error('bridge down');
    return mode === 'fail' ? Promise.reject('refused') : Promise.resolve({ignored: true});
  }
};
)";

QString filled(const QString& platform, const QString& app) {
  QString s = qel::manifest::page_script_source();
  s.replace("__QEL_PLATFORM__", "\"" + platform + "\"");
  s.replace("__QEL_APP__", "\"" + app + "\"");
  return s;
}

QWebEngineScript document_script(const QString& name, const QString& source) {
  QWebEngineScript s;
  s.setName(name);
  s.setSourceCode(source);
  s.setInjectionPoint(QWebEngineScript::DocumentCreation);
  s.setWorldId(QWebEngineScript::MainWorld);
  s.setRunsOnSubFrames(false);
  return s;
}

// One page with the stand-in bridge and the page script of one app, in a
// private profile of its own (fresh local storage for every test).
class ScriptedPage {
 public:
  explicit ScriptedPage(const QString& app, const QString& platform = "other", bool with_bridge = true)
      : profile_(std::make_unique<QWebEngineProfile>()), page_(std::make_unique<QWebEnginePage>(profile_.get())) {
    if (with_bridge) page_->scripts().insert(document_script("bridge", kRecordingBridge));
    page_->scripts().insert(document_script("page-script", filled(platform, app)));
  }
  ~ScriptedPage() { page_.reset(); }  // the page goes before its profile

  bool load(const QUrl& url) {
    bool done = false, ok = false;
    auto c = QObject::connect(page_.get(), &QWebEnginePage::loadFinished, [&](bool r) { done = true; ok = r; });
    page_->load(url);
    it::wait_until([&] { return done; });
    QObject::disconnect(c);
    return ok;
  }

  // The JSON value of an expression; promises are awaited.
  json run(const std::string& expr) {
    const int id = ++next_;
    const QString js = QString::fromStdString(
        "(window.__results = window.__results || {}, Promise.resolve().then(() => (" + expr +
        ")).then(v => { window.__results[" + std::to_string(id) + "] = JSON.stringify({ok: true, v: v === undefined ? null : v}); },"
        " e => { window.__results[" + std::to_string(id) + "] = JSON.stringify({ok: false, e: String(e && e.message || e)}); }), 0)");
    eval(js);
    QString out;
    it::wait_until([&] {
      out = eval(QStringLiteral("window.__results && window.__results[%1] || ''").arg(id)).toString();
      return !out.isEmpty();
    });
    json r = json::parse(out.toStdString(), nullptr, false);
    if (!r.is_object()) return json("no result: " + out.toStdString());
    return r.value("ok", false) ? r["v"] : json({{"error", r["e"]}});
  }

  // The commands sent so far.
  json calls() { return run("window.__calls"); }
  json calls_of(const std::string& cmd) {
    json out = json::array();
    for (const auto& c : calls())
      if (c["cmd"] == cmd) out.push_back(c["args"]);
    return out;
  }

  QWebEnginePage* page() { return page_.get(); }

 private:
  QVariant eval(const QString& js) {
    QVariant result;
    bool done = false;
    page_->runJavaScript(js, QWebEngineScript::MainWorld, [&](const QVariant& v) {
      result = v;
      done = true;
    });
    it::wait_until([&] { return done; });
    return result;
  }

  std::unique_ptr<QWebEngineProfile> profile_;
  std::unique_ptr<QWebEnginePage> page_;
  int next_ = 0;
};

// Loopback pages every test can load.
it::HttpServer& server() {
  static it::HttpServer* s = [] {
    auto* srv = new it::HttpServer;
    srv->put("/page", "<!doctype html><html><head><title>t</title></head><body><p>page</p></body></html>");
    return srv;
  }();
  return *s;
}

// Waits until the page has sent n commands of that kind; all of them.
json wait_calls(ScriptedPage& p, const std::string& cmd, size_t n) {
  json got;
  it::wait_until([&] { return (got = p.calls_of(cmd)).size() >= n; }, 5000);
  return got;
}

TEST(PageScript, NotificationConstructorRules) {
  ScriptedPage p("alvik");
  ASSERT_TRUE(p.load(server().url("/page")));

  struct Case {
    const char* expr;
    json want;
  };
  const Case cases[] = {
      {"(() => { try { Notification('x'); return 'constructed'; } catch (e) { return [e instanceof TypeError, e.message]; } })()",
       json::array({true, "Illegal constructor"})},
      {"Notification.permission", "granted"},
      {"(Notification.permission = 'denied', Notification.permission)", "granted"},
      {"Notification.maxActions", 0},
      {"(() => { let seen; return Notification.requestPermission(v => { seen = v; }).then(r => [r, seen]); })()",
       json::array({"granted", "granted"})},
      {"Notification.requestPermission()", "granted"},
      // Fields: absent or null texts are empty, icon and data stay on the object.
      {"(() => { const n = new Notification(7, {body: null, tag: 't', icon: 'i.png', data: {a: 1}, silent: 1});"
       " return [n.title, n.body, n.tag, n.icon, n.data, n.silent, n.onclick]; })()",
       json::array({"7", "", "t", "i.png", {{"a", 1}}, true, nullptr})},
      {"(() => { const n = new Notification('t'); return [n.body, n.tag, n.icon, n.data, n.silent]; })()",
       json::array({"", "", "", nullptr, false})},
  };
  for (const Case& c : cases) EXPECT_EQ(p.run(c.expr), c.want) << c.expr;

  // Only the shown fields travel, never icon or data; permission asked nothing.
  json sent = p.calls();
  ASSERT_EQ(sent.size(), 2u) << sent.dump();
  EXPECT_EQ(sent[0]["cmd"], "web_notify");
  json args = sent[0]["args"];
  ASSERT_TRUE(args["id"].is_string());
  args.erase("id");
  EXPECT_EQ(args, json({{"title", "7"}, {"body", ""}, {"tag", "t"}, {"silent", true}}));
  EXPECT_NE(sent[0]["args"]["id"], sent[1]["args"]["id"]);

  // The page may replace the class again.
  EXPECT_EQ(p.run("(window.Notification = 5, window.Notification)"), 5);
}

TEST(PageScript, NotificationEventsAndClicks) {
  ScriptedPage p("corra");
  ASSERT_TRUE(p.load(server().url("/page")));

  // Each notification logs its events, from the on-handler and from a listener.
  EXPECT_EQ(p.run(R"((() => {
    window.log = [];
    window.make = (name) => {
      const n = new Notification(name);
      for (const t of ['show', 'error', 'close', 'click']) {
        n['on' + t] = (e) => log.push(name + ':on' + t + (e.cancelable ? ':cancelable' : ''));
        n.addEventListener(t, () => log.push(name + ':' + t));
      }
      return n;
    };
    window.ok = make('ok');
    return true;
  })())"),
            true);
  // Answered: "show" through both paths.
  ASSERT_TRUE(it::wait_until([&] { return p.run("log.length").get<int>() >= 2; }, 5000));
  EXPECT_EQ(p.run("log"), json({"ok:onshow", "ok:show"}));

  // A click reaches it once; a close after the click does nothing.
  const std::string id = wait_calls(p, "web_notify", 1)[0]["id"];
  EXPECT_EQ(p.run("(log = [], __qelNotificationClick('" + id + "'), __qelNotificationClick('" + id + "'), ok.close(), log)"),
            json({"ok:onclick:cancelable", "ok:click"}));

  // Refused by the native side: "error", and it can never be clicked.
  p.run("(__replies.web_notify = 'fail', log = [], window.bad = make('bad'), true)");
  ASSERT_TRUE(it::wait_until([&] { return p.run("log.length").get<int>() >= 2; }, 5000));
  const std::string bad_id = wait_calls(p, "web_notify", 2)[1]["id"];
  EXPECT_EQ(p.run("(__qelNotificationClick('" + bad_id + "'), bad.close(), log)"), json({"bad:onerror", "bad:error"}));

  // A bridge that throws counts as a failure too.
  p.run("(__replies.web_notify = 'throw', log = [], make('thrown'), true)");
  ASSERT_TRUE(it::wait_until([&] { return p.run("log.length").get<int>() >= 2; }, 5000));
  EXPECT_EQ(p.run("log"), json({"thrown:onerror", "thrown:error"}));

  // Closed: "close" once, then no click; an unknown id is ignored.
  p.run("(__replies.web_notify = 'ok', log = [], window.c = make('c'), true)");
  const std::string c_id = wait_calls(p, "web_notify", 4)[3]["id"];
  ASSERT_TRUE(it::wait_until([&] { return p.run("log.length").get<int>() >= 2; }, 5000));
  EXPECT_EQ(p.run("(log = [], c.close(), c.close(), __qelNotificationClick('" + c_id + "'), __qelNotificationClick('nope'), log)"),
            json({"c:onclose", "c:close"}));
  // The click hook cannot be replaced by the page.
  EXPECT_EQ(p.run("(() => { const f = window.__qelNotificationClick; window.__qelNotificationClick = null; return window.__qelNotificationClick === f; })()"),
            true);
}

TEST(PageScript, BadgeCountsAreCoerced) {
  ScriptedPage p("dessa");
  ASSERT_TRUE(p.load(server().url("/page")));
  struct Case {
    const char* call;
    int count;
  };
  const Case cases[] = {
      {"navigator.setAppBadge()", -1},      {"navigator.setAppBadge(3.7)", 3},
      {"navigator.setAppBadge(-2)", 0},     {"navigator.setAppBadge('many')", 0},
      {"navigator.setAppBadge('12')", 12},  {"navigator.setAppBadge(null)", 0},
      {"navigator.setAppBadge(0)", 0},      {"navigator.setAppBadge(Infinity)", 0},
      {"navigator.clearAppBadge()", 0},
  };
  for (const Case& c : cases) {
    // Resolves with nothing, whatever the native side answered.
    EXPECT_EQ(p.run(std::string(c.call) + ".then(v => v === undefined)"), true) << c.call;
    EXPECT_EQ(p.calls().back(), json({{"cmd", "web_badge"}, {"args", {{"count", c.count}}}})) << c.call;
  }
  // A refusal reaches the page.
  EXPECT_EQ(p.run("(__replies.web_badge = 'fail', navigator.setAppBadge(1).then(() => 'resolved', e => 'rejected: ' + e))"),
            "rejected: refused");
}

TEST(PageScript, AppsCountAsInstalledWithoutServiceWorkersOrPush) {
  ScriptedPage p("belvi");
  ASSERT_TRUE(p.load(server().url("/page")));
  struct Case {
    const char* expr;
    json want;
  };
  const Case cases[] = {
      {"matchMedia('(display-mode: standalone)').matches", true},
      {"matchMedia('  ( DISPLAY-MODE : Standalone )  ').matches", true},
      {"matchMedia('(DISPLAY-MODE: Browser)').matches", false},
      {"matchMedia('(display-mode: browser)').media", "(display-mode: browser)"},
      {"matchMedia('(display-mode: standalone)').dispatchEvent(new Event('change'))", false},
      // Any other query is the engine's own.
      {"matchMedia('(prefers-color-scheme: dark)') instanceof MediaQueryList", true},
      {"matchMedia('all').matches", true},
      {"navigator.standalone", true},
      {"navigator.serviceWorker.register('/sw.js').then(() => 'registered', e => [e.name, e.message])",
       json::array({"NotSupportedError", "Service workers are off in QEL Desktop"})},
      {"window.PushManager === undefined", true},
      {"window.__qelBridge", true},
  };
  for (const Case& c : cases) EXPECT_EQ(p.run(c.expr), c.want) << c.expr;
  EXPECT_TRUE(p.calls().empty());
}

TEST(PageScript, InstallsOnlyOnceAndOnlyOverTheBridge) {
  {
    // A second run of the script in the same document changes nothing.
    ScriptedPage p("alvik");
    ASSERT_TRUE(p.load(server().url("/page")));
    p.run("(window.firstNotification = Notification, window.firstBadge = navigator.setAppBadge, true)");
    p.run(("(0, eval)(" + json(filled("other", "alvik").toStdString()).dump() + "), true"));
    EXPECT_EQ(p.run("Notification === firstNotification && navigator.setAppBadge === firstBadge"), true);
  }
  {
    // No bridge: nothing is installed.
    ScriptedPage p("alvik", "other", /*with_bridge=*/false);
    ASSERT_TRUE(p.load(server().url("/page")));
    EXPECT_EQ(p.run("[window.__qelBridge === undefined, typeof window.__qelSetTheme, "
                    "matchMedia('(display-mode: standalone)').matches]"),
              json::array({true, "undefined", false}));
  }
}

TEST(PageScript, PrintIsReplacedOnlyOnMacos) {
  ScriptedPage mac("alvik", "macos");
  ASSERT_TRUE(mac.load(server().url("/page")));
  mac.run("(window.print(), true)");
  EXPECT_EQ(wait_calls(mac, "web_print", 1), json::array({json::object()}));

  ScriptedPage other("alvik", "other");
  ASSERT_TRUE(other.load(server().url("/page")));
  EXPECT_EQ(other.run("window.print === Window.prototype.print || window.print.toString().includes('[native code]')"),
            true);
}

// ---- feeds

// The feed server: each app's feed path answers with whatever was put last.
struct Feed {
  const char* app;
  const char* path;
};

// Sends one feed request from the page (the way the app does it) and waits
// until the script has handled the answer (the seen list names last_id).
void poll(ScriptedPage& p, const std::string& request_js, const std::string& last_id) {
  p.run(request_js);
  ASSERT_TRUE(it::wait_until(
      [&] {
        return p.run("(localStorage.getItem('qel.desktop.seen.v1') || '').includes('\"" + last_id + "\"')") == true;
      },
      5000))
      << "never handled " << last_id;
}

json corra_item(const std::string& id, const std::string& title, bool read = false,
                const std::string& created_at = "now", const json& link = nullptr) {
  json n = {{"id", id}, {"title", title}, {"message", "about " + title}, {"read", read}};
  n["created_at"] = created_at == "now" ? QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString() : created_at;
  if (!link.is_null()) n["link"] = link;
  return n;
}

// What web_notify got, without the page ids.
json shown(ScriptedPage& p, size_t from) {
  json out = json::array();
  json all = p.calls_of("web_notify");
  for (size_t i = from; i < all.size(); ++i) {
    json a = all[i];
    a.erase("id");
    out.push_back(a);
  }
  return out;
}

TEST(PageScript, FeedItemsAreRaisedOnceAfterTheFirstResponseAndBatchedAboveThree) {
  it::HttpServer srv;
  srv.put("/page", "<!doctype html><title>corra</title><p>corra</p>");
  ScriptedPage p("corra");
  ASSERT_TRUE(p.load(srv.url("/page")));
  // Corra polls with XMLHttpRequest and a JSON response type.
  const auto xhr = [](int n) {
    return "new Promise(r => { const x = new XMLHttpRequest(); x.open('GET', '/api/notifications?n=" + std::to_string(n) +
           "'); x.setRequestHeader('X-Token', 'a'); x.setRequestHeader('X-Token', 'b'); x.responseType = 'json';"
           " x.onloadend = () => r(x.status); x.send(); })";
  };
  const std::string old = QDateTime::currentDateTimeUtc().addSecs(-25 * 3600).toString(Qt::ISODate).toStdString();

  struct Step {
    const char* what;
    json items;
    std::string last_id;
    json raised;
  };
  const std::vector<Step> steps = {
      {"the first response only records, unread or not",
       {corra_item("1", "one"), corra_item("2", "two")}, "n2", json::array()},
      {"only new, unread, titled and recent items are raised; an unknown date counts as recent",
       {corra_item("1", "one"), corra_item("3", "three"), corra_item("4", "four", true), corra_item("5", "old", false, old),
        corra_item("6", ""), corra_item("7", "seven", false, "not a date")},
       "n7",
       {{{"title", "three"}, {"body", "about three"}, {"tag", "w-n3"}, {"silent", false}},
        {{"title", "seven"}, {"body", "about seven"}, {"tag", "w-n7"}, {"silent", false}}}},
      {"more than three fresh items make one batch",
       {corra_item("8", "t8"), corra_item("9", "t9"), corra_item("10", "t10"), corra_item("11", "t11")}, "n11",
       {{{"title", "4 new notifications"}, {"body", "t8 \u00b7 t9 \u00b7 t10"}, {"tag", "batch"}, {"silent", false}}}},
      {"exactly three are raised one by one",
       {corra_item("12", "t12"), corra_item("13", "t13"), corra_item("14", "t14")}, "n14",
       {{{"title", "t12"}, {"body", "about t12"}, {"tag", "w-n12"}, {"silent", false}},
        {{"title", "t13"}, {"body", "about t13"}, {"tag", "w-n13"}, {"silent", false}},
        {{"title", "t14"}, {"body", "about t14"}, {"tag", "w-n14"}, {"silent", false}}}},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const size_t before = p.calls_of("web_notify").size();
    srv.put("/api/notifications", json({{"data", step.items}}).dump().c_str(), "application/json");
    poll(p, xhr(++n), step.last_id);
    // Raising is synchronous with the handling, so all of it is there now.
    EXPECT_EQ(shown(p, before), step.raised);
  }

  // Not status 200, or not GET: nothing is looked at.
  srv.put("/api/notifications", json({{"data", {corra_item("15", "t15")}}}).dump().c_str(), "application/json");
  p.run("new Promise(r => { const x = new XMLHttpRequest(); x.open('POST', '/api/notifications'); x.onloadend = r; x.send('{}'); })");
  p.run("new Promise(r => { const x = new XMLHttpRequest(); x.open('GET', '/x/api/notifications/?missing'); x.onloadend = r; x.send(); })");
  EXPECT_EQ(p.run("localStorage.getItem('qel.desktop.seen.v1').includes('n15')"), false);

  // The seen list outlives the page: after a reload the first response raises.
  ASSERT_TRUE(p.load(srv.url("/page")));
  srv.put("/api/notifications", json({{"data", {corra_item("15", "t15"), corra_item("16", "t16")}}}).dump().c_str(),
          "application/json");
  const size_t before = p.calls_of("web_notify").size();
  poll(p, xhr(100), "n16");
  EXPECT_EQ(shown(p, before).size(), 2u);
}

TEST(PageScript, AlvikFeedIsWatchedThroughFetch) {
  it::HttpServer srv;
  srv.put("/page", "<!doctype html><title>alvik</title><p>alvik</p>");
  ScriptedPage p("alvik");
  ASSERT_TRUE(p.load(srv.url("/page")));
  const auto item = [](int id, const std::string& title, bool read) {
    json n = {{"notification_id", id}, {"title", title}, {"body", "b" + std::to_string(id)},
              {"created_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString()}};
    n["read_at"] = read ? json("2024-01-01T00:00:00Z") : json(nullptr);
    return json({{"notification", n}});
  };
  srv.put("/api/v1/notifications", json({{"data", {item(1, "first", false)}}}).dump().c_str(), "application/json");
  poll(p, "fetch('/api/v1/notifications?page=1').then(r => r.status)", "n1");
  srv.put("/api/v1/notifications", json({{"data", {item(2, "second", false), item(3, "read one", true)}}}).dump().c_str(),
          "application/json");
  // A Request object works like a URL text; the page still gets its own response.
  EXPECT_EQ(p.run("fetch(new Request('/api/v1/notifications')).then(r => r.json()).then(j => j.data.length)"), 2);
  ASSERT_TRUE(it::wait_until([&] { return !p.calls_of("web_notify").empty(); }, 5000));
  EXPECT_EQ(shown(p, 0), json({{{"title", "second"}, {"body", "b2"}, {"tag", "w-n2"}, {"silent", false}}}));
}

TEST(PageScript, BelviRaisesOnlyAlertsMeantForNotice) {
  it::HttpServer srv;
  srv.put("/page", "<!doctype html><title>belvi</title><p>belvi</p>");
  ScriptedPage p("belvi");
  ASSERT_TRUE(p.load(srv.url("/page")));
  const std::string path = "/api/dashboard/student/overview";
  struct Step {
    const char* what;
    json data;
    std::string last_id;
    std::vector<std::string> raised_tags;
  };
  const std::vector<Step> steps = {
      {"first response", {{"alerts", {{{"id", "seed"}, {"severity", "critical"}}}}}, "aseed", {}},
      {"notify false and all-clear are dropped; warnings and critical are kept",
       {{"alerts",
         {{{"id", "x1"}, {"severity", "critical"}, {"notify", false}},
          {{"id", "all-clear"}, {"notify", true}},
          {{"id", "w1"}, {"severity", "warning"}},
          {{"id", "c1"}, {"severity", "critical"}},
          {{"id", "i1"}, {"severity", "info"}}}}},
       "ac1",
       {"w-aw1", "w-ac1"}},
      {"results, openings and new work are raised", 
       {{"alerts", {{{"id", "result-5"}}, {{"id", "opens-2"}}, {{"id", "new-work"}}}}}, "anew-work",
       {"w-aresult-5", "w-aopens-2", "w-anew-work"}},
      {"reminders win over alerts; notify true is enough",
       {{"reminders", {{{"id", "r1"}, {"notify", true}}}}, {"alerts", {{{"id", "al1"}, {"notify", true}}}}}, "ar1",
       {"w-ar1"}},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const size_t before = p.calls_of("web_notify").size();
    json data = step.data;
    for (auto& [list, alerts] : data.items())
      for (auto& a : alerts) a["title"] = "alert " + a["id"].get<std::string>();
    srv.put(QString::fromStdString(path), json({{"data", data}}).dump().c_str(), "application/json");
    poll(p, "fetch('" + path + "?n=" + std::to_string(++n) + "').then(r => r.status)", step.last_id);
    std::vector<std::string> tags;
    for (const auto& a : shown(p, before)) tags.push_back(a["tag"]);
    EXPECT_EQ(tags, step.raised_tags);
  }
}

// A raised item's link: same-origin links go through the app's own router,
// other web links navigate, and anything that is not http(s) does nothing.
TEST(PageScript, FeedLinksOpenOnlyWebPages) {
  it::HttpServer srv;
  srv.put("/page", "<!doctype html><title>corra</title><p>corra</p>");
  srv.put("/elsewhere", "<!doctype html><title>elsewhere</title><p>elsewhere</p>");
  ScriptedPage p("corra");
  ASSERT_TRUE(p.load(srv.url("/page")));
  const std::string other = srv.url("/elsewhere", "localhost").toString().toStdString();
  srv.put("/api/notifications", json({{"data", {corra_item("0", "seed")}}}).dump().c_str(), "application/json");
  poll(p, "fetch('/api/notifications?n=0')", "n0");  // the first response

  struct Case {
    const char* link;
    std::string path_after;  // location.pathname + search + hash after the click
    bool popstate;
  };
  const Case cases[] = {
      {"javascript:window.pwned=1", "/page", false},
      {"JavaScript:window.pwned=1", "/page", false},
      {"data:text/html,<script>parent.pwned=1</script>", "/page", false},
      {"/records?day=1#top", "/records?day=1#top", true},
      {"http://[bad", "/records?day=1#top", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string id = std::to_string(++n);
    srv.put("/api/notifications", json({{"data", {corra_item(id, "item " + id, false, "now", c.link)}}}).dump().c_str(),
            "application/json");
    poll(p, "(window.popped = 0, window.onpopstate = () => popped++, fetch('/api/notifications?n=" + id + "'))",
         "n" + id);
    const json sent = p.calls_of("web_notify");
    ASSERT_FALSE(sent.empty());
    p.run("__qelNotificationClick('" + sent.back()["id"].get<std::string>() + "')");
    EXPECT_EQ(p.run("location.pathname + location.search + location.hash"), c.path_after);
    EXPECT_EQ(p.run("window.popped"), c.popstate ? 1 : 0);
    EXPECT_EQ(p.run("window.pwned === undefined"), true);
  }

  // A web page of another origin is opened in place.
  srv.put("/api/notifications", json({{"data", {corra_item("99", "away", false, "now", other)}}}).dump().c_str(),
          "application/json");
  poll(p, "fetch('/api/notifications?n=99')", "n99");
  const std::string id = p.calls_of("web_notify").back()["id"];
  p.run("(setTimeout(() => __qelNotificationClick('" + id + "')), true)");
  EXPECT_TRUE(it::wait_until([&] { return p.page()->url().toString().toStdString() == other; }, 10000))
      << p.page()->url().toString().toStdString();
}

// ---- theme

struct ThemeCase {
  const char* app;
  const char* storage_key;
  const char* shows_dark;   // true when the page shows dark
  const char* page_light;   // the page's own switch to light
};

class PageTheme : public ::testing::TestWithParam<ThemeCase> {};

TEST_P(PageTheme, ShellThemeIsAppliedAndOnlyThePagesOwnChangesEchoBack) {
  const ThemeCase& c = GetParam();
  ScriptedPage p(c.app);
  ASSERT_TRUE(p.load(server().url("/page")));
  const std::string key = c.storage_key;

  // The page's own changes before the shell's first push are its start-up.
  p.run(std::string(c.page_light) + ", 0");
  p.run("(document.documentElement.classList.add('dark'), document.documentElement.setAttribute('data-theme', 'dark'), 0)");
  p.run(std::string(c.page_light) + ", 0");
  // Not a theme: nothing, and the page stays unsynced.
  p.run("(__qelSetTheme('blue', true), __qelSetTheme(undefined), 0)");
  p.run("(document.documentElement.classList.add('dark'), document.documentElement.setAttribute('data-theme', 'dark'), 0)");
  p.run(std::string(c.page_light) + ", 0");
  EXPECT_TRUE(p.calls_of("web_theme").empty());
  EXPECT_EQ(p.run("localStorage.getItem('" + key + "')"), nullptr);

  // The shell's dark: applied and stored, the event says so, and the change it
  // makes is not reported back.
  p.run("(window.events = [], addEventListener('qel:set-theme', e => events.push([e.detail, e.cancelable])), 0)");
  p.run("(__qelSetTheme('dark', 1), 0)");
  EXPECT_EQ(p.run(c.shows_dark), true);
  EXPECT_EQ(p.run("localStorage.getItem('" + key + "')"), "dark");
  EXPECT_EQ(p.run("events"), json::array({json::array({{{"theme", "dark"}, {"persist", true}}, true})}));
  EXPECT_TRUE(p.calls_of("web_theme").empty());

  // The page's own change after that is reported, once.
  p.run(std::string(c.page_light) + ", 0");
  p.run(std::string(c.page_light) + ", 0");
  EXPECT_EQ(wait_calls(p, "web_theme", 1), json::array({{{"theme", "light"}}}));

  // An app that applies the theme itself cancels the event: nothing applied or stored.
  p.run("(addEventListener('qel:set-theme', e => e.preventDefault()), localStorage.removeItem('" + key + "'), 0)");
  p.run("(__qelSetTheme('dark', false), 0)");
  EXPECT_EQ(p.run(c.shows_dark), false);
  EXPECT_EQ(p.run("localStorage.getItem('" + key + "')"), nullptr);
  // The hook cannot be replaced by the page.
  EXPECT_EQ(p.run("(() => { const f = window.__qelSetTheme; window.__qelSetTheme = null; return window.__qelSetTheme === f; })()"),
            true);
  EXPECT_EQ(p.calls_of("web_theme").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Apps, PageTheme,
    ::testing::Values(
        ThemeCase{"alvik", "theme", "document.documentElement.className === 'dark'",
                  "(document.documentElement.classList.remove('dark'), document.documentElement.classList.add('light'))"},
        ThemeCase{"belvi", "theme",
                  "document.documentElement.classList.contains('dark') && document.documentElement.style.colorScheme === 'dark'",
                  "document.documentElement.classList.remove('dark')"},
        ThemeCase{"corra", "theme", "document.documentElement.getAttribute('data-theme') === 'dark'",
                  "document.documentElement.setAttribute('data-theme', 'light')"},
        ThemeCase{"dessa", "dessa_theme", "document.documentElement.classList.contains('dark')",
                  "document.documentElement.classList.remove('dark')"}),
    [](const auto& info) { return std::string(info.param.app); });

}  // namespace

// The UI's own views keep the UI; what a page registers ends with its document.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <nlohmann/json.hpp>

#include "framework/webview.h"
#include "framework/window.h"
#include "harness.h"

namespace {

QString js_string(const QString& s) { return QString::fromStdString(nlohmann::json(s.toStdString()).dump()); }

// Marks the current document, so a reload or a replacement shows.
void mark(fw::WebView* v) { it::eval(v, "window.__keep = 'kept'; true"); }
bool still_marked(fw::WebView* v) { return it::eval(v, "window.__keep === 'kept'").toBool(); }

TEST(OwnViews, ForeignPagesCannotReplaceTheUi) {
  it::HttpServer server;
  server.put("/evil.html", "<p>evil</p>");
  const QString evil = server.url("/evil.html").toString();
  // The overlay's page is built in idle time after the first paint.
  fw::WebView* overlay = nullptr;
  ASSERT_TRUE(it::wait_until([&] { return (overlay = it::app().get_webview("overlay")) != nullptr; }, 40000));
  ASSERT_TRUE(it::wait_ready(overlay));
  fw::WebView* shell = it::app().get_webview("shell");
  ASSERT_TRUE(shell && it::wait_ready(shell));

  struct Case {
    const char* what;
    QString script;
    bool to_opener;
  } cases[] = {
      // The engine reports a script's top-level navigation as a link: it goes where a link goes.
      {"location", "location.href = " + js_string(evil), true},
      {"link click", "const a = document.createElement('a'); a.href = " + js_string(evil) +
                         "; document.body.appendChild(a); a.click()", true},
      // Clicked by a script, not the user: no window, and nothing for the opener.
      {"target=_blank link", "const a = document.createElement('a'); a.href = " + js_string(evil + "?blank") +
                                 "; a.target = '_blank'; document.body.appendChild(a); a.click()", false},
      {"meta refresh", "const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=' + " +
                           js_string(evil) + "; document.head.appendChild(m)", false},
      {"form post", "const f = document.createElement('form'); f.method = 'post'; f.action = " + js_string(evil) +
                        "; document.body.appendChild(f); f.submit()", false},
      {"window.open", "window.open(" + js_string(evil + "?popup") + ")", false},
      {"data URL", "location.href = 'data:text/html,<p>x</p>'", false},
  };
  for (fw::WebView* v : {overlay, shell}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(v->label().toStdString() + ": " + c.what);
      const int opened_before = it::opened_urls().size();
      mark(v);
      it::eval(v, "(function () { " + c.script + "; })(); true");
      // A refused navigation leaves no trace; a later one from the same page
      // to the UI itself proves the earlier one was decided.
      it::wait_until([&] { return !still_marked(v) || it::opened_urls().size() > opened_before; }, 1500);
      EXPECT_TRUE(still_marked(v));
      EXPECT_TRUE(it::app().is_local_url(v->url())) << v->url().toString().toStdString();
      EXPECT_TRUE(it::app().is_local_url(v->document_url()));
      if (c.to_opener) {
        ASSERT_TRUE(it::wait_until([&] { return it::opened_urls().size() > opened_before; }, 5000));
        EXPECT_TRUE(it::opened_urls().last().startsWith(evil));
      } else {
        EXPECT_EQ(it::opened_urls().size(), opened_before);
      }
    }
  }
  // The program itself cannot send the UI's views away either.
  shell->navigate(QUrl(evil));
  it::wait_until([&] { return !still_marked(shell); }, 1500);
  EXPECT_TRUE(still_marked(shell));
  EXPECT_TRUE(it::invoke(shell, "shell_info").ok);
}

TEST(OwnViews, ListenersAndStoreHandlesEndWithTheDocument) {
  it::HttpServer server;
  server.put("/page.html", "<p>page</p>");
  fw::acl::Capability cap;
  cap.identifier = "test-doc-life";
  cap.remote_urls = {server.url("/*").toString().toStdString()};
  cap.webviews = {"doc-life"};
  cap.permissions = {"core:event:default", "store:default", "core:resources:default"};
  ASSERT_FALSE(it::app().add_capability(cap).has_value());
  fw::WebView* v = it::add_view("doc-life", server.url("/page.html"));
  ASSERT_TRUE(it::wait_ready(v));

  const QString open_store = "window.__webview__.invoke('plugin:store|load', {path: 'doc-life.json', options: {}})";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(it::await_js(v, "window.__webview__.listen('qel://probe', e => { window.__got = e.payload; })").ok);
    ASSERT_TRUE(it::await_js(v, "window.__webview__.listen('qel://other', () => {})").ok);
    auto rid = it::await_js(v, open_store);
    ASSERT_TRUE(it::await_js(v, open_store).ok);
    EXPECT_EQ(v->listener_count(), 2u);
    EXPECT_EQ(v->resource_count(), 2u);
    // An explicit close lets a handle go at once.
    ASSERT_TRUE(it::invoke(v, "plugin:resources|close", "{rid: " + rid.value + "}").ok);
    EXPECT_EQ(v->resource_count(), 1u);
    EXPECT_EQ(it::invoke(v, "plugin:store|get", "{rid: " + rid.value + ", key: 'x'}").value,
              "resource id " + rid.value + " is invalid");

    it::eval(v, "location.reload(); true");
    ASSERT_TRUE(it::wait_until([&] { return v->listener_count() == 0 && v->resource_count() == 0; }));
    ASSERT_TRUE(it::wait_ready(v));
    // The new document hears nothing it did not ask for.
    it::app().emit_to("doc-life", "qel://probe", "\"late\"");
    ASSERT_TRUE(it::invoke(v, "plugin:event|listen", "{event: 'qel://sync', handler: 99}").ok);
    EXPECT_TRUE(it::eval(v, "window.__got === undefined").toBool());
    ASSERT_TRUE(it::invoke(v, "plugin:event|unlisten", "{event: 'qel://sync', eventId: 99}").ok);
  }
  v->close();
}

TEST(OwnViews, DataFolderIsTheUsersAlone) {
  const auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                      QFile::ExeOther;
  // The data folder holds the settings, sessions, logs and the engine's cookies.
  EXPECT_EQ(QFileInfo(it::app().data_dir()).permissions() & others, QFile::Permissions());
  EXPECT_TRUE(it::app().profile()->persistentStoragePath().startsWith(it::app().data_dir() + "/"));
  // The engine's cache holds pages of signed-in apps.
  const QString cache = it::app().profile()->cachePath();
  const QString cache_root = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  EXPECT_TRUE(cache.startsWith(cache_root + "/")) << cache.toStdString();
  EXPECT_EQ(QFileInfo(cache_root).permissions() & others, QFile::Permissions());
  const QFileInfo logs(QFileInfo(it::app().log_file()).absolutePath());
  EXPECT_EQ(logs.permissions() & (QFile::ReadOther | QFile::ReadGroup | QFile::ExeOther | QFile::ExeGroup), QFile::Permissions());
  const QFileInfo log(it::app().log_file());
  EXPECT_EQ(log.permissions() & (QFile::ReadOther | QFile::ReadGroup | QFile::WriteGroup | QFile::WriteOther),
            QFile::Permissions());
}

}  // namespace

// A page opened through another lives in that page's process, with its own
// bridge and no way back to its opener; an opener that cannot open it costs
// only the process.
TEST(OwnViews, APageOpenedThroughAnotherSharesItsProcessButNotItsWindow) {
  it::HttpServer server;
  server.put("/opener", "<p>opener</p>");
  server.put("/blocking", "<script>window.open = () => null</script>");
  server.put("/page", "<p>page</p>");
  struct Case {
    const char* opener;
    bool shared;
  };
  for (const Case& c : {Case{"/opener", true}, Case{"/blocking", false}}) {
    SCOPED_TRACE(c.opener);
    fw::WebView* opener = it::add_view("through-opener", server.url(c.opener));
    ASSERT_TRUE(opener && it::wait_ready(opener));
    fw::WebViewSpec spec;
    spec.label = "through-page";
    spec.url = server.url("/page");
    spec.visible = false;
    spec.focus = false;
    spec.same_process_as = opener;
    QString error;
    fw::WebView* page = it::app().get_window("main")->add_child(spec, &error);
    ASSERT_TRUE(page) << error.toStdString();
    EXPECT_TRUE(page->opening());
    ASSERT_TRUE(it::wait_ready(page));
    EXPECT_EQ(it::eval(page, "document.body.textContent").toString(), "page");
    EXPECT_TRUE(it::eval(page, "window.opener === null").toBool());
    const qint64 pid = page->page()->renderProcessPid();
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pid == opener->page()->renderProcessPid(), c.shared);
    // Its own bridge answers it.
    const it::Outcome r = it::invoke(page, "shell_info");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.contains("not allowed")) << r.value.toStdString();
    page->close();
    opener->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// A page can hand the keyboard to another view of its own window by label,
// never to a view of another window nor to one that is not there.
TEST(OwnViews, TheFocusGoesOnlyToAViewOfTheCallersWindow) {
  fw::WebView* overlay = nullptr;
  ASSERT_TRUE(it::wait_until([&] { return (overlay = it::app().get_webview("overlay")) != nullptr; }, 40000));
  ASSERT_TRUE(it::wait_ready(overlay));
  fw::WebView* shell = it::app().get_webview("shell");
  ASSERT_TRUE(shell && it::wait_ready(shell));
  it::HttpServer server;
  server.put("/page", "<p>page</p>");
  fw::WebView* page = it::add_view("app-corra", server.url("/page"));
  ASSERT_TRUE(page && it::wait_ready(page));

  struct Case {
    fw::WebView* caller;
    const char* args;
    bool ok;
  } cases[] = {
      {shell, R"({"label":"app-corra"})", true},
      {shell, R"({"label":"shell"})", true},
      {shell, "{}", true},
      {shell, R"({"label":"overlay"})", false},
      {shell, R"({"label":"app-nothing"})", false},
      {overlay, R"({"label":"shell"})", false},
      {overlay, R"({"label":"overlay"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller->label().toStdString() + " " + c.args);
    it::Outcome out = it::invoke(c.caller, "plugin:webview|set_webview_focus", c.args);
    EXPECT_EQ(out.ok, c.ok) << out.value.toStdString();
    if (!c.ok) {
      EXPECT_EQ(out.value, "webview not found");
    }
  }
  page->close();
}

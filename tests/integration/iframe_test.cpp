// Only the main frame of a page reaches the bridge.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

TEST(Bridge, CrossOriginFramesCannotReachIt) {
  it::HttpServer server;
  // The frame comes from another origin (another host name for the same server).
  server.put("/frame.html",
             "<script>let p = 'blocked'; try { p = typeof parent.__webview__; } catch (e) {}"
             "parent.postMessage({qt: typeof qt, webview: typeof window.__webview__, parent: p}, '*');</script>");
  server.put("/page.html",
             "<script>window.early = window.__webview__.invoke('shell_info').then(r => r.version);"
             "window.addEventListener('message', e => { window.frameReport = e.data; });</script>"
             "<iframe src='" + server.url("/frame.html", "localhost").toString().toUtf8() + "'></iframe>");

  // Admit the page's own origin for one command, as the program admits its hosted apps.
  fw::acl::Capability cap;
  cap.identifier = "test-page";
  cap.remote_urls = {server.url("/*").toString().toStdString()};
  cap.webviews = {"test-page"};
  cap.permissions = {"allow-shell-info"};
  ASSERT_FALSE(it::app().add_capability(cap).has_value());

  fw::WebView* v = it::add_view("test-page", server.url("/page.html"));
  ASSERT_TRUE(it::wait_ready(v));
  // A call made before the channel was ready is answered once it is.
  EXPECT_EQ(it::await_js(v, "window.early").value, "\"0.2.1\"");
  ASSERT_TRUE(it::wait_until([&] { return it::eval(v, "!!window.frameReport").toBool(); }));
  EXPECT_EQ(it::eval(v, "JSON.stringify(window.frameReport)").toString(),
            R"({"qt":"undefined","webview":"undefined","parent":"blocked"})");
}

}  // namespace

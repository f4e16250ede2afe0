// What reaches the native side through a page's bridge, and what it costs.
#include <gtest/gtest.h>

#include <QFile>
#include <QWebEnginePage>

#include <nlohmann/json.hpp>

#include "framework/json.h"
#include "framework/log.h"
#include "harness.h"

namespace {

// A view of its own admitted for one command and the framework's events and
// store, for pages of `origin` only.
fw::WebView* admitted_view(const QString& label, const it::HttpServer& server, const QString& host, const QUrl& first) {
  fw::acl::Capability cap;
  cap.identifier = ("test-" + label).toStdString();
  cap.remote_urls = {server.url("/*", host).toString().toStdString()};
  cap.webviews = {label.toStdString()};
  cap.permissions = {"allow-shell-info", "allow-set-insets", "core:event:default", "store:default"};
  EXPECT_FALSE(it::app().add_capability(cap).has_value());
  return it::add_view(label, first);
}

// The page's document, not the address a pending navigation already shows,
// decides what it may call.
TEST(Bridge, PermissionFollowsTheCommittedDocument) {
  it::HttpServer server;
  server.put("/refused.html", "<p>refused</p>");
  server.put("/admitted.html", "<p>admitted</p>");
  // Admitted: pages of 127.0.0.1 only; "localhost" is another origin.
  fw::WebView* v = admitted_view("doc-url", server, "127.0.0.1", server.url("/refused.html", "localhost"));
  ASSERT_TRUE(it::wait_ready(v));
  EXPECT_EQ(it::invoke(v, "shell_info").value, "Command shell_info not allowed by ACL");

  server.hold("/admitted.html");
  v->navigate(server.url("/admitted.html"));
  ASSERT_TRUE(it::wait_until([&] { return server.waiting("/admitted.html") > 0; }));
  EXPECT_EQ(v->url(), server.url("/admitted.html"));  // shown already, not committed
  for (int i = 0; i < 3; ++i) {
    auto r = it::invoke(v, "shell_info");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Command shell_info not allowed by ACL");
  }
  EXPECT_EQ(it::eval(v, "location.href").toString(), server.url("/refused.html", "localhost").toString());

  server.release("/admitted.html");
  ASSERT_TRUE(it::wait_until([&] { return it::eval(v, "location.pathname").toString() == "/admitted.html"; }));
  ASSERT_TRUE(it::wait_ready(v));
  auto r = it::invoke(v, "shell_info");
  EXPECT_TRUE(r.ok) << r.value.toStdString();

  // Back to the refused page through history: refused again once it is there.
  it::eval(v, "history.back(); true");
  ASSERT_TRUE(it::wait_until([&] { return it::eval(v, "location.hostname").toString() == "localhost"; }));
  ASSERT_TRUE(it::wait_ready(v));
  EXPECT_EQ(it::invoke(v, "shell_info").value, "Command shell_info not allowed by ACL");
  v->close();
}

// Calls the bridge's slot as a page's raw channel message would, bypassing the
// page script's own checks.
QString raw_invoke(fw::WebView* v, const QString& cmd, const QString& args) {
  auto* bridge = v->findChild<fw::Bridge*>();
  return bridge ? bridge->invoke(1, cmd, args, false) : QString("no bridge");
}

TEST(Bridge, RefusedAndOversizedCallsAreAnsweredWithoutReadingTheirArguments) {
  fw::WebView* shell = it::app().get_webview("shell");
  ASSERT_TRUE(shell && it::wait_ready(shell));
  const QString huge = "{\"left\": \"" + QString(50 * 1024 * 1024, 'x') + "\"";  // not even valid JSON
  struct Case {
    QString cmd;
    QString args;
    const char* answer;
  } cases[] = {
      {"web_notify", huge, "0\"Command web_notify not allowed by ACL\""},
      {"no_such_command", huge, "0\"Command no_such_command not found\""},
      {"set_insets", huge, "0\"invalid args for command `set_insets`: larger than the limit of 1048576 bytes\""},
      {QString(300, 'c'), "{}", "0\"Command name too long\""},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_invoke(shell, c.cmd, c.args).toStdString(), c.answer) << c.cmd.left(20).toStdString();

  // The page script refuses the same before sending anything.
  auto r = it::invoke(shell, "set_insets", "{left: 'x'.repeat(2 * 1024 * 1024), top: 0, right: 0, bottom: 0}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "invalid args for command `set_insets`: larger than the limit of 1048576 bytes");
  // Below the limit a call still goes through.
  r = it::invoke(shell, "shell_info", "{pad: 'x'.repeat(900 * 1024)}");
  EXPECT_TRUE(r.ok);
}

TEST(Bridge, UnreadableArgumentsNameTheirProblem) {
  fw::WebView* shell = it::app().get_webview("shell");
  ASSERT_TRUE(shell && it::wait_ready(shell));
  const QString deep = QString(100000, '[') + QString(100000, ']');
  struct Case {
    const char* what;
    QString args;
    const char* cause;
  } cases[] = {
      {"lone surrogate, escaped", R"({"covered": "\ud800"})", "a string holds a lone surrogate (invalid UTF-16)"},
      {"lone surrogate, raw", QString("{\"covered\": \"") + QChar(0xDC00) + "\"}", "a string holds a lone surrogate (invalid UTF-16)"},
      {"number out of range", R"({"covered": 1e400})", "a number is out of range"},
      {"deep nesting", "{\"covered\": " + deep + "}", "nested deeper than 512 levels"},
      {"broken JSON", R"({"covered": )", "malformed JSON at byte 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(raw_invoke(shell, "set_covered", c.args).toStdString(),
              "0\"invalid args for command `set_covered`: " + std::string(c.cause) + "\"");
  }
  // From the page script: the same texts, never "missing required key".
  auto r = it::invoke(shell, "set_covered", "{covered: '\\ud800'}");
  EXPECT_EQ(r.value, "invalid args for command `set_covered`: a string holds a lone surrogate (invalid UTF-16)");
  r = it::invoke(shell, "set_insets", "{left: Infinity, top: 0, right: 0, bottom: 0}");
  EXPECT_EQ(r.value, "invalid args for command `set_insets`: the number Infinity is out of range");
  r = it::invoke(shell, "set_insets", "{left: NaN, top: 0, right: 0, bottom: 0}");
  EXPECT_EQ(r.value, "invalid args for command `set_insets`: the number NaN is out of range");
  // A page cannot store a value nested too deep to write back.
  auto rid = it::invoke(shell, "plugin:store|load", R"({"path":"deep-probe.json","options":{"autoSave":false}})");
  ASSERT_TRUE(rid.ok) << rid.value.toStdString();
  r = it::invoke(shell, "plugin:store|set",
                 QString("{rid: %1, key: 'k', value: JSON.parse('['.repeat(2000) + ']'.repeat(2000))}").arg(rid.value));
  EXPECT_EQ(r.value, "invalid args for command `plugin:store|set`: nested deeper than 512 levels");
}

// Messages a page sends straight to the channel's transport never copy page
// text into the log, and a flood of them does not wipe it.
TEST(Bridge, RawTransportMessagesStayOutOfTheLog) {
  fw::WebView* shell = it::app().get_webview("shell");
  ASSERT_TRUE(shell && it::wait_ready(shell));
  const QString log_path = it::app().log_file();
  ASSERT_FALSE(log_path.isEmpty());
  fw::log_info("it", "marker before the flood");
  it::eval(shell, R"(
    (function () {
      const t = qt.webChannelTransport;
      const junk = [
        JSON.stringify({type: 6, object: 'bridge', method: 0, args: ['PAGE-SECRET']}),
        JSON.stringify({type: 3, data: 'PAGE-SECRET'}),
        JSON.stringify({id: 9, data: 'PAGE-SECRET'}),
        'PAGE-SECRET not json',
        JSON.stringify({type: 6, object: 'PAGE-SECRET-object', method: 0, args: [], id: 1}),
        JSON.stringify({type: 6, object: 'bridge', method: 987654, args: ['PAGE-SECRET'], id: 2}),
        JSON.stringify({type: 6, object: 'bridge', method: -1, args: ['PAGE-SECRET'], id: 3}),
        JSON.stringify({type: 7, object: 'bridge', signal: 4242, id: 4}),
        JSON.stringify({type: 99, data: 'PAGE-SECRET'}),
        JSON.stringify(['PAGE-SECRET']),
      ];
      for (let i = 0; i < 3000; i++) t.send(junk[i % junk.length] + ' '.repeat(600));
      return true;
    })())");
  // Messages are handled in order: once a later call is answered, the flood is through.
  ASSERT_TRUE(it::invoke(shell, "shell_info").ok);
  QFile log(log_path);
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QByteArray text = log.readAll();
  EXPECT_FALSE(text.contains("PAGE-SECRET"));
  EXPECT_TRUE(text.contains("marker before the flood"));
}

}  // namespace

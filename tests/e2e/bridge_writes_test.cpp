// A hosted page that speaks the web channel's own protocol to the objects
// published to it, as a hostile page would, in the real program.

#include "apps_fixture.h"

#include <QProcess>

namespace e2e {
namespace {

using nlohmann::json;

// Run in the page: asks the channel what it publishes, writes every writable
// property of every object with odd values and, last, with names the
// program's own objects have had, calls deleteLater on each and emits its
// signals. The channel's own client keeps working: answers meant for it are
// passed on.
constexpr const char* kHostileWrites = R"JS((async () => {
  const t = qt.webChannelTransport;
  const theirs = t.onmessage;
  const waiting = new Map();
  let next = 900000;
  t.onmessage = (m) => {
    const d = JSON.parse(m.data);
    if (d.type === 10 && waiting.has(d.id)) { waiting.get(d.id)(d.data); waiting.delete(d.id); return; }
    theirs(m);
  };
  const ask = (msg) => new Promise((done) => {
    const id = ++next;
    waiting.set(id, done);
    t.send(JSON.stringify(Object.assign({id}, msg)));
  });
  const published = await ask({type: 3});
  const written = [];
  for (const [object, info] of Object.entries(published)) {
    for (const [index, name] of info.properties) {
      for (const value of [42, null, {x: 1}, '', 'bridge', 'fw-menu-host', 'fw-page-hooks'])
        t.send(JSON.stringify({type: 9, object, property: index, value}));
      written.push(object + '.' + name);
    }
    for (const [name, index] of info.methods)
      if (name === 'deleteLater') await ask({type: 6, object, method: index, args: []});
    // The protocol also lets a page call a signal as a method.
    for (const [, index] of info.signals) t.send(JSON.stringify({type: 6, object, method: index, args: [null], id: ++next}));
  }
  await new Promise((r) => setTimeout(r, 300));
  const after = await ask({type: 3});
  const values = {};
  for (const [object, info] of Object.entries(after))
    for (const [, name, , value] of info.properties) values[object + '.' + name] = value;
  return {written, values};
})())JS";

std::string window_names() {
  QProcess p;
  p.start("xwininfo", {"-root", "-tree"});
  p.waitForFinished(5000);
  return p.readAllStandardOutput().toStdString();
}

// After the writes the page's downloads, print, full screen, new windows and
// commands all still work, and the program answers.
TEST_F(AppsTest, WritesToThePublishedObjectsAreRefused) {
  const std::string page = playground("dessa");
  Reply writes = in_page(page, kHostileWrites);
  ASSERT_TRUE(writes.ok) << writes.error;
  // objectName is there to write, and stays as it was.
  const json& written = writes.value["written"];
  EXPECT_NE(std::find(written.begin(), written.end(), "bridge.objectName"), written.end()) << writes.value.dump();
  for (const auto& [name, value] : writes.value["values"].items())
    EXPECT_TRUE(value == "" || value.is_null()) << name << " = " << value.dump();

  // Downloads.
  ASSERT_TRUE(click(page, "download-ok").ok);
  EXPECT_TRUE(wait_for_event("qel://download", [](const json& v) { return v.value("success", false); }))
      << p().diagnostics();
  ASSERT_TRUE(p().running()) << p().diagnostics();

  // Commands, from the page and from the UI.
  Reply own = in_page(page, "window.__webview__.invoke('web_theme', {theme: 'dark'}).then(() => 'ok', e => String(e))");
  ASSERT_TRUE(own.ok) << own.error;
  EXPECT_EQ(own.value, "ok");

  // Full screen, and back.
  Reply full = in_page(page, "document.documentElement.requestFullscreen().then(() => 'ok', e => String(e))");
  ASSERT_TRUE(full.ok) << full.error;
  EXPECT_EQ(full.value, "ok");
  EXPECT_TRUE(in_page(page, "document.exitFullscreen().then(() => true)").ok);

  // A new window of the app's own.
  const std::string popup = Provider::url("dessa", "/t/popup");
  ASSERT_TRUE(click(page, "popup-same").ok);
  EXPECT_TRUE(p().wait_for_page(popup, 15000)) << json(p().pages()).dump();

  // Print opens its dialog, which holds nothing up.
  ASSERT_TRUE(click(page, "print").ok);
  EXPECT_TRUE(wait_until([] { return window_names().find("\"Print") != std::string::npos; }, 15000));

  EXPECT_TRUE(p().running()) << p().diagnostics();
  EXPECT_TRUE(p().invoke("open_app", {{"key", "belvi"}}).ok);
  EXPECT_TRUE(in_page(page, "1 + 1").ok);
}

}  // namespace
}  // namespace e2e

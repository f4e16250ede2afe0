// The real program's windows and pages in the real engine.
#include <gtest/gtest.h>

#include <QFile>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

#include <nlohmann/json.hpp>

#include "framework/acl.h"
#include "framework/window.h"
#include "harness.h"
#include "src/lib.h"
#include "src/webviews.h"

using it::app;

namespace {

double ui_inset_top() {
  auto& s = qel::webviews::shell_state(app());
  std::lock_guard lock(s.mutex);
  return s.state.insets.top;
}

// The shell view once its UI has drawn and reported where apps go, so that no late report
// from the UI lands in the middle of a test.
fw::WebView* shell() {
  fw::WebView* v = app().get_webview("shell");
  EXPECT_TRUE(v && it::wait_ready(v));
  EXPECT_TRUE(it::wait_until([] { return ui_inset_top() > 0; }));
  return v;
}

// The overlay's view, once idle time after the main window's first paint has built it.
fw::WebView* overlay() {
  fw::WebView* v = nullptr;
  // A busy machine may take long to paint; past 30 s the overlay is built anyway.
  EXPECT_TRUE(it::wait_until([&] { return (v = app().get_webview("overlay")) != nullptr; }, 40000));
  EXPECT_TRUE(v && it::wait_ready(v));
  return v;
}

// An app's view: the one the program made (the UI opens its last app when it
// starts), else a bare one.
fw::WebView* app_view(const QString& label) {
  if (fw::WebView* v = app().get_webview(label)) return v;
  return it::add_view(label, QUrl("about:blank"));
}

nlohmann::json parse(const QString& text) { return nlohmann::json::parse(text.toStdString()); }

TEST(Program, UiRendersAndShellInfoReachesIt) {
  fw::WebView* v = shell();
  auto info = it::invoke(v, "shell_info");
  ASSERT_TRUE(info.ok) << info.value.toStdString();
  auto j = parse(info.value);
  EXPECT_EQ(j["version"], "0.2.1");
  EXPECT_EQ(j["webview"], qWebEngineChromiumVersion());
  ASSERT_EQ(j["apps"].size(), 4u);
  EXPECT_EQ(j["apps"][3]["key"], "dessa");
  EXPECT_EQ(j["updater"], true);  // this build carries an update key
  // The title bar has a tab per app with its icon, drawn from the embedded files.
  ASSERT_TRUE(it::wait_until([&] {
    return it::eval(v, "[...document.querySelectorAll('nav .tab img')]"
                       ".filter(i => i.complete && i.naturalWidth === 192).length")
               .toInt() == 4;
  }));
  EXPECT_TRUE(it::eval(v, "document.querySelector('nav .tab').title").toString().startsWith("QEL Alvik"));
  // Apps go below the 40 px title bar (and the notifications strip, until it is answered).
  EXPECT_GE(ui_inset_top(), 40);
  // The shell view covers the whole client area of main.
  fw::Window* main = app().get_window("main");
  EXPECT_EQ(v->bounds(), QRectF(QPointF(0, 0), main->inner_size()));
}

TEST(Program, CommandsAreCheckedByLabelAndOrigin) {
  fw::WebView* sh = shell();
  fw::WebView* overlay = ::overlay();
  ASSERT_TRUE(overlay);
  EXPECT_TRUE(it::invoke(overlay, "shell_info").ok);
  EXPECT_FALSE(app().get_window("overlay")->is_visible());

  struct Case {
    const char* cmd;
    const char* error;
  } cases[] = {
      {"web_notify", "Command web_notify not allowed by ACL"},
      {"plugin:opener|open_url", "Command plugin:opener|open_url not allowed by ACL"},
      {"plugin:process|exit", "Command plugin:process|exit not allowed by ACL"},
      {"Shell_info", "Command Shell_info not found"},
      {"shell_info ", "Command shell_info  not found"},
      // Framework commands granted to no page are refused, not unknown.
      {"plugin:window|set_size", "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:window|hide", "Command plugin:window|hide not allowed by ACL"},
      {"plugin:webview|webview_close", "Command plugin:webview|webview_close not allowed by ACL"},
      {"plugin:webview|set_webview_zoom", "Command plugin:webview|set_webview_zoom not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto r = it::invoke(sh, c.cmd, "{\"key\":\"alvik\"}");
    EXPECT_FALSE(r.ok) << c.cmd;
    EXPECT_EQ(r.value.toStdString(), c.error);
  }

  // The UI page loaded in a web view of another label gets nothing.
  for (const char* label : {"app-zeta", "popup-1", "stranger"}) {
    fw::WebView* other = it::add_view(label, QUrl("index.html"));
    ASSERT_TRUE(it::wait_ready(other)) << label;
    auto r = it::invoke(other, "shell_info");
    EXPECT_FALSE(r.ok) << label;
    EXPECT_EQ(r.value.toStdString(), "Command shell_info not allowed by ACL") << label;
    EXPECT_EQ(it::invoke(other, "plugin:store|get", "{\"rid\":1,\"key\":\"x\"}").value.toStdString(),
              "Command plugin:store|get not allowed by ACL");
    other->close();
  }
}

TEST(Program, ArgumentErrorsAreAnsweredWithTheirCause) {
  fw::WebView* v = shell();
  auto r = it::invoke(v, "set_covered", "{}");
  EXPECT_EQ(r.value.toStdString(), "invalid args `covered` for command `set_covered`: command set_covered missing required key covered");
  r = it::invoke(v, "set_insets", "{\"left\":\"1\",\"top\":0,\"right\":0,\"bottom\":0}");
  EXPECT_EQ(r.value.toStdString(), "invalid args `left` for command `set_insets`: invalid type: string \"1\", expected f64");
  r = it::invoke(v, "set_covered", "new Uint8Array([1, 2])");
  EXPECT_EQ(r.value.toStdString(),
            "invalid args `covered` for command `set_covered`: command set_covered expected a value for key covered but the IPC call used a bytes payload");
}

TEST(Program, InsetsAndCoverPlaceTheActiveApp) {
  fw::WebView* v = shell();
  fw::WebView* alvik = app_view("app-alvik");
  fw::WebView* belvi = app_view("app-belvi");
  auto& s = qel::webviews::shell_state(app());
  {
    std::lock_guard lock(s.mutex);
    s.state.active = "alvik";
    s.state.loaded = {"alvik", "belvi"};
  }
  QSizeF client = app().get_window("main")->inner_size();
  ASSERT_TRUE(it::invoke(v, "set_insets", "{\"left\":-10,\"top\":40,\"right\":0,\"bottom\":0}").ok);
  EXPECT_EQ(alvik->bounds(), QRectF(0, 40, client.width(), client.height() - 40));
  EXPECT_EQ(belvi->bounds(), alvik->bounds());  // hidden views get the same place
  EXPECT_FALSE(alvik->view()->isHidden());
  // A view shown before stays until the active one has drawn, then goes.
  EXPECT_TRUE(it::wait_until([&] { return belvi->view()->isHidden(); }));

  ASSERT_TRUE(it::invoke(v, "set_covered", "{\"covered\":true}").ok);
  EXPECT_TRUE(alvik->view()->isHidden());
  EXPECT_EQ(alvik->bounds(), QRectF(0, 40, client.width(), client.height() - 40));
  ASSERT_TRUE(it::invoke(v, "set_covered", "{\"covered\":false}").ok);
  EXPECT_FALSE(alvik->view()->isHidden());

  // Insets larger than the window leave an empty area.
  ASSERT_TRUE(it::invoke(v, "set_insets", "{\"left\":5000,\"top\":40,\"right\":0,\"bottom\":0}").ok);
  EXPECT_EQ(alvik->bounds().width(), 0);
  {
    std::lock_guard lock(s.mutex);
    s.state.full_size = true;
  }
  qel::webviews::layout_app_webviews(app());
  EXPECT_EQ(alvik->bounds(), QRectF(QPointF(0, 0), client));
  {
    std::lock_guard lock(s.mutex);
    s.state.full_size = false;
    s.state.active.reset();
  }
  qel::webviews::layout_app_webviews(app());
  EXPECT_TRUE(alvik->view()->isHidden());
}

TEST(Program, ClosingSsoAppsTellsTheUi) {
  fw::WebView* v = shell();
  qel::webviews::close_all_app_webviews(app());  // views earlier tests left open
  ASSERT_TRUE(it::await_js(v, "window.__webview__.listen('qel://closed', e => { window.__closed = (window.__closed || []).concat([e.payload]); })").ok);
  qel::webviews::close_sso_app_webviews(app());  // none open
  app_view("app-alvik");
  app_view("app-dessa");
  auto& s = qel::webviews::shell_state(app());
  {
    std::lock_guard lock(s.mutex);
    s.state.active = "dessa";
    s.state.loaded = {"alvik", "dessa"};
    s.state.titles["dessa"] = "Chat";
  }
  qel::webviews::close_sso_app_webviews(app());
  ASSERT_TRUE(it::wait_until([&] { return it::eval(v, "JSON.stringify(window.__closed || [])").toString().count('[') == 3; }));
  EXPECT_EQ(it::eval(v, "JSON.stringify(window.__closed)").toString(), "[[],[\"dessa\"]]");
  it::wait_until([&] { return app().get_webview("app-dessa") == nullptr; }, 2000);
  EXPECT_EQ(app().get_webview("app-dessa"), nullptr);
  EXPECT_NE(app().get_webview("app-alvik"), nullptr);
  {
    std::lock_guard lock(s.mutex);
    EXPECT_FALSE(s.state.active.has_value());
    EXPECT_EQ(s.state.loaded, (std::set<std::string>{"alvik"}));
    EXPECT_EQ(s.state.titles["dessa"], "Chat");
  }
  qel::webviews::close_all_app_webviews(app());
  EXPECT_EQ(app().get_webview("app-alvik"), nullptr);
  std::lock_guard lock(s.mutex);
  EXPECT_TRUE(s.state.loaded.empty());
}

TEST(Program, EventsGoToTheNamedViewOnly) {
  fw::WebView* sh = shell();
  fw::WebView* overlay = ::overlay();
  ASSERT_TRUE(overlay);
  const QString listen = "window.__webview__.listen('qel://probe', e => { window.__got = (window.__got || []).concat([e.payload]); })";
  auto shell_handler = it::await_js(sh, listen);
  ASSERT_TRUE(shell_handler.ok);
  ASSERT_TRUE(it::await_js(overlay, listen).ok);
  EXPECT_FALSE(qel::webviews::emit_to_shell_text(app(), "qel://probe", "he said \"hi\"\n").has_value());
  EXPECT_TRUE(app().emit_to("shell", "bad name!", "null").has_value());
  ASSERT_TRUE(it::wait_until([&] { return it::eval(sh, "(window.__got || []).length").toInt() == 1; }));
  EXPECT_EQ(it::eval(sh, "window.__got[0]").toString(), "he said \"hi\"\n");
  // A later event to the overlay arrives after anything sent before it.
  ASSERT_TRUE(it::await_js(overlay, "window.__webview__.listen('qel://probe-end', e => { window.__end = 1; })").ok);
  app().emit_to("overlay", "qel://probe-end", "null");
  ASSERT_TRUE(it::wait_until([&] { return it::eval(overlay, "window.__end === 1").toBool(); }));
  EXPECT_EQ(it::eval(overlay, "(window.__got || []).length").toInt(), 0);
  // After unlisten nothing more arrives; the UI's own listeners stay.
  const std::size_t listeners = sh->listener_count();
  ASSERT_TRUE(it::await_js(sh, "window.__webview__.unlisten('qel://probe', " + shell_handler.value + ")").ok);
  EXPECT_EQ(sh->listener_count(), listeners - 1);
  EXPECT_FALSE(qel::webviews::emit_to_shell_text(app(), "qel://probe", "after").has_value());
  // Events are delivered in order: once a later one arrived, the earlier one had its chance.
  ASSERT_TRUE(it::await_js(sh, "window.__webview__.listen('qel://probe-end', e => { window.__end = 1; })").ok);
  app().emit_to("shell", "qel://probe-end", "null");
  ASSERT_TRUE(it::wait_until([&] { return it::eval(sh, "window.__end === 1").toBool(); }));
  EXPECT_EQ(it::eval(sh, "window.__got.length").toInt(), 1);
}

// Start-up pays nothing for the overlay: its page starts only after the main
// window's page has painted, and then with nobody asking for it.
TEST(Program, OverlayIsBuiltAfterTheMainWindowsFirstPaint) {
  fw::WebView* sh = shell();
  fw::WebView* overlay = ::overlay();
  ASSERT_TRUE(overlay);
  ASSERT_TRUE(it::wait_until([&] {
    return it::eval(sh, "performance.getEntriesByName('first-contentful-paint').length").toInt() == 1;
  }));
  // Both pages run in one engine and read one wall clock.
  const double painted =
      it::eval(sh, "performance.timeOrigin + performance.getEntriesByName('first-contentful-paint')[0].startTime").toDouble();
  const double overlay_started = it::eval(overlay, "performance.timeOrigin").toDouble();
  EXPECT_GT(painted, 0);
  EXPECT_GE(overlay_started, painted) << "the overlay started " << std::fixed << (painted - overlay_started)
                                      << " ms before the first paint";
  EXPECT_FALSE(app().get_window("overlay")->is_visible());
  // It runs in the UI's renderer process, not one of its own.
  EXPECT_EQ(overlay->page()->renderProcessPid(), sh->page()->renderProcessPid());
  // Asking again gives the same window.
  EXPECT_EQ(qel::create_overlay(app()), app().get_window("overlay"));
}

TEST(Program, OverlayPageDrawsThePaletteWhenTold) {
  fw::WebView* overlay = ::overlay();
  ASSERT_TRUE(overlay);
  EXPECT_TRUE(it::eval(overlay, "document.documentElement.classList.contains('overlay-window')").toBool());
  // The page subscribes once it has mounted; until then the event has no listener.
  ASSERT_TRUE(it::wait_until([&] {
    app().emit_to("overlay", "qel://overlay", "\"palette\"");
    return it::eval(overlay, "!!document.querySelector('[role=dialog] input')").toBool();
  }));
  ASSERT_TRUE(it::wait_until([&] {
    return it::eval(overlay, "document.querySelectorAll('[role=option]').length").toInt() == 7;
  }));
  EXPECT_EQ(it::eval(overlay, "document.querySelector('[role=option][aria-selected=true]').textContent").toString()
                .left(9),
            "QEL Alvik");
  EXPECT_TRUE(app().emit_to("overlay", "qel://overlay", "\"closed\"") == std::nullopt);
  ASSERT_TRUE(it::wait_until([&] { return it::eval(overlay, "!document.querySelector('[role=dialog]')").toBool(); }));
}

TEST(Program, PolicyBlocksInlineScriptsInTheUi) {
  fw::WebView* v = shell();
  it::eval(v,
           "window.__blocked = 0; document.addEventListener('securitypolicyviolation', () => window.__blocked++);"
           "const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.head.appendChild(s); true");
  ASSERT_TRUE(it::wait_until([&] { return it::eval(v, "window.__blocked").toInt() > 0; }));
  EXPECT_FALSE(it::eval(v, "window.__inline === 1").toBool());
  QString policy = it::eval(v, "document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content").toString();
  EXPECT_TRUE(policy.contains("script-src 'self' 'sha256-"));
  EXPECT_TRUE(policy.contains("img-src 'self' data: https://alvik.velkaro.com"));
}

TEST(Program, PageStoreIsConfinedAndSavedAfterTheDelay) {
  fw::WebView* v = shell();
  auto rid = it::invoke(v, "plugin:store|load", R"({"path":"settings.json","options":{"defaults":{},"autoSave":300}})");
  ASSERT_TRUE(rid.ok) << rid.value.toStdString();
  for (const char* bad : {"../x.json", "/tmp/x.json", "a/../../x.json"}) {
    auto r = it::invoke(v, "plugin:store|load", QString(R"({"path":"%1","options":{}})").arg(bad));
    EXPECT_FALSE(r.ok) << bad;
  }
  ASSERT_TRUE(it::invoke(v, "plugin:store|set", QString(R"({"rid":%1,"key":"theme","value":"dark"})").arg(rid.value)).ok);
  auto got = it::invoke(v, "plugin:store|get", QString(R"({"rid":%1,"key":"theme"})").arg(rid.value));
  EXPECT_EQ(got.value, "[\"dark\",true]");
  got = it::invoke(v, "plugin:store|get", QString(R"({"rid":%1,"key":"neverSet"})").arg(rid.value));
  EXPECT_EQ(got.value, "[null,false]");
  // The UI saves its own keys too (it may write the file first): wait for ours.
  QByteArray text;
  ASSERT_TRUE(it::wait_until([&] {
    QFile file(app().data_dir() + "/settings.json");
    if (!file.open(QIODevice::ReadOnly)) return false;
    text = file.readAll();
    auto j = nlohmann::json::parse(text.toStdString(), nullptr, false);
    return j.is_object() && j.value("theme", "") == "dark";
  }, 5000));
  EXPECT_TRUE(text.startsWith("{\n  \"")) << text.toStdString();  // two-space indentation
}

}  // namespace

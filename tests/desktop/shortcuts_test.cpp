// The application menu's accelerators and the tray icon, driven by real X
// input (xdotool) and a real tray host (trayer) on the virtual display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "framework/menu.h"
#include "framework/window.h"
#include "integration/harness.h"
#include "program.h"
#include "src/menus.h"
#include "src/overlay.h"
#include "src/webviews.h"

using it::app;

namespace {

// Every chosen menu id, while the recorder is installed.
struct Recorder {
  std::vector<std::string> ids;
  Recorder() {
    fw::set_menu_event_hook(app(), [this](fw::App&, const std::string& id) { ids.push_back(id); });
  }
  ~Recorder() { fw::set_menu_event_hook(app(), qel::menus::on_menu_event); }
};

struct Key {
  const char* xdotool;
  const char* id;
};
const Key kKeys[] = {
    {"ctrl+1", "open:alvik"},        {"ctrl+2", "open:belvi"},          {"ctrl+3", "open:corra"},
    {"ctrl+4", "open:dessa"},        {"ctrl+Tab", "next-app"},          {"ctrl+shift+Tab", "prev-app"},
    {"ctrl+k", "palette"},           {"ctrl+bracketleft", "back"},      {"ctrl+bracketright", "forward"},
    {"ctrl+r", "reload"},            {"ctrl+p", "print"},               {"ctrl+shift+o", "browser"},
    {"ctrl+shift+c", "copy-link"},   {"ctrl+shift+f", "focus"},         {"ctrl+shift+n", "notices"},
    {"ctrl+shift+l", "theme"},       {"ctrl+equal", "zoom-in"},         {"ctrl+minus", "zoom-out"},
    {"ctrl+0", "zoom-reset"},        {"ctrl+slash", "shortcuts"},       {"ctrl+comma", "settings"},
};

// Presses every accelerator with the focus where `focus` put it.
void press_all(const char* where, const std::function<void()>& focus) {
  SCOPED_TRACE(where);
  for (const Key& k : kKeys) {
    Recorder rec;
    focus();
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", k.xdotool})) << "xdotool is missing";
    EXPECT_TRUE(it::wait_until([&] { return !rec.ids.empty(); }, 20000)) << k.xdotool;
    it::wait_until([] { return false; }, 50);
    EXPECT_EQ(rec.ids, std::vector<std::string>{k.id}) << k.xdotool;
  }
  // Ctrl+5: no item.
  Recorder rec;
  focus();
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+5"}));
  it::wait_until([] { return false; }, 300);
  EXPECT_TRUE(rec.ids.empty());
}

void focus_view(fw::WebView* v) {
  fw::Window* w = v->window();
  w->show();
  w->set_focus();
  v->set_focus();
  ASSERT_TRUE(it::wait_until([&] { return QApplication::activeWindow() == w->widget() && v->view()->hasFocus(); }, 20000))
      << v->label().toStdString();
}

TEST(Shortcuts, EveryAcceleratorFiresFromAPageTheUiAndTheOverlay) {
  fw::WebView* sh = app().get_webview("shell");
  it::wait_until([] { return app().get_webview("overlay") != nullptr; });
  fw::WebView* ov = app().get_webview("overlay");
  ASSERT_TRUE(sh && it::wait_ready(sh) && ov && it::wait_ready(ov));
  it::HttpServer server;
  server.put("/page", "<input id=i autofocus><script>window.keys=[];"
                      "addEventListener('keydown', e => { if (e.ctrlKey && e.key !== 'Control') keys.push(e.key) }, true)</script>");
  wait_first_app();
  fw::WebView* page = it::add_view("app-dessa", server.url("/page"));
  ASSERT_TRUE(page && it::wait_ready(page));
  page->raise();

  press_all("hosted page", [&] { focus_view(page); });
  // Editing keys stay with the page. A busy display can hand one round of key presses to no window at all, so a
  // round that shows nothing is tried again; keys taken by the menus would fail every round.
  QString got;
  for (int round = 0; round < 3 && got != "a,c,v,x,z"; ++round) {
    focus_view(page);
    it::eval(page, "document.getElementById('i').focus(); window.keys = []");
    ASSERT_TRUE(it::wait_until([&] { return it::eval(page, "document.hasFocus() && document.activeElement.id === 'i'").toBool(); }, 20000));
    for (const char* k : {"ctrl+a", "ctrl+c", "ctrl+v", "ctrl+x", "ctrl+z"}) ASSERT_TRUE(xdotool({"key", "--clearmodifiers", k}));
    it::wait_until([&] { return (got = it::eval(page, "keys.join()").toString()) == "a,c,v,x,z"; }, 10000);
    if (!got.isEmpty()) break;
  }
  EXPECT_EQ(got, "a,c,v,x,z") << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
  page->close();

  press_all("UI", [&] { focus_view(sh); });
  qel::overlay::show_overlay(app(), "palette");
  press_all("overlay", [&] { focus_view(ov); });
  qel::overlay::hide_overlay(app());
}

// The overlay's page shares the UI's renderer process: typing still reaches the
// app the program opened, not only the program's own pages.
TEST(Shortcuts, TypingReachesTheFirstAppOnceTheOverlayIsBuilt) {
  wait_first_app();
  fw::WebView* ov = nullptr;
  ASSERT_TRUE(it::wait_until([&] { return (ov = app().get_webview("overlay")) != nullptr; }, 40000));
  ASSERT_TRUE(it::wait_ready(ov));
  fw::WebView* page = app().get_webview("app-alvik");
  ASSERT_TRUE(page);
  it::eval(page, "window.__keys = []; addEventListener('keydown', e => __keys.push(e.key), true); true");
  QString got;
  for (int round = 0; round < 3 && got != "a,b,c"; ++round) {
    focus_view(page);
    it::eval(page, "window.__keys = []");
    ASSERT_TRUE(xdotool({"key", "a", "b", "c"}));
    it::wait_until([&] { return (got = it::eval(page, "__keys.join()").toString()) == "a,b,c"; }, 10000);
  }
  EXPECT_EQ(got, "a,b,c");
}

TEST(Shortcuts, CtrlKOpensThePaletteAndClosesIt) {
  fw::WebView* sh = app().get_webview("shell");
  it::wait_until([] { return app().get_webview("overlay") != nullptr; });
  fw::WebView* ov = app().get_webview("overlay");
  ASSERT_TRUE(sh && it::wait_ready(sh) && ov && it::wait_ready(ov));
  fw::Window* overlay = app().get_window("overlay");
  auto palette_drawn = [&] { return it::eval(ov, "!!document.querySelector('[role=dialog] input')").toBool(); };
  // The overlay page listens once it has started: one showing proves it does.
  ASSERT_TRUE(it::wait_until([&] {
    qel::overlay::show_overlay(app(), "palette");
    return it::wait_until(palette_drawn, 500);
  }, 30000));
  qel::overlay::hide_overlay(app());
  ASSERT_TRUE(it::wait_until([&] { return !palette_drawn(); }, 20000));
  focus_view(sh);
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+k"}));
  ASSERT_TRUE(it::wait_until([&] { return overlay->is_visible(); }, 20000));
  // The palette draws in the overlay page and takes the typing.
  ASSERT_TRUE(it::wait_until(palette_drawn, 20000));
  ASSERT_TRUE(it::wait_until([&] { return QApplication::activeWindow() == overlay->widget(); }, 20000));
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+k"}));
  ASSERT_TRUE(it::wait_until([&] { return !overlay->is_visible(); }, 20000));
}

// The Settings button and the More menu show Ctrl+,: it opens the settings page from the app's page and from the UI.
TEST(Shortcuts, CtrlCommaOpensTheSettingsFromTheAppAndTheUi) {
  wait_first_app();
  fw::WebView* sh = app().get_webview("shell");
  ASSERT_TRUE(sh && it::wait_ready(sh));
  const QString settings_button = "document.querySelector('.titlebar button[aria-label=\"Settings\"]')";
  auto settings_shown = [&] { return it::eval(sh, settings_button + ".getAttribute('aria-pressed') === 'true'").toBool(); };
  auto back_to_app = [&] {
    if (settings_shown()) it::eval(sh, settings_button + ".click()");
    ASSERT_TRUE(it::wait_until([&] { return !settings_shown(); }, 20000));
  };
  back_to_app();
  struct Place {
    const char* name;
    std::function<fw::WebView*()> view;
  };
  const Place places[] = {
      {"app page", [] {
         auto key = qel::webviews::active_app_id(qel::webviews::shell_state(app()));
         return key ? app().get_webview(qel::webviews::app_label(*key)) : nullptr;
       }},
      {"UI", [&] { return sh; }},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    fw::WebView* v = place.view();
    ASSERT_TRUE(v);
    // A busy display can hand a key press to no window at all: tried again, never more than once at a time.
    bool shown = false;
    for (int round = 0; round < 3 && !shown; ++round) {
      focus_view(v);
      ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+comma"}));
      shown = it::wait_until(settings_shown, 10000);
    }
    EXPECT_TRUE(shown);
    back_to_app();
  }
}

// The UI's shell_info reads whether the desktop shows a tray now; the program follows a host that comes later.
bool shell_info_says_tray(bool expected) {
  it::Outcome info = it::invoke(app().get_webview("shell"), "shell_info");
  return info.ok && info.value.contains(expected ? R"("tray":true)" : R"("tray":false)");
}

TEST(Tray, ShowsInATrayHostAndALeftClickOpensItsMenu) {
  auto trays = app().findChildren<QSystemTrayIcon*>();
  ASSERT_TRUE(it::wait_ready(app().get_webview("shell")));
  ASSERT_TRUE(shell_info_says_tray(false));
  ASSERT_EQ(trays.size(), 1);
  QSystemTrayIcon* tray = trays.first();
  EXPECT_EQ(tray->toolTip(), "QEL");
  ASSERT_TRUE(tray->contextMenu());
  std::vector<std::string> items;
  for (QAction* a : tray->contextMenu()->actions()) items.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  EXPECT_EQ(items, (std::vector<std::string>{"QEL Alvik", "Belvi", "Corra", "Dessa", "-", "Notifications", "Show QEL", "Quit QEL"}));

  QString host = QStandardPaths::findExecutable("trayer");
  ASSERT_FALSE(host.isEmpty()) << "trayer is missing";
  QProcess trayer;
  trayer.start(host, {"--edge", "top", "--align", "right", "--width", "10", "--height", "24", "--SetDockType", "true"});
  ASSERT_TRUE(trayer.waitForStarted());
  // The icon docks once the host is there, also when the host came after the program.
  ASSERT_TRUE(it::wait_until([&] { return QSystemTrayIcon::isSystemTrayAvailable() && tray->geometry().width() > 0; }, 15000));
  EXPECT_TRUE(it::wait_until([] { return shell_info_says_tray(true); }, fw::kTrayRefreshMs + 10000));

  // With a tray host the tray's menu has Quit; the More menu leaves it there.
  std::vector<QString> more;
  QTimer read;
  read.setInterval(20);
  QObject::connect(&read, &QTimer::timeout, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || !more.empty()) return;
    for (QAction* a : menu->actions()) more.push_back(a->text());
    QTimer::singleShot(0, menu, [menu] { menu->close(); });
  });
  read.start();
  EXPECT_FALSE(qel::menus::build_popup_menu(app(), "more", std::nullopt, 0, 0));
  read.stop();
  EXPECT_EQ(more.size(), 10u);
  EXPECT_EQ(std::count(more.begin(), more.end(), "Quit QEL"), 0);

  Recorder rec;
  int activations = 0;
  QObject::connect(tray, &QSystemTrayIcon::activated, [&] { ++activations; });
  // The icon's own X window, docked inside the host.
  QWidget* icon = nullptr;
  for (QWidget* w : QApplication::allWidgets())
    if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys") icon = w;
  ASSERT_TRUE(icon);
  ASSERT_TRUE(xdotool({"mousemove", "--window", QString::number(icon->winId()), "5", "5", "click", "1"}));
  ASSERT_TRUE(it::wait_until([&] { return QApplication::activePopupWidget() == tray->contextMenu(); }, 20000))
      << activations;
  QAction* show = nullptr;
  for (QAction* a : tray->contextMenu()->actions())
    if (a->text() == "Show QEL") show = a;
  ASSERT_TRUE(show);
  EXPECT_EQ(activations, 1);
  show->trigger();
  tray->contextMenu()->close();
  EXPECT_EQ(rec.ids, std::vector<std::string>{"show"});
  trayer.kill();
  trayer.waitForFinished();
}

}  // namespace

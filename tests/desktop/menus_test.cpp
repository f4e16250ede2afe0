// Menus, the overlay window and the actions they share with the UI's commands,
// in the real program's windows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "framework/clock.h"
#include "framework/menu.h"
#include "framework/store.h"
#include "framework/window.h"
#include "integration/harness.h"
#include "program.h"
#include "src/auth.h"
#include "src/menus.h"
#include "src/notifications.h"
#include "src/overlay.h"
#include "src/registry.h"
#include "src/webviews.h"

using it::app;

namespace {

nlohmann::json parse(const QString& text) { return nlohmann::json::parse(text.toStdString()); }

fw::WebView* ready(const char* label) {
  it::wait_until([&] { return app().get_webview(label) != nullptr; });
  fw::WebView* v = app().get_webview(label);
  EXPECT_TRUE(v && it::wait_ready(v));
  wait_first_app();
  return v;
}

// Records every payload of `event` the page receives, in order, under window[name].
void record(fw::WebView* v, const char* event, const char* name) {
  QString js = QString("(window.%1 = [], window.__webview__.listen('%2', e => window.%1.push(e.payload)))").arg(name, event);
  ASSERT_TRUE(it::await_js(v, js).ok);
}

nlohmann::json recorded(fw::WebView* v, const char* name) {
  return parse(it::eval(v, QString("JSON.stringify(window.%1 || [])").arg(name)).toString());
}

fw::Store& settings() {
  QString error;
  static auto store = app().stores()->open("settings.json", &error);
  return *store;
}

void set_active(const std::optional<std::string>& key) {
  auto& shell = qel::webviews::shell_state(app());
  std::lock_guard lock(shell.mutex);
  shell.state.active = key;
}

TEST(Overlay, ShowSwitchHideAndTheFocusFlag) {
  fw::WebView* sh = ready("shell");
  fw::WebView* ov = ready("overlay");
  fw::Window* overlay = app().get_window("overlay");
  fw::Window* main = app().get_window("main");
  record(ov, "qel://overlay", "__ov");
  record(sh, "qel://menu", "__menu");
  (void)qel::overlay::take_ignore_next_focus();
  // A banner is pending: main's focus coming back from the overlay is no click on it.
  auto& notices = qel::notifications::notifier_state(app());
  qel::notifications::clear_notices(notices);
  qel::notifications::NoticeInput input;
  input.page_id = "p1";
  input.title = "Quiz due";
  auto stored = qel::notifications::store_notice(notices, "corra", input, qel::notifications::DeliveryLevel::Banner,
                                                 fw::clock());
  ASSERT_TRUE(std::holds_alternative<qel::notifications::Notice>(stored));
  const std::uint64_t banner = std::get<qel::notifications::Notice>(stored).id;
  bool main_got_focus = false;
  auto watch = QObject::connect(qApp, &QGuiApplication::focusWindowChanged, [&](QWindow* w) {
    if (w && w == main->widget()->windowHandle()) main_got_focus = true;
  });

  ASSERT_TRUE(it::invoke(sh, "overlay_show", R"({"view":"palette"})").ok);
  EXPECT_TRUE(overlay->is_visible());
  EXPECT_TRUE(qel::overlay::overlay_is_shown(app()));
  // Once its page has drawn, it covers main's content exactly and takes the pointer.
  const auto over_main = [&] {
    return overlay->widget()->geometry() == QRect(main->widget()->mapToGlobal(QPoint(0, 0)), main->widget()->size());
  };
  EXPECT_TRUE(it::wait_until(over_main)) << "the overlay never came over main";
  EXPECT_FALSE(overlay->widget()->testAttribute(Qt::WA_TransparentForMouseEvents));
  // Showing again switches the view without a "closed" between.
  ASSERT_TRUE(it::invoke(ov, "overlay_show", R"({"view":"shortcuts"})").ok);
  ASSERT_TRUE(it::wait_until([&] { return recorded(ov, "__ov").size() == 2; }));
  EXPECT_EQ(recorded(ov, "__ov"), nlohmann::json({"palette", "shortcuts"}));

  // An action hides first, then reaches the main UI.
  ASSERT_TRUE(it::invoke(ov, "overlay_action", R"({"action":"settings"})").ok);
  EXPECT_FALSE(overlay->is_visible());
  EXPECT_TRUE(overlay->widget()->testAttribute(Qt::WA_TransparentForMouseEvents));
  ASSERT_TRUE(it::wait_until([&] { return recorded(sh, "__menu").size() == 1; }));
  EXPECT_EQ(recorded(sh, "__menu"), nlohmann::json({"settings"}));
  ASSERT_TRUE(it::wait_until([&] { return recorded(ov, "__ov").size() == 3; })) << recorded(ov, "__ov").dump();
  EXPECT_EQ(recorded(ov, "__ov").back(), "closed");
  // Main's focus gain took the flag, once, and left the banner for the next gain.
  ASSERT_TRUE(it::wait_until([&] { return main_got_focus; }));
  QObject::disconnect(watch);
  EXPECT_FALSE(qel::overlay::take_ignore_next_focus());
  EXPECT_FALSE(qel::notifications::list_notices(notices)[0].read);
  auto left = qel::notifications::take_last_banner(notices);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->id, banner);
  qel::notifications::clear_notices(notices);

  // Hiding a hidden overlay sends nothing and leaves the flag alone.
  ASSERT_TRUE(it::invoke(sh, "overlay_hide").ok);
  it::eval(ov, "1");
  EXPECT_EQ(recorded(ov, "__ov").size(), 3u);
  EXPECT_FALSE(qel::overlay::take_ignore_next_focus());

  // Bad arguments change nothing.
  auto bad = it::invoke(sh, "overlay_action", "{}");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "invalid args `action` for command `overlay_action`: command overlay_action missing required key action");
  EXPECT_FALSE(overlay->is_visible());
}

TEST(Overlay, PaletteAndShortcutsIdsToggleIt) {
  fw::WebView* ov = ready("overlay");
  fw::Window* overlay = app().get_window("overlay");
  record(ov, "qel://overlay", "__ov2");
  qel::menus::on_menu_event(app(), "shortcuts");
  EXPECT_TRUE(overlay->is_visible());
  qel::menus::on_menu_event(app(), "palette");  // shown: hides
  EXPECT_FALSE(overlay->is_visible());
  qel::menus::on_menu_event(app(), "palette");
  EXPECT_TRUE(overlay->is_visible());
  ASSERT_TRUE(it::wait_until([&] { return recorded(ov, "__ov2").size() == 3; }));
  EXPECT_EQ(recorded(ov, "__ov2"), nlohmann::json({"shortcuts", "closed", "palette"}));
  qel::overlay::hide_overlay(app());
}

TEST(Overlay, StaleFocusFlagDoesNotSwallowALaterFocus) {
  fw::VirtualClock vclock;
  fw::set_clock(&vclock);
  qel::overlay::set_ignore_next_focus();
  vclock.advance(qel::overlay::kIgnoreFocusGraceMs);
  EXPECT_TRUE(qel::overlay::take_ignore_next_focus());
  qel::overlay::set_ignore_next_focus();
  vclock.advance(qel::overlay::kIgnoreFocusGraceMs + 1);
  EXPECT_FALSE(qel::overlay::take_ignore_next_focus());
  fw::set_clock(nullptr);
}

TEST(Menus, UiActionsAndThemeIdsReachTheUi) {
  fw::WebView* sh = ready("shell");
  record(sh, "qel://menu", "__m");
  for (const char* id : {"focus", "theme", "notices", "settings", "theme:dark", "theme:", "print:x", "nonsense"})
    qel::menus::on_menu_event(app(), id);
  ASSERT_TRUE(it::wait_until([&] { return recorded(sh, "__m").size() >= 6; }));
  it::eval(sh, "1");
  EXPECT_EQ(recorded(sh, "__m"), nlohmann::json({"focus", "theme", "notices", "settings", "theme:dark", "theme:"}));
  // The UI's copy of these menu events reaches it after the window came forward.
  EXPECT_TRUE(app().get_window("main")->is_visible());
}

TEST(Menus, MuteTogglesReadTheListAsTheNoticesDo) {
  fw::WebView* sh = ready("shell");
  record(sh, "qel://settings-changed", "__sc");
  struct Case {
    nlohmann::json before;
    const char* key;
    bool checked_before;
    nlohmann::json after;
  } cases[] = {
      {nullptr, "belvi", false, {"belvi"}},
      {{"belvi"}, "belvi", true, nlohmann::json::array()},
      {{"corra", "belvi", "belvi"}, "belvi", true, {"corra", "belvi"}},
      {{"corra"}, "dessa", false, {"corra", "dessa"}},
      // Entries that are not texts are passed over, as the notices pass them
      // over: the check shows the app muted, and the toggle unmutes it.
      {{"belvi", 5}, "belvi", true, nlohmann::json::array()},
      {{5, nullptr, {{"k", "belvi"}}, "corra"}, "corra", true, nlohmann::json::array()},
      {{7}, "belvi", false, {"belvi"}},
      {"belvi", "belvi", false, {"belvi"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.before.is_null()) settings().remove("mutedApps");
    else settings().set("mutedApps", c.before);
    EXPECT_EQ(qel::menus::muted_apps(app(), c.key), c.checked_before) << c.before.dump();
    qel::menus::on_menu_event(app(), std::string("mute:") + c.key);
    EXPECT_EQ(settings().get("mutedApps").value_or(nullptr), c.after) << c.before.dump();
    ++n;
    ASSERT_TRUE(it::wait_until([&] { return int(recorded(sh, "__sc").size()) == n; }));
  }
  // Saved at once.
  QFile f(settings().path());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(nlohmann::json::parse(f.readAll().toStdString())["mutedApps"], cases[std::size(cases) - 1].after);
  settings().remove("mutedApps");
}

// The tab menu has no answer to give: a mute the disk did not take is told in the UI, and holds for now.
TEST(Menus, AMuteThatCannotBeSavedIsToldToThePerson) {
  fw::WebView* sh = ready("shell");
  record(sh, "qel://toast", "__mt");
  settings().remove("mutedApps");
  ASSERT_TRUE(settings().save());
  // A folder in the file's place: no write can replace it.
  const QString path = settings().path();
  ASSERT_TRUE(QFile::remove(path));
  ASSERT_TRUE(QDir().mkpath(path + "/held"));
  qel::menus::on_menu_event(app(), "mute:belvi");
  ASSERT_TRUE(it::wait_until([&] { return recorded(sh, "__mt").size() == 1; }));
  const std::string told = recorded(sh, "__mt")[0].get<std::string>();
  EXPECT_EQ(told.rfind("Couldn't save this change: ", 0), 0u) << told;
  EXPECT_NE(told.find("settings.json"), std::string::npos) << told;
  EXPECT_TRUE(qel::menus::muted_apps(app(), "belvi"));

  ASSERT_TRUE(QDir(path).removeRecursively());
  settings().remove("mutedApps");
  ASSERT_TRUE(settings().save());
  qel::menus::on_menu_event(app(), "mute:corra");
  it::eval(sh, "1");
  it::wait_until([] { return false; }, 300);
  EXPECT_EQ(recorded(sh, "__mt").size(), 1u);
  settings().remove("mutedApps");
  ASSERT_TRUE(settings().save());
}

TEST(Menus, ActiveAppActionsWithoutAnAppDoNothing) {
  fw::WebView* sh = ready("shell");
  set_active(std::nullopt);
  record(sh, "qel://toast", "__toast");
  QGuiApplication::clipboard()->setText("before");
  for (const char* id : {"zoom-in", "back", "print", "copy-link", "reload", "browser", "zoom-reset"})
    qel::menus::on_menu_event(app(), id);
  for (const char* cmd : {"reload_active", "open_active_in_browser"}) EXPECT_TRUE(it::invoke(sh, cmd).ok) << cmd;
  it::eval(sh, "1");
  EXPECT_EQ(recorded(sh, "__toast").size(), 0u);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
}

TEST(Menus, CopyLinkAndZoomActOnTheActiveApp) {
  fw::WebView* sh = ready("shell");
  it::HttpServer server;
  server.put("/page", "<title>p</title><p>hello</p>");
  fw::WebView* view = it::add_view("app-corra", server.url("/page?x=1"));
  ASSERT_TRUE(view && it::wait_ready(view));
  set_active("corra");
  record(sh, "qel://toast", "__t");
  qel::menus::on_menu_event(app(), "copy-link");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), server.url("/page?x=1").toString());
  ASSERT_TRUE(it::wait_until([&] { return recorded(sh, "__t").size() == 1; }));
  EXPECT_EQ(recorded(sh, "__t")[0], "Link copied");

  for (int i = 0; i < 3; ++i) qel::menus::on_menu_event(app(), "zoom-in");
  EXPECT_DOUBLE_EQ(view->view()->zoomFactor(), 1.3);
  {
    auto& shell = qel::webviews::shell_state(app());
    std::lock_guard lock(shell.mutex);
    EXPECT_EQ(shell.state.zoom["corra"], 1.3000000000000003);
    EXPECT_EQ(shell.state.zoom.count("belvi"), 0u);
  }
  qel::menus::on_menu_event(app(), "zoom-reset");
  EXPECT_EQ(view->view()->zoomFactor(), 1.0);
  set_active(std::nullopt);
  view->close();
}

QString log_text() {
  QFile f(app().log_file());
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The tab menu's ids act on the app they name, not on the active one. Here every outside host fails to
// resolve: the app's pages load as error pages at their real addresses, which is all the program looks at.
TEST(Menus, TabMenuIdsActOnTheAppTheyName) {
  ready("shell");
  ASSERT_NE(qel::webviews::active_app_id(qel::webviews::shell_state(app())), "corra");
  ASSERT_EQ(app().get_webview("app-corra"), nullptr);
  const auto& rows = qel::webviews::shell_state(app()).apps;
  const QUrl start = qel::registry::app_start_url(*qel::registry::app_by_key(rows, "corra"));
  const QString start_loading = "[corra] loading " + start.toString();
  const QString start_loaded = "[corra] failed to load " + start.toString() + ": ";

  // open: makes it the active app; its first page is the sign-on through Alvik.
  qel::menus::on_menu_event(app(), "open:corra");
  EXPECT_EQ(qel::webviews::active_app_id(qel::webviews::shell_state(app())), std::optional<std::string>("corra"));
  ASSERT_TRUE(it::wait_until([] { return log_text().contains("[corra] failed to load https://alvik.velkaro.com/login: "); }));
  QPointer<fw::WebView> corra = app().get_webview("app-corra");
  ASSERT_TRUE(corra);

  // Signed in everywhere, as the session tick would have found.
  qel::auth::AUTH_STATE = 1;
  {
    std::lock_guard lock(qel::auth::SIGNED_IN_APPS.mutex);
    qel::auth::SIGNED_IN_APPS.keys = {"alvik", "corra"};
  }
  // home: goes to the start page, "/", which is also Corra's sign-in page. The program's own load is not
  // the app signing out, and a sign-in page never counts as the app loaded.
  qel::menus::on_menu_event(app(), "home:corra");
  ASSERT_TRUE(it::wait_until([&] { return log_text().contains(start_loaded); }));
  ASSERT_TRUE(corra);
  EXPECT_EQ(corra->url(), start);
  EXPECT_FALSE(log_text().contains("signed out in the app"));
  {
    auto& shell = qel::webviews::shell_state(app());
    std::lock_guard lock(shell.mutex);
    EXPECT_EQ(shell.state.loaded.count("corra"), 0u);
  }

  // reload: loads that page again, also as the program's own load.
  qel::menus::on_menu_event(app(), "reload:corra");
  EXPECT_TRUE(it::wait_until([&] { return log_text().count(start_loading) == 2; }));
  EXPECT_FALSE(log_text().contains("signed out in the app"));

  // browser: hands the app's page to the system browser.
  qel::menus::on_menu_event(app(), "browser:corra");
  EXPECT_TRUE(it::wait_until([&] { return it::opened_urls().contains(start.toString()); }))
      << it::opened_urls().join(" ").toStdString();

  qel::auth::AUTH_STATE = 0;
  std::lock_guard lock(qel::auth::SIGNED_IN_APPS.mutex);
  qel::auth::SIGNED_IN_APPS.keys.clear();
}

TEST(Menus, DownloadsRevealOnlyWhatTheProgramSaved) {
  fw::WebView* sh = ready("shell");
  auto r = it::invoke(sh, "show_downloads", R"({"path":"/etc/passwd"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "not a download of this program");
  EXPECT_FALSE(qel::webviews::remembered_download(app(), "/etc/passwd"));
  QString file = QDir::temp().filePath("qel-it-download.txt");
  QFile(file).open(QIODevice::WriteOnly);
  qel::webviews::remember_download(app(), file.toStdString());
  // The same file by another spelling of its path.
  EXPECT_TRUE(qel::webviews::remembered_download(app(), (QDir::tempPath() + "/./qel-it-download.txt").toStdString()));
  QFile::remove(file);
}

// Shows a pop-up through the command, reads what it shows, and picks an item
// (or dismisses it) once it is open.
struct Shown {
  std::vector<std::string> items;  // "text|enabled|checked"
  bool ok = false;
  QString reply;
};

Shown popup(fw::WebView* sh, const QString& args, const QString& pick = {}) {
  Shown out;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || !out.items.empty()) return;
    QAction* chosen = nullptr;
    for (QAction* a : menu->actions()) {
      if (a->isSeparator()) {
        out.items.push_back("-");
        continue;
      }
      out.items.push_back(a->text().toStdString() + (a->isEnabled() ? "|on" : "|off") +
                          (a->isCheckable() ? (a->isChecked() ? "|x" : "|o") : ""));
      if (a->text() == pick) chosen = a;
    }
    if (chosen) QTimer::singleShot(0, [chosen] { chosen->trigger(); });
    QTimer::singleShot(0, menu, [menu] { menu->close(); });
  });
  poll.start();
  auto r = it::invoke(sh, "popup_menu", args);
  out.ok = r.ok;
  out.reply = r.value;
  return out;
}

TEST(PopupMenu, ShowsTheAskedMenuAndAnswersOnceClosed) {
  fw::WebView* sh = ready("shell");
  set_active(std::nullopt);
  settings().set("mutedApps", nlohmann::json{"belvi"});
  record(sh, "qel://menu", "__pm");

  auto theme = popup(sh, R"({"kind":"theme","key":"dark","x":10,"y":10})", "Light");
  ASSERT_TRUE(theme.ok) << theme.reply.toStdString();
  EXPECT_EQ(theme.reply, "null");
  EXPECT_EQ(theme.items, (std::vector<std::string>{"Follow My QEL Account|on|o", "-", "Light|on|o", "Dark|on|x",
                                                   "Match This Computer|on|o"}));
  ASSERT_TRUE(it::wait_until([&] { return recorded(sh, "__pm").size() == 1; }));
  EXPECT_EQ(recorded(sh, "__pm")[0], "theme:light");

  auto tab = popup(sh, R"({"kind":"tab","key":"belvi","x":0,"y":0})");
  ASSERT_TRUE(tab.ok);
  EXPECT_EQ(tab.items.back(), "Mute Notifications|on|x");

  // A tab menu without a key is the More menu; far-off or odd coordinates still place it.
  auto more = popup(sh, R"({"kind":"tab","key":null,"x":-5000,"y":1e308})");
  ASSERT_TRUE(more.ok) << more.reply.toStdString();
  EXPECT_EQ(more.items[0], "Print\u2026|off");
  EXPECT_EQ(more.items[2], "Show Downloads|on");
  // No tray host here: the More menu offers Quit, the one way out once the window is closed.
  ASSERT_EQ(more.items.size(), 12u);
  EXPECT_EQ(more.items[10], "-");
  EXPECT_EQ(more.items[11], "Quit QEL|on");
  {
    std::vector<std::string> ids;
    fw::set_menu_event_hook(app(), [&](fw::App&, const std::string& id) { ids.push_back(id); });
    auto quit = popup(sh, R"({"kind":"more","x":0,"y":0})", "Quit QEL");
    fw::set_menu_event_hook(app(), qel::menus::on_menu_event);
    EXPECT_TRUE(quit.ok);
    EXPECT_EQ(ids, std::vector<std::string>{"quit"});
  }

  auto bad = it::invoke(sh, "popup_menu", R"({"kind":"more","x":"1","y":2})");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.startsWith("invalid args `x` for command `popup_menu`: invalid type: "))
      << bad.value.toStdString();
  settings().remove("mutedApps");
}

}  // namespace

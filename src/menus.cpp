#include "src/menus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QWebEngineView>

#include <mutex>

#include "framework/opener.h"
#include "framework/page_events.h"
#include "framework/store.h"
#include "framework/webview.h"
#include "framework/window.h"
#include "src/lib.h"
#include "src/notifications.h"
#include "src/overlay.h"
#include "src/webviews.h"

namespace qel::menus {

using fw::MenuItem;

// Starts from the framework's default menu and appends Apps, Go, Display and Help; each app's
// shortcut comes from its row position, so the third row gets CmdOrCtrl+3 (index 2, plus one).
fw::Menu build_app_menu(const std::vector<registry::RegistryApp>& rows) {
  fw::Menu menu = fw::default_menu();
  std::vector<MenuItem> apps;
  for (std::size_t i = 0; i < rows.size(); ++i)
    apps.push_back(MenuItem::item("open:" + rows[i].key, QString::fromStdString(rows[i].name),
                                  "CmdOrCtrl+" + QString::number(i + 1)));
  apps.push_back(MenuItem::separator());
  apps.push_back(MenuItem::item("next-app", "Next App", "Ctrl+Tab"));
  apps.push_back(MenuItem::item("prev-app", "Previous App", "Ctrl+Shift+Tab"));
  apps.push_back(MenuItem::separator());
  apps.push_back(MenuItem::item("palette", QString::fromUtf8("Search QEL\u2026"), "CmdOrCtrl+K"));
  menu.push_back(MenuItem::submenu("apps", "Apps", std::move(apps)));
  menu.push_back(MenuItem::submenu({}, "Go",
                                   {MenuItem::item("back", "Back", "CmdOrCtrl+["),
                                    MenuItem::item("forward", "Forward", "CmdOrCtrl+]"),
                                    MenuItem::item("reload", "Reload", "CmdOrCtrl+R"), MenuItem::separator(),
                                    MenuItem::item("print", QString::fromUtf8("Print\u2026"), "CmdOrCtrl+P"),
                                    MenuItem::item("browser", "Open in Browser", "CmdOrCtrl+Shift+O"),
                                    MenuItem::item("copy-link", "Copy Page Link", "CmdOrCtrl+Shift+C")}));
  menu.push_back(MenuItem::submenu({}, "Display",
                                   {MenuItem::item("focus", "Focus Mode", "CmdOrCtrl+Shift+F"),
                                    MenuItem::item("notices", "Notifications", "CmdOrCtrl+Shift+N"),
                                    MenuItem::item("theme", "Switch Light / Dark", "CmdOrCtrl+Shift+L"),
                                    // Shown on the Settings button and in the More menu: it must work wherever the focus is.
                                    MenuItem::item("settings", "Settings", "CmdOrCtrl+Comma"),
                                    MenuItem::separator(), MenuItem::item("zoom-in", "Zoom In", "CmdOrCtrl+Equal"),
                                    MenuItem::item("zoom-out", "Zoom Out", "CmdOrCtrl+Minus"),
                                    MenuItem::item("zoom-reset", "Actual Size", "CmdOrCtrl+Digit0")}));
  menu.push_back(MenuItem::submenu({}, "Help", {MenuItem::item("shortcuts", "Keyboard Shortcuts", "CmdOrCtrl+Slash")}));
  return menu;
}

// Uses the same "open:" ids as the Apps menu, so on_menu_event handles a tray choice and a menu
// choice alike; the tray items carry no shortcuts.
fw::Menu tray_menu(const std::vector<registry::RegistryApp>& rows) {
  fw::Menu menu;
  for (const auto& row : rows) menu.push_back(MenuItem::item("open:" + row.key, QString::fromStdString(row.name)));
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::item("notices", "Notifications"));
  menu.push_back(MenuItem::item("show", "Show QEL"));
  menu.push_back(MenuItem::item("quit", "Quit QEL"));
  return menu;
}

// Three shapes chosen by `kind`: for "theme", `key` is the current theme and only the matching
// choice is checked; for "tab" with a key, each id carries that key and Mute is checked from
// `muted`; anything else gets the general menu, where the items that act on the open app take
// `active`. Quit is added only when `quit` is true.
fw::Menu popup_menu_content(const std::string& kind, const std::optional<std::string>& key, bool active, bool muted,
                            bool quit) {
  fw::Menu menu;
  if (kind == "theme") {
    const std::pair<const char*, const char*> choices[] = {
        {"alvik", "Follow My QEL Account"}, {"light", "Light"}, {"dark", "Dark"}, {"system", "Match This Computer"}};
    for (const auto& [value, text] : choices) {
      menu.push_back(MenuItem::check(std::string("theme:") + value, text, key && *key == value));
      if (std::string_view(value) == "alvik") menu.push_back(MenuItem::separator());
    }
    return menu;
  }
  if (kind == "tab" && key) {
    menu.push_back(MenuItem::item("open:" + *key, "Open"));
    menu.push_back(MenuItem::item("reload:" + *key, "Reload"));
    menu.push_back(MenuItem::item("home:" + *key, "Go to Start Page"));
    menu.push_back(MenuItem::item("browser:" + *key, "Open in Browser"));
    menu.push_back(MenuItem::separator());
    menu.push_back(MenuItem::check("mute:" + *key, "Mute Notifications", muted));
    return menu;
  }
  menu.push_back(MenuItem::item("print", QString::fromUtf8("Print\u2026"), "CmdOrCtrl+P", active));
  menu.push_back(MenuItem::item("browser", "Open in Browser", "CmdOrCtrl+Shift+O", active));
  menu.push_back(MenuItem::item("downloads", "Show Downloads"));
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::item("zoom-in", "Zoom In", "CmdOrCtrl+Equal", active));
  menu.push_back(MenuItem::item("zoom-out", "Zoom Out", "CmdOrCtrl+Minus", active));
  menu.push_back(MenuItem::item("zoom-reset", "Actual Size", "CmdOrCtrl+Digit0", active));
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::item("focus", "Focus Mode", "CmdOrCtrl+Shift+F", active));
  menu.push_back(MenuItem::item("settings", "Settings", "CmdOrCtrl+Comma"));
  if (quit) {
    menu.push_back(MenuItem::separator());
    menu.push_back(MenuItem::item("quit", "Quit QEL", "CmdOrCtrl+Q"));
  }
  return menu;
}

// The action text goes to the shell page unchanged, and a failed emit is ignored.
void emit_menu(fw::App& app, const std::string& action) {
  // The panel and the settings open beside or over the app's place: a page
  // holding the whole window would cover them.
  if (action == "notices" || action == "settings" || action == "signout") webviews::leave_app_fullscreen(app);
  (void)webviews::emit_to_shell_text(app, "qel://menu", action);
}

// Stops at the first error; the tray is built last, so a menu failure leaves no tray.
std::optional<std::string> install_menus(fw::App& app) {
  fw::set_menu_event_hook(app, on_menu_event);
  if (auto err = fw::set_app_menu(app, build_app_menu(webviews::shell_state(app).apps))) return err;
  return fw::build_tray(app, "qel", "QEL", tray_menu(webviews::shell_state(app).apps));
}

namespace {

// With no active app view or an unreadable address, nothing is copied and no toast appears; the
// fully encoded form writes a space as %20.
void copy_link(fw::App& app) {
  fw::WebView* view = webviews::active_app_webview(app);
  if (!view) return;
  QUrl url = view->url();
  if (!url.isValid()) return;
  fw::clipboard_write_text(url.toString(QUrl::FullyEncoded));
  webviews::emit_to_shell_text(app, "qel://toast", "Link copied");
}

// The main window is shown first because the overlay is owned by it; an overlay already shown is
// hidden whatever view was asked for, so pressing the shortcuts key while the palette is up closes
// it rather than switching.
void toggle_overlay(fw::App& app, const std::string& view) {
  show_main_window(app);
  if (overlay::overlay_is_shown(app)) overlay::hide_overlay(app);
  else overlay::show_overlay(app, view);
}

// A reload the person asked for is the program's load: a sign-in page reloaded
// is not the page signing itself out.
void reload_app(fw::App& app, const std::string& key, fw::WebView& view) {
  // The load must be noted before reload() starts it, so the page's first navigation events
  // already find it marked as the program's.
  if (!view.view()) return;
  webviews::note_program_load(app, key, view.url());
  view.view()->reload();
}

void open_folder(const QString& dir, fw::OpenDone done = {}) { fw::open_url(QUrl::fromLocalFile(dir), std::move(done)); }

}  // namespace

// C++ % keeps the sign of the left side, so a negative remainder is moved up by n: current 0, step
// -1, n 4 gives -1, then 3; current 3, step 1 gives 0. An empty list gives 0.
int cycle_index(int current, int step, int n) {
  if (n <= 0) return 0;
  int r = (current + step) % n;
  return r < 0 ? r + n : r;
}

// With no active app, index 0 is taken as current, so Next opens the second app and Previous the
// last; the window is shown before switching.
void cycle_app(fw::App& app, int step) {
  const auto& rows = webviews::shell_state(app).apps;
  int n = static_cast<int>(rows.size());
  if (n == 0) return;
  int i = 0;
  if (auto key = webviews::active_app_id(webviews::shell_state(app)))
    for (int k = 0; k < n; ++k)
      if (rows[k].key == *key) {
        i = k;
        break;
      }
  show_main_window(app);
  (void)webviews::activate_app(app, rows[cycle_index(i, step, n)].key, std::nullopt);
}

// Only the sign of step matters: zero resets to 1.0, otherwise the factor moves by 0.1 and is
// clamped to 0.5–2.0, so 1.95 stepped up gives 2.05, returned as 2.0.
double next_zoom(double current, int step) {
  if (step == 0) return 1.0;
  if (step > 0) {
    double z = current + 0.1;
    return z >= 2.0 ? 2.0 : z;
  }
  double z = current - 0.1;
  return z <= 0.5 ? 0.5 : z;
}

// An app with no stored zoom counts as 1.0; the new factor is stored under the lock and applied to
// the view after it is released.
void zoom_active(fw::App& app, int step) {
  auto key = webviews::active_app_id(webviews::shell_state(app));
  if (!key) return;
  fw::WebView* view = app.get_webview(webviews::app_label(*key));
  if (!view) return;
  double z;
  {
    webviews::Shell& shell = webviews::shell_state(app);
    std::lock_guard lock(shell.mutex);
    auto it = shell.state.zoom.find(*key);
    z = next_zoom(it == shell.state.zoom.end() ? 1.0 : it->second, step);
    shell.state.zoom[*key] = z;
  }
  if (view->view()) view->view()->setZoomFactor(z);
}

// Every path returns no error; an app whose first page never finished loading is missing from
// `loaded` and is navigated to its initial URL instead of reloaded.
std::optional<std::string> reload_active_app(fw::App& app) {
  auto key = webviews::active_app_id(webviews::shell_state(app));
  if (!key) return std::nullopt;
  fw::WebView* view = app.get_webview(webviews::app_label(*key));
  if (!view) return std::nullopt;
  webviews::Shell& shell = webviews::shell_state(app);
  bool loaded;
  {
    std::lock_guard lock(shell.mutex);
    loaded = shell.state.loaded.count(*key) > 0;
  }
  if (loaded) {
    reload_app(app, *key, *view);
    return std::nullopt;
  }
  // Its first page never finished: start it afresh rather than reload a half page.
  const registry::RegistryApp* row = registry::app_by_key(shell.apps, *key);
  if (!row) return std::nullopt;
  webviews::navigate_app_view(app, *view, *key, webviews::initial_app_url(app, *row));
  return std::nullopt;
}

namespace {
// Callers may pass an empty callback, so it is tested before being called.
void finish(const fw::OpenDone& done, std::optional<std::string> result) {
  if (done) done(std::move(result));
}
}  // namespace

// No active app view counts as success; an address that cannot be read is reported through `done`.
void open_active_page_in_browser(fw::App& app, fw::OpenDone done) {
  fw::WebView* view = webviews::active_app_webview(app);
  if (!view) return finish(done, std::nullopt);
  QUrl url = view->url();
  if (!url.isValid()) return finish(done, "the page's address cannot be read");
  fw::open_url(url, std::move(done));
}

// Given a path, the file must be one this program remembers saving; the file manager is then asked
// over the session bus to select it, and the folder is opened instead when no file manager service
// is registered.
void open_downloads(fw::App& app, const std::optional<std::string>& path, fw::OpenDone done) {
  if (path && !path->empty()) {
    // Only a file this program saved: a page must not make us open anything else.
    auto saved = webviews::remembered_download(app, *path);
    if (!saved) return finish(done, "not a download of this program");
    QString file = QString::fromStdString(*saved);
    QString folder = QFileInfo(file).absolutePath();
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = "org.freedesktop.FileManager1";
    bool have_fm = bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(service).value();
    if (!have_fm) return open_folder(folder, std::move(done));
    QDBusMessage call = QDBusMessage::createMethodCall(service, "/org/freedesktop/FileManager1", service, "ShowItems");
    // ShowItems takes a list of file URIs and a startup id, sent here as an empty string.
    call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
    // The watcher is parented to the app and deletes itself when the call ends; an error or the
    // 5000 ms timeout falls back to opening the folder, with nobody told of the outcome.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), &app);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [folder](QDBusPendingCallWatcher* w) {
      if (w->isError()) open_folder(folder);
      w->deleteLater();
    });
    // Success is reported at once, before the file manager has answered.
    return finish(done, std::nullopt);
  }
  // Without a path the system's Downloads folder is opened, and it is created first if it does not
  // exist.
  QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (dir.isEmpty()) return finish(done, "unknown path");
  // A fresh home has none yet, and the file manager would open nothing.
  if (!QDir().mkpath(dir)) return finish(done, "cannot create " + dir.toStdString());
  open_folder(dir, std::move(done));
}

// A missing store service or a store that cannot be opened yields an empty list, so no app counts
// as muted.
std::vector<std::string> muted_list(fw::App& app) {
  if (!app.stores()) return {};
  QString error;
  auto store = app.stores()->open("settings.json", &error);
  if (!store) return {};
  return notifications::muted_app_keys(store->get("mutedApps"));
}

bool muted_apps(fw::App& app, const std::string& key) {
  auto list = muted_list(app);
  return std::find(list.begin(), list.end(), key) != list.end();
}

void toggle_mute_app(fw::App& app, const std::string& key) {
  if (!app.stores()) return;
  QString error;
  auto store = app.stores()->open("settings.json", &error);
  if (!store) return;
  // The key is removed if present, otherwise appended; only its first occurrence is removed.
  auto list = muted_list(app);
  auto it = std::find(list.begin(), list.end(), key);
  if (it != list.end()) list.erase(it);
  else list.push_back(key);
  store->set("mutedApps", nlohmann::json(list));
  // Written off the UI thread; the page reloads its settings once it is on the disk. A native menu has no
  // answer: the person hears of a failure as the settings page would tell them. The change holds for now either way.
  store->save_later([&app](std::optional<QString> error) {
    if (error) webviews::emit_to_shell_text(app, "qel://toast", "Couldn't save this change: " + error->toStdString());
    webviews::emit_to_shell(app, "qel://settings-changed");
  });
}

// The menu is built before the window check, and a missing main window is reported as "no window";
// Quit appears in the general menu only when no tray is available.
std::optional<std::string> build_popup_menu(fw::App& app, const std::string& kind, const std::optional<std::string>& key,
                                            double x, double y) {
  fw::Menu menu;
  if (kind == "theme") menu = popup_menu_content(kind, key, false, false);
  else if (kind == "tab" && key) menu = popup_menu_content(kind, key, false, muted_apps(app, *key));
  else menu = popup_menu_content(kind, key, webviews::active_app_webview(app) != nullptr, false, !fw::tray_available());
  fw::Window* main = app.get_window("main");
  if (!main) return "no window";
  return fw::popup_menu(*main, menu, QPointF(x, y));
}

// The id is split at its first colon, so "open:mail" gives action "open" and key "mail", and any
// further colons stay in the key. Unknown actions and keys do nothing; only "open" shows the main
// window.
void on_menu_event(fw::App& app, const std::string& id) {
  auto colon = id.find(':');
  if (colon != std::string::npos) {
    std::string action = id.substr(0, colon), arg = id.substr(colon + 1);
    const auto& rows = webviews::shell_state(app).apps;
    if (action == "open") {
      show_main_window(app);
      (void)webviews::activate_app(app, arg, std::nullopt);
    } else if (action == "home") {
      if (const auto* row = registry::app_by_key(rows, arg))
        (void)webviews::activate_app(app, arg, registry::app_start_url(*row));
    } else if (action == "mute") {
      toggle_mute_app(app, arg);
    } else if (action == "theme") {
      // The whole "theme:value" id is passed to the shell page, which applies the choice.
      emit_menu(app, id);
    } else if (action == "reload") {
      if (fw::WebView* v = app.get_webview(webviews::app_label(arg))) reload_app(app, arg, *v);
    } else if (action == "browser") {
      if (fw::WebView* v = app.get_webview(webviews::app_label(arg)); v && v->url().isValid()) fw::open_url(v->url());
    }
    return;
  }
  // Plain ids that need no app page are handled first.
  if (id == "quit") return app.exit(0);
  if (id == "show") return show_main_window(app);
  if (id == "focus" || id == "theme" || id == "notices" || id == "settings") {
    show_main_window(app);
    return emit_menu(app, id);
  }
  if (id == "palette" || id == "shortcuts") return toggle_overlay(app, id);
  if (id == "next-app") return cycle_app(app, 1);
  if (id == "prev-app") return cycle_app(app, -1);
  if (id == "zoom-in") return zoom_active(app, 1);
  if (id == "zoom-out") return zoom_active(app, -1);
  if (id == "zoom-reset") return zoom_active(app, 0);
  if (id == "copy-link") return copy_link(app);
  if (id == "downloads") return open_downloads(app, std::nullopt);
  // The remaining ids act on the visible app page and are ignored when none is shown; unknown ids
  // fall through to do nothing.
  fw::WebView* view = webviews::active_app_webview(app);
  if (!view) return;
  if (id == "back") view->eval_script("history.back()");
  else if (id == "forward") view->eval_script("history.forward()");
  else if (id == "print") fw::print_with_dialog(*view);
  else if (id == "reload") (void)reload_active_app(app);
  else if (id == "browser") open_active_page_in_browser(app);
}

}  // namespace qel::menus

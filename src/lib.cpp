#include "src/lib.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWebEngineProfile>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "framework/acl.h"
#include "framework/log.h"
#include "framework/notification.h"
#include "framework/store.h"
#include "framework/webview.h"
#include "framework/window.h"
#include "manifest/context.h"
#include "manifest/permissions.h"
#include "src/auth.h"
#include "src/commands.h"
#include "src/menus.h"
#include "src/notifications.h"
#include "src/overlay.h"
#include "src/registry.h"
#include "src/theme.h"
#include "src/updates.h"
#include "src/webviews.h"

namespace qel {

namespace {
constexpr double kFallbackW = 1440, kFallbackH = 900;
constexpr double kWidthShare = 0.94, kHeightShare = 0.92;
constexpr double kMaxW = 1320, kMaxH = 840;
constexpr double kMinW = 900, kMinH = 580;
constexpr double kMaximiseBelowW = 1400, kMaximiseBelowH = 860;
// A page that never paints still gets its overlay; a busy machine may take long.
constexpr int kOverlayWaitMs = 30'000;
}  // namespace

MainGeometry main_geometry(std::optional<QSizeF> monitor) {
  QSizeF m = monitor.value_or(QSizeF(kFallbackW, kFallbackH));
  MainGeometry g;
  double w = std::floor(std::min(kWidthShare * m.width(), kMaxW));
  double h = std::floor(std::min(kHeightShare * m.height(), kMaxH));
  g.inner = QSizeF(w, h);
  g.minimum = QSizeF(std::min(w, kMinW), std::min(h, kMinH));
  g.maximized = m.width() < kMaximiseBelowW || m.height() < kMaximiseBelowH;
  g.centered = !g.maximized;
  return g;
}

void show_main_window(fw::App& app) {
  app.run_on_main_thread([&app] {
    fw::Window* main = app.get_window("main");
    // Closed while a pop-up kept the program running: a launch or a menu
    // still brings the person a window, built as at start-up.
    if (!main) {
      if (auto err = build_main_window(app))
        fw::log_error("qel_desktop_lib::lib", "could not build the main window again: " + *err);
      // The menu's keys live on the windows that hold its actions.
      else {
        if (auto menu_err = fw::set_app_menu(app, menus::build_app_menu(webviews::shell_state(app).apps)))
          fw::log_warn("qel_desktop_lib::lib", "the menu keys of the new main window: " + *menu_err);
        auth::restart_auth_sync();
      }
      return;
    }
    main->unminimize();
    main->show();
    main->set_focus();
  });
}

void on_second_instance(fw::App& app, const QStringList&, const QString&) { show_main_window(app); }

bool setting_on(const std::optional<nlohmann::json>& v) { return !(v && v->is_boolean() && !v->get<bool>()); }

namespace {

// A store that cannot be opened keeps the program running, as a missing key does.
bool keep_running(fw::App& app) {
  if (!app.stores()) return true;
  QString error;
  auto store = app.stores()->open("settings.json", &error);
  return !store || setting_on(store->get("keepRunning"));
}

}  // namespace

void on_main_window_event(fw::Window& window, fw::WindowEvent& event) {
  if (window.label() != "main") return;
  fw::App& app = window.app();
  switch (event.kind) {
    case fw::WindowEventKind::Resized:
    case fw::WindowEventKind::ScaleFactorChanged:
      webviews::layout_app_webviews(app);
      if (overlay::overlay_is_shown(app)) overlay::place_overlay(app);
      break;
    case fw::WindowEventKind::Moved:
      if (overlay::overlay_is_shown(app)) overlay::place_overlay(app);
      break;
    case fw::WindowEventKind::Focused:
      notifications::on_main_focused(app, overlay::take_ignore_next_focus());
      break;
    case fw::WindowEventKind::CloseRequested:
      if (keep_running(app)) {
        event.prevent_close();
        window.hide();
      }
      break;
    case fw::WindowEventKind::Destroyed: {
      // The app views went with the window: one built again starts as the first did.
      webviews::Shell& shell = webviews::shell_state(app);
      std::lock_guard lock(shell.mutex);
      webviews::ShellState& s = shell.state;
      s.active.reset();
      s.loaded.clear();
      s.last_url.clear();
      s.titles.clear();
      s.insets = {};
      s.covered = false;
      s.full_size = false;
      s.full_screen_app.reset();
      s.program_loads.clear();
      break;
    }
    default:
      break;
  }
}

fw::Window* create_overlay(fw::App& app) {
  if (fw::Window* built = app.get_window("overlay")) return built;
  // Without its owner it would be a window of its own, keeping the program alive.
  fw::Window* main = app.get_window("main");
  if (!main) return nullptr;
  QString error;
  fw::WindowSpec overlay_spec;
  overlay_spec.label = "overlay";
  overlay_spec.title = "QEL";
  overlay_spec.owner = main;
  overlay_spec.visible = false;
  overlay_spec.transparent = true;
  overlay_spec.decorations = false;
  overlay_spec.resizable = false;
  overlay_spec.skip_taskbar = true;
  // A window manager's frame outlives the window it holds by a frame, in its
  // own colour (black): the overlay, exactly over main, needs none.
  overlay_spec.unmanaged = true;
  overlay_spec.focused = false;
  fw::Window* overlay = app.build_window(overlay_spec, &error);
  if (!overlay) {
    fw::log_error("qel_desktop_lib::lib", "could not build the overlay window: " + error.toStdString());
    return nullptr;
  }
  fw::WebViewSpec overlay_view;
  overlay_view.label = "overlay";
  overlay_view.url = QUrl("index.html?overlay=1");
  overlay_view.auto_resize = true;
  overlay_view.transparent = true;
  overlay_view.focus = false;
  overlay_view.on_navigation = fw::own_pages_only();
  overlay_view.edit_menu_only = true;
  // Its own renderer process would cost as much memory again as its page.
  overlay_view.same_process_as = app.get_webview("shell");
  if (!overlay->add_child(overlay_view, &error))
    fw::log_error("qel_desktop_lib::lib", "could not build the overlay page: " + error.toStdString());
  overlay->set_ignore_cursor_events(true);
  overlay->hide();
  return overlay;
}

std::optional<std::string> build_main_window(fw::App& app) {
  std::optional<QSizeF> monitor;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // Qt reports screens in device-independent pixels already.
    QSizeF s = screen->size();
    if (s.width() > 0 && s.height() > 0) monitor = s;
  }
  MainGeometry g = main_geometry(monitor);

  fw::WindowSpec main_spec;
  main_spec.label = "main";
  main_spec.title = "QEL";
  main_spec.inner_size = g.inner;
  main_spec.min_inner_size = g.minimum;
  main_spec.maximized = g.maximized;
  main_spec.centered = g.centered;
  main_spec.decorations = false;
  // The first frame is already in the person's theme, before the UI has drawn.
  main_spec.dark_theme = theme::stored_theme(app) == "dark";
  fw::WebViewSpec& shell_spec = main_spec.page.emplace();
  shell_spec.label = "shell";
  shell_spec.url = QUrl("index.html");
  shell_spec.auto_resize = true;
  shell_spec.on_navigation = fw::own_pages_only();
  shell_spec.edit_menu_only = true;
  shell_spec.start_script = QString::fromStdString(theme::stored_theme_script(app));
  QString error;
  fw::Window* main = app.build_window(main_spec, &error);
  if (!main) return error.toStdString();
  fw::WebView* shell_view = app.get_webview(shell_spec.label);
  if (!shell_view) return "the main window has no shell page";
  // The engine's first frames are white whatever the theme: the window shows
  // its theme's colour until the UI has drawn.
  fw::cover_until_first_painted(*shell_view, kOverlayWaitMs);
  // The overlay's page loads the whole UI a second time and shows nothing at
  // first: it waits until the main window has painted.
  fw::when_first_painted(*shell_view, kOverlayWaitMs, [&app] {
    QTimer::singleShot(0, &app, [&app] { create_overlay(app); });
  });
  return std::nullopt;
}

std::optional<std::string> setup(fw::App& app) {
  webviews::Shell& shell = webviews::shell_state(app);

  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& row : shell.apps) rows.emplace_back(row.key, row.origin);
  if (auto err = app.add_capability(manifest::remote_apps_capability(rows))) fw::fault(*err);
  // One agent for every view, the apps' own: the program's pages and every content profile, also one made
  // afresh by a reset.
  const QString agent = QString::fromStdString(webviews::app_user_agent());
  app.profile()->setHttpUserAgent(agent);
  app.on_content_profile([agent](QWebEngineProfile* profile) { profile->setHttpUserAgent(agent); });

  auth::keep_visited_pages_out_of_sign_outs(app);
  if (auto err = build_main_window(app)) return err;
  // A click on one of our banners brings the window back and opens the notice clicked, however old. The
  // server named it, so the focus gain that follows is no click of its own: it must not open the latest banner.
  app.state<fw::DesktopNotifier>().set_activation_handler([&app](std::uint64_t notice_id) {
    (void)notifications::take_last_banner(notifications::notifier_state(app));
    show_main_window(app);
    notifications::open_notice(app, notice_id);
  });
  if (auto err = menus::install_menus(app)) return err;
  auth::start_auth_sync(app);
  updates::start_updater(app);
  return std::nullopt;
}

fw::App* build_app(int& argc, char** argv) {
  fw::Builder builder;
  auto& s = builder.services();
  s.single_instance = on_second_instance;
  s.logging = true;
  s.log_max_bytes = 2'000'000;
  s.window_state = true;
  s.window_state_deny = {"overlay"};
  s.window_state_flags = 63;
  s.store = true;
  s.opener = true;
  s.clipboard = true;
  s.notification = true;
  s.process = true;
  std::string key = manifest::trimmed_update_key();
  if (!key.empty()) s.updater_pubkey = QString::fromUtf8(manifest::kUpdaterPubkey.data(), manifest::kUpdaterPubkey.size());

  builder.manage(std::make_shared<webviews::Shell>(registry::build_registry()));
  builder.manage(std::make_shared<notifications::Notifier>());
  {
    QString id = QString::fromUtf8(manifest::kIdentifier.data(), manifest::kIdentifier.size());
    builder.manage(std::make_shared<fw::DesktopNotifier>(
        QString::fromUtf8(manifest::kProductName.data(), manifest::kProductName.size()), id, id));
  }
  builder.manage(std::make_shared<theme::SharedTheme>());
  builder.manage(std::make_shared<updates::Pending>());

  builder.invoke_handler(commands::dispatch_command);
  builder.setup(setup);
  builder.on_window_event([](fw::Window& window, fw::WindowEvent& event) {
    if (window.label() == "overlay") overlay::on_overlay_window_event(window, event);
    else on_main_window_event(window, event);
  });

  std::string icon_error;
  fw::Context context = manifest::build_context_on_thread(&icon_error);
  std::string error;
  fw::App* app = builder.build(argc, argv, std::move(context), &error);
  if (!app) fw::fault("error while building QEL Desktop: " + error);
  if (!icon_error.empty())
    fw::log_warn("qel_desktop_lib::lib", "failed to load the default window icon from the application icon resource: " + icon_error);
  return app;
}

void run(int argc, char** argv) { build_app(argc, argv)->exec_and_exit(); }

}  // namespace qel

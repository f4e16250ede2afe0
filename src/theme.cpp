#include "src/theme.h"

#include <QGuiApplication>
#include <QPalette>

#include <tuple>

#include "framework/clock.h"
#include "framework/log.h"
#include "framework/store.h"
#include "framework/webview.h"
#include "framework/window.h"
#include "src/webviews.h"

namespace qel::theme {

namespace {
constexpr const char* kTarget = "qel_desktop_lib::theme";
const char* kBadTheme = "bad theme";
// Reports are taken together at most this often.
constexpr int kReportDelayMs = 50;

// Replaces the remembered theme; true when it changed. An app's report still
// held back is older than the person's own pick, so that pick drops it. The
// shell's other calls only follow what it was told (an app's report among
// them): a newer report held back must still be taken.
bool remember(SharedTheme& shared, const std::string& theme, bool user) {
  std::lock_guard lock(shared.mutex);
  if (user) {
    shared.reported.reset();
    shared.switched.reset();
  } else if (shared.switched && *shared.switched != theme) {
    return false;  // a late answer to an older switch: it must not undo the newer one
  }
  bool changed = !shared.theme || *shared.theme != theme;
  shared.theme = theme;
  return changed;
}
}  // namespace

SharedTheme& shared_theme(fw::App& app) { return app.state<SharedTheme>(); }

std::string stored_theme(const std::optional<nlohmann::json>& preference, const std::optional<nlohmann::json>& account,
                         bool system_dark) {
  const std::string pick = preference && preference->is_string() ? preference->get<std::string>() : "alvik";
  if (valid_theme(pick)) return pick;
  if (pick == "alvik" && account && account->is_string() && valid_theme(account->get<std::string>()))
    return account->get<std::string>();
  return system_dark ? "dark" : "light";
}

namespace {
struct StoredSettings {
  std::optional<nlohmann::json> theme, alvik_theme;
};

StoredSettings stored_settings(fw::App& app) {
  if (!app.stores()) return {};
  QString error;
  auto store = app.stores()->open("settings.json", &error);
  if (!store) return {};
  return {store->get("theme"), store->get("alvikTheme")};
}

// Qt's palette follows the desktop's colour scheme where a platform theme tells it.
bool system_dark() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
         QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}
}  // namespace

std::string stored_theme(fw::App& app) {
  const StoredSettings stored = stored_settings(app);
  return stored_theme(stored.theme, stored.alvik_theme, system_dark());
}

std::string stored_theme_script(fw::App& app) {
  const StoredSettings stored = stored_settings(app);
  nlohmann::json given = nlohmann::json::object();
  // Strings only: anything else the UI takes as not set, as it does reading the store.
  if (stored.theme && stored.theme->is_string()) given["theme"] = *stored.theme;
  if (stored.alvik_theme && stored.alvik_theme->is_string()) given["alvikTheme"] = *stored.alvik_theme;
  return "window.__qelStoredTheme = " + given.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ";";
}

std::string theme_script(const std::string& theme, bool persist) {
  return "window.__qelSetTheme && window.__qelSetTheme('" + theme + "', " + (persist ? "true" : "false") + ")";
}

void push_theme_to_apps(fw::App& app, const std::string& theme, const std::optional<std::string>& skip) {
  auto& rows = webviews::shell_state(app).apps;
  const std::string idp = registry::identity_provider_app(rows).key;
  app.run_on_main_thread([&] {
    for (const auto& row : rows) {
      if (skip && *skip == row.key) continue;
      if (fw::WebView* v = app.get_webview(webviews::app_label(row.key)))
        v->eval_script(QString::fromStdString(theme_script(theme, row.key == idp)));
    }
  });
}

std::optional<std::string> set_window_theme(fw::App& app, const std::string& theme, bool user) {
  if (!valid_theme(theme)) return kBadTheme;
  app.run_on_main_thread([&] {
    if (fw::Window* main = app.get_window("main")) main->set_theme(theme == "dark");
  });
  if (!remember(shared_theme(app), theme, user)) return std::nullopt;
  fw::log_info(kTarget, "theme -> " + theme + " (from the shell" + (user ? ", saved to the account" : "") + ")");
  if (user) {
    push_theme_to_apps(app, theme, std::nullopt);
  } else {
    const std::string script = theme_script(theme, false);
    app.run_on_main_thread([&] {
      for (const auto& row : webviews::shell_state(app).apps)
        if (fw::WebView* v = app.get_webview(webviews::app_label(row.key))) v->eval_script(QString::fromStdString(script));
    });
  }
  return std::nullopt;
}

namespace {
// The last report wins; one that changes nothing does nothing.
void take_reported_theme(fw::App& app) {
  SharedTheme& shared = shared_theme(app);
  std::string theme, key;
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.reported) return;
    std::tie(theme, key) = *std::exchange(shared.reported, std::nullopt);
    if (shared.theme && *shared.theme == theme) return;
    shared.theme = theme;
    shared.switched = theme;
  }
  fw::log_repeatable(fw::Level::Info, kTarget, "switched in " + key, "theme -> " + theme + " (switched in " + key + ")");
  if (app.stores()) {
    QString error;
    if (auto store = app.stores()->open("settings.json", &error)) {
      store->set("alvikTheme", theme);
      store->schedule_save(100);
    }
  }
  push_theme_to_apps(app, theme, key);
  (void)webviews::emit_to_shell_text(app, "qel://app-theme", theme);
}
}  // namespace

std::optional<std::string> web_theme(fw::App& app, const QString& caller_label, const std::string& theme) {
  if (!caller_label.startsWith(QLatin1String("app-"))) return "not an QEL app";
  if (!valid_theme(theme)) return kBadTheme;
  const std::string key = caller_label.mid(4).toStdString();
  SharedTheme& shared = shared_theme(app);
  {
    std::lock_guard lock(shared.mutex);
    const bool waiting = shared.reported.has_value();
    if (!waiting && shared.theme && *shared.theme == theme) return std::nullopt;
    shared.reported = std::make_pair(theme, key);
    if (waiting) return std::nullopt;
  }
  // A page that switches in a loop costs a few switches, not one a call.
  fw::clock().single_shot(kReportDelayMs, &app, [&app] { take_reported_theme(app); });
  return std::nullopt;
}

}  // namespace qel::theme

#pragma once
// The program's menus (application menu, tray, pop-ups), the one handler
// every chosen item reaches, and the actions on the active app they share
// with the UI's commands.

#include <QPointF>

#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/menu.h"
#include "framework/opener.h"
#include "src/registry.h"

namespace qel::menus {

// Menu content.
fw::Menu build_app_menu(const std::vector<registry::RegistryApp>& rows);
fw::Menu tray_menu(const std::vector<registry::RegistryApp>& rows);
// The pop-up of `kind` ("theme", "tab", anything else: the More menu).
// `active`: an app web view is active; `muted`: the tab's app is muted;
// `quit`: the More menu offers Quit (where no tray icon can).
fw::Menu popup_menu_content(const std::string& kind, const std::optional<std::string>& key, bool active, bool muted,
                            bool quit = false);

// Installs the application menu and the menu handler; builds the tray.
std::optional<std::string> install_menus(fw::App& app);

void on_menu_event(fw::App& app, const std::string& id);
// Hands a menu action to the UI (qel://menu), from the menus and the palette alike.
void emit_menu(fw::App& app, const std::string& action);

// Index of the next app: (i + step) mod n, always in 0..n-1.
int cycle_index(int current, int step, int n);
void cycle_app(fw::App& app, int step);
// The zoom factor after one step (-1 out, 0 reset, +1 in).
double next_zoom(double current, int step);
void zoom_active(fw::App& app, int step);
std::optional<std::string> reload_active_app(fw::App& app);
// Both end through `done` (main thread); without it an opener failure is only logged.
void open_active_page_in_browser(fw::App& app, fw::OpenDone done = {});
void open_downloads(fw::App& app, const std::optional<std::string>& path, fw::OpenDone done = {});

// `mutedApps` read as the notices read it: its texts only, for the tab menu's
// check mark and the toggle alike.
std::vector<std::string> muted_list(fw::App& app);
bool muted_apps(fw::App& app, const std::string& key);
void toggle_mute_app(fw::App& app, const std::string& key);

std::optional<std::string> build_popup_menu(fw::App& app, const std::string& kind, const std::optional<std::string>& key,
                                            double x, double y);

}  // namespace qel::menus

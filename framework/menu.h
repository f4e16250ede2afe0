#pragma once
// Native menus described as plain data: the application menu (which acts
// through its accelerators, since our windows have no menu bar), the tray
// icon's menu and pop-up menus. Every chosen item reaches one handler by id.

#include <QImage>
#include <QKeySequence>
#include <QList>
#include <QPointF>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fw {

class App;
class Window;

// What a predefined item of the default menu does.
enum class StandardAction { None, CloseWindow, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, About };

struct MenuItem {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;  // empty for separators and predefined items
  QString text;
  bool enabled = true;
  bool checked = false;
  QString accelerator;  // "CmdOrCtrl+Shift+O"; empty for none
  StandardAction standard = StandardAction::None;
  std::vector<MenuItem> items;  // a submenu's content

  static MenuItem item(std::string id, QString text, QString accelerator = {}, bool enabled = true);
  static MenuItem check(std::string id, QString text, bool checked);
  static MenuItem separator();
  static MenuItem submenu(std::string id, QString text, std::vector<MenuItem> items);
};
using Menu = std::vector<MenuItem>;

// The key sequences of an accelerator text; empty when it does not parse.
// "CmdOrCtrl" is Control here. Ctrl+Shift+Tab also matches the Backtab key
// that X delivers for it.
QList<QKeySequence> parse_accelerator(const QString& text);

// The four default submenus (File, Edit, Window, Help). Their items carry the
// platform's usual shortcut texts; in the application menu Quit and Close
// Window take their keys, the editing keys stay with the focused page.
Menu default_menu();

using MenuEventHook = std::function<void(App&, const std::string& id)>;

// The one handler every chosen item of every menu goes to.
void set_menu_event_hook(App& app, MenuEventHook hook);
// Delivers an id to that handler as a chosen item would (main thread).
void menu_event(App& app, const std::string& id);

// Installs the application menu: the items' accelerators work from every
// window of the program while one of them is active.
std::optional<std::string> set_app_menu(App& app, const Menu& menu);

// The tray icon. Where the desktop has no tray host this logs it and the
// program runs on without one.
std::optional<std::string> build_tray(App& app, const std::string& id, const QString& tooltip, const Menu& menu);
// Whether the desktop has a tray host now: asks the desktop.
bool tray_available();
// The same, as last seen: at most kTrayRefreshMs old, and never a round trip to the desktop after the first call.
inline constexpr int kTrayRefreshMs = 3000;
bool tray_available_recently();
void set_tray_tooltip(App& app, const std::string& id, const QString& tooltip);
std::optional<QString> tray_tooltip(App& app, const std::string& id);

// Shows a pop-up menu at a logical position in the window's content and
// returns once it has closed (an item chosen or dismissed).
std::optional<std::string> popup_menu(Window& window, const Menu& menu, QPointF position);

}  // namespace fw

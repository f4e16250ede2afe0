#include "framework/menu.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cmath>
#include <map>
#include <memory>

#include "framework/app.h"
#include "framework/log.h"
#include "framework/window.h"

namespace fw {

MenuItem MenuItem::item(std::string id, QString text, QString accelerator, bool enabled) {
  MenuItem m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.accelerator = std::move(accelerator);
  m.enabled = enabled;
  return m;
}

MenuItem MenuItem::check(std::string id, QString text, bool checked) {
  MenuItem m = item(std::move(id), std::move(text));
  m.kind = Kind::Check;
  m.checked = checked;
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}

MenuItem MenuItem::submenu(std::string id, QString text, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = Kind::Submenu;
  m.id = std::move(id);
  m.text = std::move(text);
  m.items = std::move(items);
  return m;
}

namespace {

constexpr const char* kTarget = "fw::menu";

// Key names of the accelerator notation that Qt spells differently.
const std::map<QString, QString>& key_names() {
  static const std::map<QString, QString> names = {
      {"Equal", "="},     {"Minus", "-"},      {"Plus", "+"},     {"Slash", "/"},     {"Backslash", "\\"},
      {"Comma", ","},     {"Period", "."},     {"Semicolon", ";"}, {"Quote", "'"},     {"Backquote", "`"},
      {"BracketLeft", "["}, {"BracketRight", "]"}, {"Escape", "Esc"}, {"Enter", "Return"}, {"Space", "Space"},
  };
  return names;
}

QString qt_key_name(const QString& key) {
  if (key.startsWith("Digit") && key.size() == 6 && key[5].isDigit()) return key.mid(5);
  if (key.startsWith("Key") && key.size() == 4 && key[3].isLetter()) return key.mid(3).toUpper();
  auto it = key_names().find(key);
  return it == key_names().end() ? key : it->second;
}

}  // namespace

QList<QKeySequence> parse_accelerator(const QString& text) {
  if (text.trimmed().isEmpty()) return {};
  // The last part is the key; a "+" key itself ends the text with "++".
  QString t = text.trimmed();
  QString key;
  QStringList mods;
  if (t.endsWith("++")) {
    key = "+";
    mods = t.left(t.size() - 2).split('+', Qt::SkipEmptyParts);
  } else {
    QStringList parts = t.split('+');
    key = parts.takeLast();
    mods = parts;
  }
  if (key.isEmpty()) return {};
  QStringList qt_parts;
  for (const QString& raw : mods) {
    QString m = raw.trimmed();
    if (m.compare("CmdOrCtrl", Qt::CaseInsensitive) == 0 || m.compare("CommandOrControl", Qt::CaseInsensitive) == 0 ||
        m.compare("Ctrl", Qt::CaseInsensitive) == 0 || m.compare("Control", Qt::CaseInsensitive) == 0)
      qt_parts << "Ctrl";
    else if (m.compare("Shift", Qt::CaseInsensitive) == 0)
      qt_parts << "Shift";
    else if (m.compare("Alt", Qt::CaseInsensitive) == 0 || m.compare("Option", Qt::CaseInsensitive) == 0)
      qt_parts << "Alt";
    else if (m.compare("Super", Qt::CaseInsensitive) == 0 || m.compare("Meta", Qt::CaseInsensitive) == 0)
      qt_parts << "Meta";
    else
      return {};
  }
  qt_parts << qt_key_name(key.trimmed());
  QKeySequence seq = QKeySequence::fromString(qt_parts.join('+'), QKeySequence::PortableText);
  if (seq.isEmpty() || seq.count() != 1 || seq[0].key() == Qt::Key_unknown) return {};
  QList<QKeySequence> out{seq};
  // X sends Shift+Tab as Backtab.
  QKeyCombination c = seq[0];
  if (c.key() == Qt::Key_Tab && (c.keyboardModifiers() & Qt::ShiftModifier))
    out << QKeySequence(QKeyCombination(c.keyboardModifiers(), Qt::Key_Backtab));
  return out;
}

Menu default_menu() {
  auto std_item = [](QString text, QString accel, StandardAction a) {
    MenuItem m = MenuItem::item({}, std::move(text), std::move(accel));
    m.standard = a;
    return m;
  };
  return {
      MenuItem::submenu({}, "File", {std_item("Close Window", "Ctrl+W", StandardAction::CloseWindow),
                                     std_item("Quit", "Ctrl+Q", StandardAction::Quit)}),
      MenuItem::submenu({}, "Edit",
                        {std_item("Undo", "Ctrl+Z", StandardAction::Undo), std_item("Redo", "Ctrl+Shift+Z", StandardAction::Redo),
                         MenuItem::separator(), std_item("Cut", "Ctrl+X", StandardAction::Cut),
                         std_item("Copy", "Ctrl+C", StandardAction::Copy), std_item("Paste", "Ctrl+V", StandardAction::Paste),
                         std_item("Select All", "Ctrl+A", StandardAction::SelectAll)}),
      MenuItem::submenu({}, "Window", {std_item("Minimize", {}, StandardAction::Minimize),
                                       std_item("Maximize", {}, StandardAction::Maximize),
                                       std_item("Close Window", "Ctrl+W", StandardAction::CloseWindow)}),
      MenuItem::submenu({}, "Help", {std_item("About", {}, StandardAction::About)}),
  };
}

namespace {

// The application menu's keys win over the web engine: it claims some keys
// as editing commands (Ctrl+K deletes to the end of the line on X11), which
// would keep an accelerator from firing while a text field has the focus.
// Only the menu's own keys are taken; every other key stays with the page.
class AcceleratorFilter : public QObject {
 public:
  using QObject::QObject;
  QList<QKeyCombination> keys;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::ShortcutOverride) return false;
    auto* k = static_cast<QKeyEvent*>(e);
    QKeyCombination c(k->modifiers() & ~Qt::KeypadModifier, Qt::Key(k->key()));
    if (!keys.contains(c)) return false;
    e->ignore();
    return true;
  }
};

// Holds the menus, the tray and the handler; a child of the App.
class MenuHost : public QObject {
 public:
  explicit MenuHost(App& app) : QObject(&app) {}
  MenuEventHook hook;
  std::unique_ptr<QMenu> app_qmenu;
  AcceleratorFilter* filter = nullptr;
  std::map<std::string, QPointer<QSystemTrayIcon>> trays;
  std::map<std::string, std::unique_ptr<QMenu>> tray_menus;
};

// Kept by pointer: a lookup by object name would take any child so named.
MenuHost& host(App& app) {
  static QPointer<MenuHost> current;
  if (!current || current->parent() != &app) current = new MenuHost(app);
  return *current;
}

QWidget* active_frame() {
  QWidget* w = QApplication::activeWindow();
  return w ? w->window() : nullptr;
}

Window* window_of(App& app, QWidget* frame) {
  for (Window* w : app.windows())
    if (w->widget() == frame) return w;
  return nullptr;
}

void trigger_on_focused_page(QWebEnginePage::WebAction action) {
  for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
    if (auto* view = qobject_cast<QWebEngineView*>(w)) {
      if (view->page()) view->page()->triggerAction(action);
      return;
    }
  }
}

void run_standard(App& app, StandardAction a) {
  switch (a) {
    case StandardAction::CloseWindow:
      if (Window* w = window_of(app, active_frame())) w->close();
      break;
    case StandardAction::Quit:
      app.exit(0);
      break;
    case StandardAction::Undo: trigger_on_focused_page(QWebEnginePage::Undo); break;
    case StandardAction::Redo: trigger_on_focused_page(QWebEnginePage::Redo); break;
    case StandardAction::Cut: trigger_on_focused_page(QWebEnginePage::Cut); break;
    case StandardAction::Copy: trigger_on_focused_page(QWebEnginePage::Copy); break;
    case StandardAction::Paste: trigger_on_focused_page(QWebEnginePage::Paste); break;
    case StandardAction::SelectAll: trigger_on_focused_page(QWebEnginePage::SelectAll); break;
    case StandardAction::Minimize:
      if (Window* w = window_of(app, active_frame())) w->minimize();
      break;
    case StandardAction::Maximize:
      if (Window* w = window_of(app, active_frame())) w->toggle_maximize();
      break;
    case StandardAction::About: {
      QString name = app.config().product_name, version = app.config().version;
      QMessageBox::about(active_frame(), "About " + name, name + " " + version);
      break;
    }
    case StandardAction::None:
      break;
  }
}

// Fills a QMenu from the data. `global_keys` makes accelerators work from
// every window (the application menu); otherwise they are only shown.
void fill(App& app, QMenu* qmenu, const Menu& items, bool global_keys, std::vector<QAction*>* shortcut_actions) {
  for (const MenuItem& m : items) {
    switch (m.kind) {
      case MenuItem::Kind::Separator:
        qmenu->addSeparator();
        break;
      case MenuItem::Kind::Submenu: {
        QMenu* sub = qmenu->addMenu(m.text);
        sub->menuAction()->setObjectName(QString::fromStdString(m.id));
        fill(app, sub, m.items, global_keys, shortcut_actions);
        break;
      }
      case MenuItem::Kind::Item:
      case MenuItem::Kind::Check: {
        QAction* a = qmenu->addAction(m.text);
        a->setObjectName(QString::fromStdString(m.id));
        a->setEnabled(m.enabled);
        if (m.kind == MenuItem::Kind::Check) {
          a->setCheckable(true);
          a->setChecked(m.checked);
        }
        QList<QKeySequence> keys = parse_accelerator(m.accelerator);
        // The predefined editing keys belong to the focused page: shown only.
        // Quit and Close Window are no editing keys and take theirs.
        const bool standard_keys = m.standard == StandardAction::Quit || m.standard == StandardAction::CloseWindow;
        if (m.standard != StandardAction::None && !(standard_keys && global_keys)) {
          if (!keys.isEmpty()) a->setText(m.text + '\t' + keys.first().toString(QKeySequence::NativeText));
        } else {
          // A key held by two items would fire neither: Close Window is in two submenus.
          if (global_keys && shortcut_actions)
            for (QAction* other : *shortcut_actions)
              keys.removeIf([&](const QKeySequence& k) { return other->shortcuts().contains(k); });
          if (!keys.isEmpty()) {
            a->setShortcuts(keys);
            if (global_keys) {
              a->setShortcutContext(Qt::ApplicationShortcut);
              if (shortcut_actions) shortcut_actions->push_back(a);
            }
          }
        }
        if (m.standard != StandardAction::None) {
          StandardAction s = m.standard;
          QObject::connect(a, &QAction::triggered, a, [&app, s] { run_standard(app, s); });
          break;
        }
        std::string id = m.id;
        QObject::connect(a, &QAction::triggered, a, [&app, id] { menu_event(app, id); });
        break;
      }
    }
  }
}

}  // namespace

void set_menu_event_hook(App& app, MenuEventHook hook) { host(app).hook = std::move(hook); }

void menu_event(App& app, const std::string& id) {
  MenuHost& h = host(app);
  if (h.hook) h.hook(app, id);
}

std::optional<std::string> set_app_menu(App& app, const Menu& menu) {
  MenuHost& h = host(app);
  auto qmenu = std::make_unique<QMenu>();
  std::vector<QAction*> keyed;
  fill(app, qmenu.get(), menu, true, &keyed);
  // A shortcut is live while a visible widget holds its action: give them to
  // every window, so they work wherever the focus is in the program.
  for (Window* w : app.windows())
    for (QAction* a : keyed) w->widget()->addAction(a);
  if (!h.filter) {
    h.filter = new AcceleratorFilter(&h);
    qApp->installEventFilter(h.filter);
  }
  h.filter->keys.clear();
  for (QAction* a : keyed)
    for (const QKeySequence& s : a->shortcuts()) h.filter->keys.push_back(s[0]);
  h.app_qmenu = std::move(qmenu);
  return std::nullopt;
}


namespace {
// The last answer, for callers on a hot path: asking the desktop is a synchronous round trip each time.
struct TrayState {
  bool known = false;
  bool available = false;
};
TrayState& tray_state() {
  static TrayState state;
  return state;
}
}  // namespace

bool tray_available() {
  bool now = QSystemTrayIcon::isSystemTrayAvailable();
  tray_state() = {true, now};
  return now;
}

bool tray_available_recently() {
  TrayState& s = tray_state();
  if (s.known) return s.available;
  // A host comes and goes rarely: a look every few seconds, off every caller's path, keeps the answer fresh.
  static QTimer* refresh = [] {
    auto* t = new QTimer(qApp);
    t->setInterval(kTrayRefreshMs);
    QObject::connect(t, &QTimer::timeout, [] { (void)tray_available(); });
    t->start();
    return t;
  }();
  (void)refresh;
  return tray_available();
}

std::optional<std::string> build_tray(App& app, const std::string& id, const QString& tooltip, const Menu& menu) {
  MenuHost& h = host(app);
  if (h.trays.count(id)) return "a tray icon with id `" + id + "` already exists";
  auto qmenu = std::make_unique<QMenu>();
  fill(app, qmenu.get(), menu, false, nullptr);
  auto* tray = new QSystemTrayIcon(&h);
  if (!QApplication::windowIcon().isNull()) tray->setIcon(QApplication::windowIcon());
  tray->setToolTip(tooltip);
  tray->setContextMenu(qmenu.get());
  QMenu* raw = qmenu.get();
  // A left click opens the same menu as a right click; no other click does anything.
  QObject::connect(tray, &QSystemTrayIcon::activated, raw, [raw](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) raw->popup(QCursor::pos());
  });
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    log_info(kTarget, "no system tray on this desktop: the tray icon shows once one is there");
  tray->show();
  h.trays[id] = tray;
  h.tray_menus[id] = std::move(qmenu);
  return std::nullopt;
}

void set_tray_tooltip(App& app, const std::string& id, const QString& tooltip) {
  auto run = [&app, id, tooltip] {
    MenuHost& h = host(app);
    auto it = h.trays.find(id);
    if (it != h.trays.end() && it->second) it->second->setToolTip(tooltip);
  };
  if (App::on_main_thread()) run();
  else app.post_to_main_thread(run);
}

std::optional<QString> tray_tooltip(App& app, const std::string& id) {
  MenuHost& h = host(app);
  auto it = h.trays.find(id);
  if (it == h.trays.end() || !it->second) return std::nullopt;
  return it->second->toolTip();
}

std::optional<std::string> popup_menu(Window& window, const Menu& menu, QPointF position) {
  QWidget* w = window.widget();
  if (!w) return "window not found";
  QMenu qmenu;
  fill(window.app(), &qmenu, menu, false, nullptr);
  // A point outside the content (or not a number) is pulled to its nearest edge.
  auto clamp = [](double v, int size) { return std::isfinite(v) ? std::clamp(v, 0.0, double(std::max(size - 1, 0))) : 0.0; };
  QPoint local(qRound(clamp(position.x(), w->width())), qRound(clamp(position.y(), w->height())));
  qmenu.exec(w->mapToGlobal(local));
  return std::nullopt;
}

}  // namespace fw

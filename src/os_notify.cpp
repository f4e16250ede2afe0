/*
 * Turns a banner request into a toast for the desktop notification service and maps that service's
 * errors to text the person can act on. show_banner builds the toast and keys it by notice id, so
 * a click can open the notice. On failure it logs the error and passes a translated problem to the
 * optional callback. notification_settings_program matches each desktop named in
 * XDG_CURRENT_DESKTOP against a fixed table of settings programs on PATH, and
 * open_notification_settings launches the first match detached.
 */
#include "src/os_notify.h"

#include <QProcess>
#include <QStandardPaths>

#include "framework/log.h"
#include "framework/notification.h"

namespace qel::os_notify {

// "Mail" with body "2 new" gives "Mail: 2 new"; an empty body gives just "Mail".
std::string banner_line(const BannerRequest& r) { return r.body.empty() ? r.app_name : r.app_name + ": " + r.body; }

void show_banner(fw::App& app, const BannerRequest& r, std::function<void(std::optional<std::string>)> done) {
  fw::ToastRequest toast;
  toast.title = QString::fromStdString(r.title);
  toast.body = QString::fromStdString(banner_line(r));
  if (r.sound) toast.sound = QString(kBannerSound);
  // A click on the banner names it: it opens this notice.
  toast.key = r.notice_id;
  // done is moved into the callback so it outlives this call; an empty done is skipped.
  app.state<fw::DesktopNotifier>().show(toast, [done = std::move(done)](std::optional<std::string> error) {
    if (error)
      fw::log_repeatable(fw::Level::Warn, "qel_desktop_lib::os_notify", "failed", "OS notification failed: " + *error);
    if (done) done(error ? std::optional(banner_problem(*error)) : std::nullopt);
  });
}

std::string banner_problem(const std::string& error) {
  // The bus's own names for "nobody is there to take it": what the person can act on is that no service runs.
  static constexpr const char* kNobodyThere[] = {
      "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.Spawn.", "org.freedesktop.DBus.Error.NoReply",
      "org.freedesktop.DBus.Error.Disconnected",   "org.freedesktop.DBus.Error.NoServer", "no session bus"};
  // rfind(prefix, 0) == 0 is a prefix test. The Spawn entry ends in a dot, so every Spawn.* error
  // matches. Any other error is quoted as given.
  for (const char* prefix : kNobodyThere)
    if (error.rfind(prefix, 0) == 0) return kNoNotificationService;
  return "the notification service refused it (" + error + ")";
}

std::optional<std::string> notification_service_problem() {
  // Asks the framework and translates whatever error text it reports.
  if (auto missing = fw::notification_server_missing()) return banner_problem(*missing);
  return std::nullopt;
}

BannerRequest test_banner() {
  // Notice id 0 matches no stored notice, since store_notice starts ids at 1.
  return BannerRequest{"qel", "QEL", "Notifications are on",
                       "You'll see messages, reminders and alerts from every QEL app here.", 0, true};
}

const char* permission_name(OsPermission p) {
  switch (p) {
    case OsPermission::Granted: return "granted";
    case OsPermission::Denied: return "denied";
    case OsPermission::Prompt: return "prompt";
    case OsPermission::Unknown: return "unknown";
  }
  return "unknown";
}

// Fixed at Unknown; nothing is queried.
OsPermission notification_permission() { return OsPermission::Unknown; }

namespace {
struct DesktopSettings {
  const char* desktop;  // an entry of XDG_CURRENT_DESKTOP, compared case-insensitively
  const char* program;
  // Up to two arguments; null slots are skipped when building the list.
  const char* arguments[2];
};

// Each desktop's own page for its notification settings.
constexpr DesktopSettings kSettings[] = {
    {"GNOME", "gnome-control-center", {"notifications", nullptr}},
    {"Unity", "gnome-control-center", {"notifications", nullptr}},
    {"KDE", "systemsettings", {"kcm_notifications", nullptr}},
    {"KDE", "systemsettings5", {"kcm_notifications", nullptr}},
    {"X-Cinnamon", "cinnamon-settings", {"notifications", nullptr}},
    {"XFCE", "xfce4-notifyd-config", {nullptr, nullptr}},
    {"MATE", "mate-notification-properties", {nullptr, nullptr}},
    {"LXQt", "lxqt-config-notificationd", {nullptr, nullptr}},
    {"Budgie", "budgie-control-center", {"notifications", nullptr}},
};
}  // namespace

std::optional<SettingsProgram> notification_settings_program(const QProcessEnvironment& env) {
  // The variable may list several colon-separated desktops. Desktops are tried in order, then
  // table rows, so a desktop with two rows falls back to the second program when the first is not
  // installed.
  const QStringList desktops = env.value("XDG_CURRENT_DESKTOP").split(':', Qt::SkipEmptyParts);
  const QStringList path = env.value("PATH").split(':', Qt::SkipEmptyParts);
  for (const QString& desktop : desktops) {
    for (const auto& s : kSettings) {
      if (desktop.compare(s.desktop, Qt::CaseInsensitive) != 0) continue;
      // Searches only the PATH of the given environment, not the running process's own.
      QString program = QStandardPaths::findExecutable(s.program, path);
      if (program.isEmpty()) continue;
      SettingsProgram found{program, {}};
      for (const char* a : s.arguments)
        if (a) found.arguments << a;
      return found;
    }
  }
  return std::nullopt;
}

std::optional<std::string> open_notification_settings() {
  auto found = notification_settings_program(QProcessEnvironment::systemEnvironment());
  // Returns the first match that is installed; when no listed desktop has one, the result is this
  // error text.
  if (!found) return "no notification settings are known for this desktop";
  // An argument list, never a shell line.
  if (!QProcess::startDetached(found->program, found->arguments))
    return "couldn't start " + found->program.toStdString();
  return std::nullopt;
}

}  // namespace qel::os_notify

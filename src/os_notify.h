#pragma once
// Desktop banners for notices, and what the UI may ask about the desktop's
// notifications: the permission and where its settings are.

#include <QProcessEnvironment>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "framework/app.h"

namespace qel::os_notify {

struct BannerRequest {
  std::string app_key;
  std::string app_name;
  std::string title;
  std::string body;
  std::uint64_t notice_id = 0;
  bool sound = false;
};

enum class OsPermission { Granted, Denied, Prompt, Unknown };

// The banner's text line: the app name, then ": " and the body when there is one.
std::string banner_line(const BannerRequest& request);
// Shows one banner through the toast service; a failure is logged. `done`, when given, runs on the main thread
// once the desktop has taken the banner (nothing) or not (what the person can be told).
void show_banner(fw::App& app, const BannerRequest& request, std::function<void(std::optional<std::string>)> done = {});
// What the person is told for the toast service's error text.
std::string banner_problem(const std::string& error);
inline constexpr char kNoNotificationService[] = "no notification service is running on this desktop";
// Why banners cannot reach the person: nothing when the desktop has a
// notification service running or one it can start, else what to tell them.
// Asks the session bus; blocks for its answer.
std::optional<std::string> notification_service_problem();
// The fixed banner that lets the user check that banners reach them.
BannerRequest test_banner();

const char* permission_name(OsPermission permission);
// The desktop never tells us; we never ask it.
OsPermission notification_permission();

// The program that shows the running desktop's notification settings, with its
// arguments; none when no such program is known or installed.
struct SettingsProgram {
  QString program;
  QStringList arguments;
};
std::optional<SettingsProgram> notification_settings_program(const QProcessEnvironment& env);
// Opens the desktop's notification settings; an error text when it cannot.
std::optional<std::string> open_notification_settings();

// The sound name banners with sound ask for.
inline constexpr char kBannerSound[] = "message-new-instant";

}  // namespace qel::os_notify

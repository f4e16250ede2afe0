#pragma once
// The program's own command permissions and its capabilities.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/acl.h"

namespace qel::manifest {

// Every command the program's dispatcher answers.
inline constexpr std::array<std::string_view, 38> kCommandNames = {
    "focus_session", "go_back", "go_forward", "navigate_app", "notices_clear", "notices_list",
    "notices_open", "notices_read_all", "notices_summary", "open_active_in_browser", "open_app",
    "os_notification_service", "os_open_settings", "os_permission", "os_permission_request", "os_test_banner",
    "overlay_action", "overlay_hide", "overlay_show", "popup_menu", "print_active", "reload_active",
    "reset_profile", "set_covered", "set_insets", "set_window_theme", "shell_info",
    "show_downloads", "sign_out", "signin_cancel", "signin_reopen", "update_check",
    "update_install", "web_badge", "web_fullscreen", "web_notify", "web_print", "web_theme",
};

// `__app-acl__`: "allow-<command>" and "deny-<command>" ("_" as "-") for each
// command, and no default set.
fw::acl::Manifest app_acl_manifest();

// `shell`: the embedded UI in the `shell` and `overlay` web views.
fw::acl::Capability shell_capability();

// `remote-apps`: the five web_* commands for the app web views, on pages of
// the app origins. Rows are (key, origin without trailing slash), in registry
// order.
fw::acl::Capability remote_apps_capability(
    const std::vector<std::pair<std::string, std::string>>& key_origin_rows);

}  // namespace qel::manifest

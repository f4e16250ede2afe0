// The framework's stock permission manifests, as data.
//
// Every command of a family gets "allow-<command>" and "deny-<command>"
// ("_" written as "-"), allowing or denying "plugin:<family>|<command>"; the
// family is the manifest name without a "core:" prefix. A family's default
// set, where it has one, lists the allow permissions of its default commands.

#include <initializer_list>
#include <string>
#include <string_view>

#include "framework/acl.h"

namespace fw::acl {
namespace {

// One manifest's commands as stock_manifests lists them: defaults get permissions and make up the
// default set, while others get permissions only.
struct Family {
  std::string_view manifest;
  std::initializer_list<std::string_view> defaults;  // empty: no default set
  std::initializer_list<std::string_view> others;    // outside the default set
};

// Only underscores change: "set_webview_focus" gives "set-webview-focus", while the command inside
// the granted name keeps its underscores.
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

Manifest build(const Family& family) {
  std::string_view name = family.manifest;
  // The plugin prefix drops "core:", so "core:window" grants "plugin:window|..." while
  // "window-state" stays "plugin:window-state|...".
  const std::string family_name(name.starts_with("core:") ? name.substr(5) : name);
  // Starts with no default set. A family with empty defaults keeps it that way, so a reference
  // such as "log:default" fails in Authority with "has no default permission set".
  Manifest manifest{std::string(name), std::nullopt, {}};
  // Every command gets a pair: for "core:window" and "set_title" that is "allow-set-title",
  // allowing "plugin:window|set_title", and "deny-set-title", denying it. Both lists land in
  // Authority's known_, so every listed command counts as known even when no capability grants it.
  const auto add = [&](std::string_view command) {
    const std::string full = "plugin:" + family_name + "|" + std::string(command);
    manifest.permissions.push_back({"allow-" + dashed(command), {full}, {}});
    manifest.permissions.push_back({"deny-" + dashed(command), {}, {full}});
  };
  if (family.defaults.size() > 0) {
    manifest.default_set.emplace();
    for (const auto command : family.defaults) {
      add(command);
      // Members are bare identifiers, which Authority resolves in this manifest because a default
      // set expands with its own manifest as home.
      manifest.default_set->push_back("allow-" + dashed(command));
    }
  }
  // These get the same allow/deny pair but are reached only by naming them, e.g.
  // "core:window:allow-close".
  for (const auto command : family.others) add(command);
  return manifest;
}

}  // namespace

// Authority faults on a repeated manifest name, so each family here and "core" must have a name of
// its own.
std::vector<Manifest> stock_manifests() {
  // Where defaults is empty, as for "opener" or "updater", no default set exists and each command
  // must be allowed by its own permission.
  const Family families[] = {
      {"clipboard-manager",
       {},
       {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"}},
      {"core:app",
       {"bundle_type", "framework_version", "identifier", "name", "register_listener",
        "remove_listener", "supports_multiple_windows", "version"},
       {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers",
        "remove_data_store", "set_app_theme", "set_dock_visibility"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
       {}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"core:webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"set_webview_focus", "clear_all_browsing_data", "create_webview", "create_webview_window",
        "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_show"}},
      {"core:window",
       // Read-only queries, and the title bar's double-click toggle.
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
        "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
        "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
        "scene_identifier", "theme", "title", "internal_toggle_maximize"},
       {"close", "minimize", "set_title", "start_dragging", "toggle_maximize",
        "center", "create", "destroy", "hide", "maximize", "request_user_attention",
        "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
        "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
        "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
        "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
        "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
        "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
        "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title_bar_style", "set_traffic_light_position",
        "set_visible_on_all_workspaces", "show", "start_resize_dragging", "unmaximize",
        "unminimize"}},
      {"log", {}, {"log"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"},
       {}},
      {"opener", {}, {"open_path", "open_url", "reveal_item_in_dir"}},
      {"process", {}, {"exit", "restart"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
        "reload", "reset", "save", "set", "values"},
       {}},
      {"updater", {}, {"check", "download", "download_and_install", "install"}},
      {"window-state", {}, {"filename", "restore_state", "save_window_state"}},
  };

  // The families come first and "core" last. "core" has no permissions of its own, so
  // "core:default" works by expanding each listed "core:<family>:default" in turn, and any other
  // "core:<id>" reference fails.
  std::vector<Manifest> manifests;
  for (const auto& family : families) manifests.push_back(build(family));
  // "core" only gathers the core families' defaults.
  manifests.push_back(Manifest{"core",
                               std::vector<std::string>{
                                   "core:path:default", "core:event:default",
                                   "core:window:default", "core:webview:default",
                                   "core:app:default", "core:image:default",
                                   "core:resources:default", "core:menu:default",
                                   "core:tray:default"},
                               {}});
  return manifests;
}

}  // namespace fw::acl

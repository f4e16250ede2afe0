/*
 * Derives access-control data from kCommandNames. It builds a manifest with allow and deny
 * permissions per command, a local shell capability with every non-web command plus fixed
 * framework permissions, and a remote capability for app web views.
 */
#include "manifest/permissions.h"

namespace qel::manifest {
namespace {

bool is_web_command(std::string_view name) { return name.starts_with("web_"); }

// Turns command names into permission names: open_app becomes open-app.
std::string dashed(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

}  // namespace

fw::acl::Manifest app_acl_manifest() {
  fw::acl::Manifest manifest{std::string(fw::acl::kAppManifestName), std::nullopt, {}};
  // Two permissions per command, so the 38 names give 76 entries.
  for (const auto name : kCommandNames) {
    manifest.permissions.push_back({"allow-" + dashed(name), {std::string(name)}, {}});
    manifest.permissions.push_back({"deny-" + dashed(name), {}, {std::string(name)}});
  }
  return manifest;
}

fw::acl::Capability shell_capability() {
  fw::acl::Capability capability;
  capability.identifier = "shell";
  capability.local = true;
  capability.webviews = {"overlay", "shell"};
  for (const auto name : kCommandNames) {
    // Commands starting with web_ stay out of the shell; remote_apps_capability grants the web
    // ones.
    if (!is_web_command(name)) capability.permissions.push_back("allow-" + dashed(name));
  }
  capability.permissions.insert(capability.permissions.end(), {
      "core:default",
      "core:window:allow-minimize",
      "core:window:allow-toggle-maximize",
      "core:window:allow-internal-toggle-maximize",
      "core:window:allow-close",
      "core:window:allow-start-dragging",
      "core:window:allow-set-title",
      "core:window:allow-is-maximized",
      "core:webview:allow-set-webview-focus",
      "notification:default",
      "store:default",
      "process:allow-restart",
  });
  return capability;
}

fw::acl::Capability remote_apps_capability(
    const std::vector<std::pair<std::string, std::string>>& key_origin_rows) {
  fw::acl::Capability capability;
  capability.identifier = "remote-apps";
  capability.local = false;
  for (const auto& [key, origin] : key_origin_rows) {
    capability.webviews.push_back("app-" + key);
    capability.remote_urls.push_back(origin + "/*");
  }
  capability.permissions = {"allow-web-notify", "allow-web-badge", "allow-web-print",
                            "allow-web-theme", "allow-web-fullscreen"};
  return capability;
}

}  // namespace qel::manifest

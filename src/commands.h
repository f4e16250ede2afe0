#pragma once
// The program's command handler: every admitted page call that is not the
// framework's own comes here.

#include <optional>
#include <string>
#include <vector>

#include <QUrl>

#include <nlohmann/json_fwd.hpp>

#include "framework/app.h"
#include "src/registry.h"

namespace qel::commands {

// True when the name is one of the program's commands: the call has then been
// answered, or a task that will answer it has started. False leaves it to the
// framework, which answers "Command {} not found".
bool dispatch_command(fw::App& app, fw::InvokeCall& call);

// The page `navigate_app` opens: origin + base + path of app `key`, or none
// for an unknown key or a path that is not one of the app's own.
std::optional<QUrl> navigate_target(const std::vector<registry::RegistryApp>& rows, const std::string& key,
                                    const std::string& path);

// The reply of shell_info.
nlohmann::ordered_json shell_info(fw::App& app);
nlohmann::ordered_json shell_info_json(const std::vector<registry::RegistryApp>& apps, const std::string& os,
                                       const std::string& webview_version, bool updater);

}  // namespace qel::commands

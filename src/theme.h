#pragma once
// The theme the window and the hosted apps share.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/app.h"

namespace qel::theme {

struct SharedTheme {
  static constexpr const char* kStateName = "qel_desktop_lib::theme::SharedTheme";
  std::mutex mutex;
  std::optional<std::string> theme;  // "light" or "dark"; none until first set
  // An app's report waiting to be taken (reports are taken together): the
  // theme and the app that reported it.
  std::optional<std::pair<std::string, std::string>> reported;
  // The theme an app's report last switched everything to, until the person picks one: the UI answers
  // each switch it hears, and an answer with another theme is a late one to an older switch.
  std::optional<std::string> switched;
};

SharedTheme& shared_theme(fw::App& app);

inline bool valid_theme(const std::string& t) { return t == "light" || t == "dark"; }

// The call that applies a theme in a hosted page; `persist` asks the app to
// save it to the account.
std::string theme_script(const std::string& theme, bool persist);

// Runs the theme script in every open hosted page but the skipped app's;
// only Alvik's page is asked to persist it.
void push_theme_to_apps(fw::App& app, const std::string& theme, const std::optional<std::string>& skip);

// The theme the stored settings give (`theme`, `alvikTheme`), as the UI
// resolves them: a light or dark preference, else the account's theme, else
// the system's.
std::string stored_theme(const std::optional<nlohmann::json>& preference, const std::optional<nlohmann::json>& account,
                         bool system_dark);
// The same from the settings store, for what shows before the UI has drawn.
std::string stored_theme(fw::App& app);
// Hands the stored theme settings to the UI's page before its first script,
// so its first render is already in the person's theme.
std::string stored_theme_script(fw::App& app);

// Bodies of the commands; an error text or none.
std::optional<std::string> set_window_theme(fw::App& app, const std::string& theme, bool user);
std::optional<std::string> web_theme(fw::App& app, const QString& caller_label, const std::string& theme);

}  // namespace qel::theme

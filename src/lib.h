#pragma once
// Start-up, setup of the windows, and the main window's own events.

#include <QSizeF>

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "framework/app.h"

namespace qel {

// Configures the framework, registers the shared state and hooks, builds the
// application and runs it. Never returns.
[[noreturn]] void run(int argc, char** argv);

// The same start-up, stopping before the event loop runs: for tests and benchmarks.
fw::App* build_app(int& argc, char** argv);

struct MainGeometry {
  QSizeF inner;
  QSizeF minimum;
  bool maximized = false;
  bool centered = true;
};

// The first-run geometry of `main` for a monitor of that logical size (none: no monitor known).
MainGeometry main_geometry(std::optional<QSizeF> monitor_logical);

// Settings that are on unless the user turned them off: only the JSON value false is off.
bool setting_on(const std::optional<nlohmann::json>& value);

std::optional<std::string> setup(fw::App& app);
// Builds `main` with its shell page, placed as the window-state service
// remembers it, and its overlay once the page has painted. At start-up, and
// again when the window was closed while the program ran on.
std::optional<std::string> build_main_window(fw::App& app);
// The hidden overlay window and its page. Setup leaves it for idle time after
// the main window's first paint; asking earlier builds it at once. Returns the
// one that exists, if any.
fw::Window* create_overlay(fw::App& app);
void on_main_window_event(fw::Window& window, fw::WindowEvent& event);
void on_second_instance(fw::App& app, const QStringList& args, const QString& cwd);
void show_main_window(fw::App& app);

}  // namespace qel

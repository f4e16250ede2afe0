#pragma once
// The shell core's shared state, the layout of the app web views, closing
// them, the session store and the plain emitters to the UI.

#include <QRectF>
#include <QSizeF>
#include <QUrl>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/app.h"
#include "src/registry.h"

namespace qel::webviews {

struct Insets {
  double left = 0, top = 0, right = 0, bottom = 0;
};

struct ShellState {
  std::optional<std::string> active;
  std::set<std::string> loaded;
  std::map<std::string, QUrl> last_url;
  std::map<std::string, double> zoom;
  std::map<std::string, std::string> titles;
  Insets insets;
  bool covered = false;
  bool full_size = false;
  std::uint32_t popup_count = 0;
};

struct Shell {
  static constexpr const char* kStateName = "qel_desktop_lib::webviews::Shell";
  explicit Shell(std::vector<registry::RegistryApp> rows) : apps(std::move(rows)) {}
  const std::vector<registry::RegistryApp> apps;  // read without the lock
  std::mutex mutex;
  ShellState state;
};

Shell& shell_state(fw::App& app);

// The app area inside a client of W x H logical pixels.
QRectF app_area(const QSizeF& client, const Insets& insets, bool full_size);
// Whether app `key`'s web view shows.
bool app_visible(const ShellState& s, const std::string& key);

void layout_app_webviews(fw::App& app);
void set_shell_insets(fw::App& app, double left, double top, double right, double bottom);
void set_covered(fw::App& app, bool covered);

void close_sso_app_webviews(fw::App& app);
void close_all_app_webviews(fw::App& app);
void reset_session_store(fw::App& app);

std::optional<std::string> emit_to_shell(fw::App& app, const std::string& event);
std::optional<std::string> emit_to_shell_text(fw::App& app, const std::string& event, const std::string& text);

inline QString app_label(const std::string& key) { return QString::fromStdString("app-" + key); }

}  // namespace qel::webviews

#pragma once
// Whether the user is signed in to the identity provider, which apps were
// seen signed in, and the sign-out of the apps.

#include <QUrl>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "src/navigation.h"
#include "src/registry.h"

namespace qel::auth {

// 0 not yet determined, 1 signed in to the identity provider, 2 signed out.
inline std::atomic<std::uint8_t> AUTH_STATE{0};

// The apps last seen signed in: by the session tick, or by a signed-in page of theirs that loaded.
struct SignedInApps {
  std::mutex mutex;
  std::set<std::string> keys;
  bool contains(const std::string& key) {
    std::lock_guard lock(mutex);
    return keys.count(key) > 0;
  }
  void insert(const std::string& key) {
    std::lock_guard lock(mutex);
    keys.insert(key);
  }
};
inline SignedInApps SIGNED_IN_APPS;

// Tells the UI whether Alvik is signed in (`qel://auth`).
std::optional<std::string> emit_auth_state(fw::App& app, bool signed_in);

// A full sign-out's first step, before the task: the sign-ins forgotten, then the fresh profile's name on disk,
// so whatever ends this run from then on (the window closed, a signal, a kill), the next start finds nothing of
// the old data; a kill between the two only has the apps sign in again. Any thread; nothing when a full one runs.
void make_sign_out_certain(fw::App& app);
// From a sign-out's first step until it has ended: a sign-in finishing meanwhile is not recorded.
bool sign_out_under_way();
// Refuses a page's list of visited pages while a sign-out is under way (once, before any page runs).
void keep_visited_pages_out_of_sign_outs(fw::App& app);
// Signs out of the apps with single sign-on (and, when `full`, of everything),
// at most one at a time. Runs as a task; returns at once.
void sign_out_task(fw::App& app, bool full);
// The same, calling `done` once it has ended (at once when it did nothing).
// A full sign-out asked for while a partial one runs waits for it and then
// runs in full. Main thread.
void sign_out_task(fw::App& app, bool full, std::function<void()> done);

// The script that signs Alvik's page out and sends it to its login page.
std::string sign_out_script(std::string_view api_origin);

// ---- session sync ----

// Starts the loop that keeps the apps' sign-in in step with Alvik (main thread, once).
void start_auth_sync(fw::App& app);
// The app views are made anew (the main window was built again): the loop's
// next pass starts as its first did, Alvik opened in the background.
void restart_auth_sync();

enum class AlvikState { Unknown, SignedIn, SignedOut };

// The tick's memory between passes; instants are monotonic milliseconds.
struct TickState {
  std::map<std::string, std::pair<webviews::UrlClass, std::int64_t>> class_since;
  std::map<std::string, std::int64_t> hidden_since;
  std::map<std::string, std::int64_t> last_resync;
  AlvikState last_alvik_state = AlvikState::Unknown;
};

// What one pass of the tick sees and does outside itself.
class TickPorts {
 public:
  virtual ~TickPorts() = default;
  virtual bool view_exists(const std::string& key) = 0;
  // The page the app's view shows now; none when it has no view or the URL cannot be read.
  virtual std::optional<QUrl> view_url(const std::string& key) = 0;
  virtual bool is_loaded(const std::string& key) = 0;
  // Adds the app to the loaded set; true when it was not there.
  virtual bool add_loaded(const std::string& key) = 0;
  virtual void layout() = 0;
  virtual void emit_loaded(const std::string& key, const QUrl& url) = 0;
  virtual void mark_syncing(const std::string& key) = 0;
  virtual void navigate(const std::string& key, const QUrl& url) = 0;
  virtual void close_sso_apps() = 0;
  virtual void reset_session_store() = 0;
  // The person's session has ended: the pages they visited are forgotten.
  virtual void forget_visited_pages() = 0;
  virtual void emit_auth(bool signed_in) = 0;
  virtual bool background_signin_on() = 0;
  virtual void open_apps(std::vector<std::string> keys) = 0;
  // Stores the focus session; true when it changed.
  virtual bool store_focus_session(const std::optional<std::string>& key) = 0;
  virtual void emit_focus_session(const std::optional<std::string>& key) = 0;
};

inline constexpr std::int64_t kSettleMs = 3'000;
inline constexpr std::int64_t kResyncMs = 60'000;

// One pass of the session check at monotonic time `now_ms`.
void auth_tick(TickPorts& io, const std::vector<registry::RegistryApp>& rows, TickState& st, std::int64_t now_ms);
// One pass over the program's own views and state, now (main thread).
void auth_tick(fw::App& app, TickState& st);

// ---- background opening ----

// Creates the app's web view in the background when it has none; "webview not found" for a key of no app.
std::optional<std::string> ensure_app_webview(fw::App& app, const std::string& key);
// Opens the apps' views one a second, in order.
void open_apps_task(fw::App& app, std::vector<std::string> keys);

// ---- focus session ----

// Whether a route pattern ("/quiz/:id") matches a path.
bool route_matches(std::string_view pattern, std::string_view path);
// The first row, in registry order, whose page (urls[i], none when it has no
// web view or its URL cannot be read) is on one of its routes.
std::optional<std::string> match_focus_route(const std::vector<registry::RegistryApp>& rows,
                                             const std::vector<std::optional<QUrl>>& urls);

}  // namespace qel::auth

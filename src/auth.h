#pragma once
// Whether the user is signed in to the identity provider, which apps were
// seen signed in, and the sign-out of the apps.

#include <QUrl>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "src/registry.h"

namespace qel::auth {

// 0 not yet determined, 1 signed in to the identity provider, 2 signed out.
inline std::atomic<std::uint8_t> AUTH_STATE{0};

// The apps the session tick last saw signed in.
struct SignedInApps {
  std::mutex mutex;
  std::set<std::string> keys;
  bool contains(const std::string& key) {
    std::lock_guard lock(mutex);
    return keys.count(key) > 0;
  }
};
inline SignedInApps SIGNED_IN_APPS;

// Tells the UI whether Alvik is signed in (`qel://auth`).
std::optional<std::string> emit_auth_state(fw::App& app, bool signed_in);

// Signs out of the apps with single sign-on (and, when `full`, of everything),
// at most one at a time. Runs as a task; returns at once.
void sign_out_task(fw::App& app, bool full);

// ---- focus session ----

// Whether a route pattern ("/quiz/:id") matches a path.
bool route_matches(std::string_view pattern, std::string_view path);
// The first row, in registry order, whose page (urls[i], none when it has no
// web view or its URL cannot be read) is on one of its routes.
std::optional<std::string> match_focus_route(const std::vector<registry::RegistryApp>& rows,
                                             const std::vector<std::optional<QUrl>>& urls);

}  // namespace qel::auth

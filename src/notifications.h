#pragma once
// The in-memory notice store shared by every thread.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "framework/app.h"

namespace qel::notifications {

struct Notice {
  std::uint64_t id = 0;
  std::string app;
  std::string title;
  std::string body;
  std::string tag;
  std::string page_id;
  std::uint64_t at = 0;  // ms since the epoch
  bool read = false;
};

struct LastBanner {
  std::uint64_t id = 0;
  std::int64_t shown_at_ms = 0;  // monotonic
};

struct NotifierState {
  std::deque<Notice> notices;  // oldest first, at most 200
  std::optional<LastBanner> last_banner;
  std::map<std::string, std::int64_t> badges;  // -1: badge without a number
  std::map<std::string, std::deque<std::int64_t>> rate_windows;  // monotonic ms, oldest first
  std::uint64_t last_id = 0;
};

struct Notifier {
  static constexpr const char* kStateName = "qel_desktop_lib::notifications::Notifier";
  std::mutex focus_mutex;
  std::optional<std::string> focus_session;
  std::mutex mutex;
  NotifierState inner;
};

Notifier& notifier_state(fw::App& app);

// Marks every unread notice of app `key` read; true when any changed.
bool mark_app_read(Notifier& notifier, const std::string& key);

// Sends the summary to the UI, the taskbar badge and the tray tooltip.
void publish_notices(fw::App& app);

}  // namespace qel::notifications

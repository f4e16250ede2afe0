#pragma once
// The in-memory notice store shared by every thread, the summary the user
// sees outside the notice panel, taking notices in from hosted pages, and
// opening them.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/app.h"
#include "framework/clock.h"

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
  std::atomic<bool> publish_pending{false};
};

struct NoticeSummary {
  std::map<std::string, std::uint64_t> unread;
  std::map<std::string, std::int64_t> badges;
  std::int64_t total = 0;
};

enum class DeliveryLevel { Seen, Toast, Banner, Quiet };

inline constexpr std::size_t kMaxNotices = 200;
inline constexpr std::size_t kRateLimit = 12;
inline constexpr std::int64_t kRateWindowMs = 60'000;
inline constexpr std::int64_t kBannerClickMs = 6'000;
inline constexpr std::int64_t kMaxBadge = 9999;
inline constexpr std::size_t kTitleLimit = 120, kBodyLimit = 400, kTagLimit = 120;

Notifier& notifier_state(fw::App& app);

// Store operations: each holds one of the two mutexes for in-memory work only.
std::optional<std::string> current_focus_session(Notifier& n);
bool set_focus_session(Notifier& n, std::optional<std::string> key);
std::vector<Notice> list_notices(Notifier& n);  // newest first
void mark_all_read(Notifier& n);
bool mark_app_read(Notifier& n, const std::string& app);
void clear_notices(Notifier& n);
void set_app_badge(Notifier& n, const std::string& app, std::int64_t count);
std::optional<LastBanner> take_last_banner(Notifier& n);

NoticeSummary notice_summary(Notifier& n);
std::string notice_summary_json(const NoticeSummary& s);
std::string notice_json(const Notice& n);
std::string notices_json(const std::vector<Notice>& notices);

// Recomputes the summary and hands it to the window's badge, the tray's
// tooltip and the UI. Call it with the store's mutex free, from any thread:
// the snapshot is taken on the UI thread, so publishes reach the UI in the
// order of the changes they show.
void publish_notices(fw::App& app);

// Trims Unicode white space at both ends and cuts to `limit` code points,
// appending "…" when it cut. Never splits a character.
std::string cut_text(std::string_view text, std::size_t limit);
bool valid_page_id(std::string_view id);
const char* level_text(DeliveryLevel level);
DeliveryLevel delivery_level(bool focused_and_visible, bool active, bool quiet);

// The app keys of a stored `mutedApps`: its texts, whatever else the list holds;
// anything but a list mutes none. Every reader of the setting goes through this.
std::vector<std::string> muted_app_keys(const std::optional<nlohmann::json>& muted_apps);

// Mutes, do-not-disturb and another app's focus session make a notice quiet.
// `muted_apps` and `dnd_until` are the settings' values as stored.
bool is_quiet(const std::string& app, const std::optional<nlohmann::json>& muted_apps,
              const std::optional<nlohmann::json>& dnd_until, std::int64_t wall_now_ms,
              const std::optional<std::string>& focus_session);

// A notice as a page reported it, checked and cut.
struct NoticeInput {
  std::string page_id;
  std::string title;
  std::string body;
  std::string tag;
  bool silent = false;
};
// The reply text of a refusal.
using IntakeError = std::string;

std::variant<NoticeInput, IntakeError> prepare_notice(const std::string& page_id, const std::string& title,
                                                      const std::optional<std::string>& body,
                                                      const std::optional<std::string>& tag,
                                                      std::optional<bool> silent);
// The rate limit, tag replacement, id, storing and the last banner, under one
// hold of the store's mutex. Returns a copy of the stored notice.
std::variant<Notice, IntakeError> store_notice(Notifier& n, const std::string& app, const NoticeInput& input,
                                               DeliveryLevel level, fw::Clock& clock);

// The whole intake for a caller whose app is already known (none: not an app).
// Returns the refusal text, or none when the notice was taken in.
std::optional<IntakeError> web_notify(fw::App& app, const std::optional<std::string>& caller_app,
                                      const std::string& page_id, const std::string& title,
                                      const std::optional<std::string>& body, const std::optional<std::string>& tag,
                                      std::optional<bool> silent);

// The badge a hosted page set (none: not an app).
std::optional<IntakeError> web_badge(fw::App& app, const std::optional<std::string>& caller_app, std::int64_t count);

// Marks the notice read, opens its app and tells its page which notification
// was clicked, then publishes. An id no stored notice has does nothing.
void open_notice(fw::App& app, std::uint64_t id);
// The banner-click rule: the notice of the latest banner to open on this
// focus gain, if any. Takes the last-banner record unless the gain is ignored.
std::optional<std::uint64_t> banner_click_target(Notifier& n, bool ignored, fw::Clock& clock);
// The main window gained the keyboard focus: a gain soon after a banner
// counts as a click on it (no click handler reaches us from every server).
// `ignored`: the focus came back from the overlay, not from the person.
void on_main_focused(fw::App& app, bool ignored);

// The script that tells an app page which of its notifications was clicked.
std::string notice_click_script(const std::string& page_id);

}  // namespace qel::notifications

/*
 * Keeps each app's notices, badges and rate windows behind the Notifier's mutex, and turns a
 * hosted page's report into a stored notice with a delivery level. web_notify calls prepare_notice
 * to trim and check the text, and reads the mute and do-not-disturb settings and the focus session
 * to pick a level. store_notice then applies the rate limit and tag replacement under one lock,
 * and the caller shows a toast or a desktop banner. Every change ends in a publish, which
 * recomputes the summary on the main thread and sends it to the launcher count, the tray tooltip
 * and the shell page. A focus gain shortly after a banner is read as a click on it and opens that
 * notice.
 */
#include "src/notifications.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <set>

#include "framework/log.h"
#include "framework/menu.h"
#include "framework/notification.h"
#include "framework/store.h"
#include "framework/webview.h"
#include "framework/window.h"
#include "src/os_notify.h"
#include "src/registry.h"
#include "src/webviews.h"

namespace qel::notifications {

namespace {

constexpr char kLog[] = "qel_desktop_lib::notifications";

using ojson = nlohmann::ordered_json;

// Compact output with no indentation; the replace handler puts U+FFFD in place of invalid UTF-8
// instead of throwing.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// Continuation bytes have the form 10xxxxxx, so masking the top two bits and comparing with 0x80
// tells them from lead bytes.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point that starts at byte `i` (the text is UTF-8 from the JSON parser).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4. Any other byte
  // counts as one unit, so a scan always moves forward. For example, 0xE2 >> 4 is 0xE, so it
  // starts a 3-byte sequence.
  int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  std::size_t k = 1;
  // Stops at the end of the text or at the first byte that is not a continuation, so a cut-short
  // sequence reports a shorter length. For example, E2 80 A6 gives cp 0x2026 and len 3.
  for (; k < static_cast<std::size_t>(n) && i + k < s.size() && is_continuation(static_cast<unsigned char>(s[i + k])); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = k;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A clock before the epoch reads as 0, so stored times and the do-not-disturb comparison never go
// negative.
std::int64_t wall_ms(fw::Clock& clock) { return std::max<std::int64_t>(clock.now_ms(), 0); }

// Whether `main` is visible and has the keyboard focus; false without it.
bool main_focused_and_visible(fw::App& app) {
  bool result = false;
  app.run_on_main_thread([&] {
    fw::Window* main = app.get_window("main");
    // With no main window or no widget, the result stays false.
    if (!main || !main->widget()) return;
    result = main->is_visible() && main->widget()->isActiveWindow();
  });
  return result;
}

}  // namespace

Notifier& notifier_state(fw::App& app) { return app.state<Notifier>(); }

std::optional<std::string> current_focus_session(Notifier& n) {
  std::lock_guard lock(n.focus_mutex);
  return n.focus_session;
}

// Returns whether the key changed, so setting the same session, or none twice, reports no change.
bool set_focus_session(Notifier& n, std::optional<std::string> key) {
  std::lock_guard lock(n.focus_mutex);
  if (n.focus_session == key) return false;
  n.focus_session = std::move(key);
  return true;
}

std::vector<Notice> list_notices(Notifier& n) {
  std::lock_guard lock(n.mutex);
  // Notices are appended at the back, so copying through reverse iterators gives newest first.
  return std::vector<Notice>(n.inner.notices.rbegin(), n.inner.notices.rend());
}

void mark_all_read(Notifier& n) {
  std::lock_guard lock(n.mutex);
  for (auto& notice : n.inner.notices) notice.read = true;
}

// True only if at least one notice of that app went from unread to read.
bool mark_app_read(Notifier& n, const std::string& app) {
  std::lock_guard lock(n.mutex);
  bool changed = false;
  for (auto& notice : n.inner.notices) {
    if (notice.app == app && !notice.read) {
      notice.read = true;
      changed = true;
    }
  }
  return changed;
}

// Also drops the last-banner record, so a later focus gain cannot open a cleared notice. Rate
// windows and last_id are kept, so ids keep rising and the limit still applies.
void clear_notices(Notifier& n) {
  std::lock_guard lock(n.mutex);
  n.inner.notices.clear();
  n.inner.badges.clear();
  n.inner.last_banner.reset();
}

void set_app_badge(Notifier& n, const std::string& app, std::int64_t count) {
  std::lock_guard lock(n.mutex);
  fw::log_repeatable(fw::Level::Info, kLog, "badge " + app, "[" + app + "] badge " + std::to_string(count));
  // Zero removes the badge. Any negative value becomes -1, a badge without a number, and large
  // counts are capped: 20000 becomes 9999.
  if (count == 0) n.inner.badges.erase(app);
  else n.inner.badges[app] = count < 0 ? -1 : std::min(count, kMaxBadge);
}

std::optional<LastBanner> take_last_banner(Notifier& n) {
  std::lock_guard lock(n.mutex);
  // Exchanging hands the record to one caller and clears it, so each banner can be opened at most
  // once.
  return std::exchange(n.inner.last_banner, std::nullopt);
}

NoticeSummary notice_summary(Notifier& n) {
  NoticeSummary s;
  std::lock_guard lock(n.mutex);
  for (const auto& notice : n.inner.notices)
    if (!notice.read) ++s.unread[notice.app];
  // Keys come from both maps, so an app with only a badge or only unread notices still counts.
  std::set<std::string> keys;
  for (const auto& [k, _] : s.unread) keys.insert(k);
  for (const auto& [k, _] : n.inner.badges) keys.insert(k);
  for (const auto& key : keys) {
    auto b = n.inner.badges.find(key);
    std::int64_t badge = b == n.inner.badges.end() ? 0 : std::max<std::int64_t>(b->second, 0);
    auto u = s.unread.find(key);
    std::int64_t unread = u == s.unread.end() ? 0 : static_cast<std::int64_t>(u->second);
    // Each app adds the larger of its badge and its unread count, not their sum, and a -1 badge
    // counts as 0. Badge 5 with 3 unread adds 5; badge -1 with 2 unread adds 2.
    s.total += std::max(badge, unread);
  }
  s.badges = n.inner.badges;
  return s;
}

std::string notice_summary_json(const NoticeSummary& s) {
  ojson j;
  // Set explicitly so an empty map is written as {} rather than null.
  j["unread"] = ojson::object();
  for (const auto& [k, v] : s.unread) j["unread"][k] = v;
  j["badges"] = ojson::object();
  for (const auto& [k, v] : s.badges) j["badges"][k] = v;
  j["total"] = s.total;
  return dump(j);
}

namespace {
ojson notice_object(const Notice& n) {
  ojson j;
  j["id"] = n.id;
  j["app"] = n.app;
  j["title"] = n.title;
  j["body"] = n.body;
  j["at"] = n.at;
  j["read"] = n.read;
  return j;
}
}  // namespace

std::string notice_json(const Notice& n) { return dump(notice_object(n)); }

std::string notices_json(const std::vector<Notice>& notices) {
  ojson arr = ojson::array();
  for (const auto& n : notices) arr.push_back(notice_object(n));
  return dump(arr);
}

namespace {

void publish_now(fw::App& app) {
  NoticeSummary s = notice_summary(notifier_state(app));
  // The launcher count is set only while a main window exists, and it is cleared (nullopt) when
  // the total is 0.
  if (app.get_window("main")) {
    if (auto* toasts = app.try_state<fw::DesktopNotifier>())
      toasts->set_launcher_count(s.total > 0 ? std::optional<qint64>(s.total) : std::nullopt);
  }
  fw::set_tray_tooltip(app, "qel", s.total > 0 ? QString("QEL: %1 new").arg(s.total) : QString("QEL"));
  app.emit_to("shell", "qel://notices", notice_summary_json(s));
}

// For a page's call: the summary goes out after the call is answered, at most
// once a frame, so a burst of calls publishes once.
void publish_notices_soon(fw::App& app) {
  Notifier& n = notifier_state(app);
  // exchange returns the previous flag, so only the first call in a burst starts the timer.
  if (n.publish_pending.exchange(true)) return;
  // 16 ms is about one frame at 60 Hz.
  fw::clock().single_shot(16, &app, [&app, &n] {
    // Cleared before publishing, so a change made during the publish schedules another one.
    n.publish_pending = false;
    publish_now(app);
  });
}

}  // namespace

void publish_notices(fw::App& app) {
  // The snapshot is taken where it is delivered: two publishes from different
  // threads can then never reach the UI with the older state last.
  if (fw::App::on_main_thread()) publish_now(app);
  else app.post_to_main_thread([&app] { publish_now(app); });
}

std::string cut_text(std::string_view text, std::size_t limit) {
  std::size_t begin = 0, end = text.size(), len = 0;
  while (begin < end && is_white_space(decode_at(text, begin, &len))) begin += len;
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    if (!is_white_space(decode_at(text, start, &len))) break;
    end = start;
  }
  std::string_view trimmed = text.substr(begin, end - begin);
  std::size_t count = 0;
  // Counts code points by their lead bytes and cuts where code point limit+1 would start. With
  // limit 3, "abcd" becomes "abc…" while "abc" is returned whole. The ellipsis is added beyond the
  // limit.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(trimmed[i]))) continue;
    if (count == limit) return std::string(trimmed.substr(0, i)) + "\u2026";
    ++count;
  }
  return std::string(trimmed);
}

bool valid_page_id(std::string_view id) {
  // Checked byte by byte: up to 32 ASCII letters or digits, so any non-ASCII byte fails.
  if (id.empty() || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

const char* level_text(DeliveryLevel level) {
  switch (level) {
    case DeliveryLevel::Seen: return "Seen";
    case DeliveryLevel::Toast: return "Toast";
    case DeliveryLevel::Banner: return "Banner";
    case DeliveryLevel::Quiet: return "Quiet";
  }
  // Reached only for a value outside the four enumerators.
  return "Quiet";
}

DeliveryLevel delivery_level(bool focused_and_visible, bool active, bool quiet) {
  // Seen only when the window is focused, visible and showing this app. Otherwise quiet wins; if
  // not quiet, a focused window gets a Toast and a hidden or unfocused one gets a Banner.
  if (focused_and_visible && active) return DeliveryLevel::Seen;
  if (quiet) return DeliveryLevel::Quiet;
  return focused_and_visible ? DeliveryLevel::Toast : DeliveryLevel::Banner;
}

std::vector<std::string> muted_app_keys(const std::optional<nlohmann::json>& muted_apps) {
  std::vector<std::string> keys;
  // A missing setting, or one that is not an array, mutes nothing.
  if (!muted_apps || !muted_apps->is_array()) return keys;
  for (const auto& v : *muted_apps)
    if (v.is_string()) keys.push_back(v.get<std::string>());
  return keys;
}

bool is_quiet(const std::string& app, const std::optional<nlohmann::json>& muted_apps,
              const std::optional<nlohmann::json>& dnd_until, std::int64_t wall_now_ms,
              const std::optional<std::string>& focus_session) {
  auto keys = muted_app_keys(muted_apps);
  bool muted = std::find(keys.begin(), keys.end(), app) != keys.end();
  // Only a whole, non-negative number counts: the parser keeps fractions and exponents as floats.
  bool dnd = false;
  if (dnd_until && dnd_until->is_number_integer() &&
      (dnd_until->is_number_unsigned() || dnd_until->get<std::int64_t>() >= 0))
    dnd = dnd_until->get<std::uint64_t>() > static_cast<std::uint64_t>(std::max<std::int64_t>(wall_now_ms, 0));
  // A focus session quiets every app except the one it names.
  bool focus = focus_session && *focus_session != app;
  return muted || dnd || focus;
}

std::variant<NoticeInput, IntakeError> prepare_notice(const std::string& page_id, const std::string& title,
                                                      const std::optional<std::string>& body,
                                                      const std::optional<std::string>& tag,
                                                      std::optional<bool> silent) {
  // The title is checked after trimming, so a title of only white space is refused. A missing body
  // or tag becomes empty.
  if (!valid_page_id(page_id)) return IntakeError("bad id");
  NoticeInput in;
  in.page_id = page_id;
  in.title = cut_text(title, kTitleLimit);
  if (in.title.empty()) return IntakeError("empty title");
  in.body = cut_text(body.value_or(""), kBodyLimit);
  in.tag = cut_text(tag.value_or(""), kTagLimit);
  in.silent = silent.value_or(false);
  return in;
}

std::variant<Notice, IntakeError> store_notice(Notifier& n, const std::string& app, const NoticeInput& input,
                                               DeliveryLevel level, fw::Clock& clock) {
  std::lock_guard lock(n.mutex);
  const std::int64_t now = clock.monotonic_ms();
  auto& window = n.inner.rate_windows[app];
  while (!window.empty() && std::max<std::int64_t>(now - window.front(), 0) > kRateWindowMs) window.pop_front();
  if (window.size() >= kRateLimit) return IntakeError("too many notifications");
  // Only accepted notices are recorded, so refusals do not lengthen the block.
  window.push_back(now);

  auto& notices = n.inner.notices;
  // A non-empty tag replaces this app's earlier notices with the same tag; an empty tag replaces
  // nothing.
  if (!input.tag.empty())
    notices.erase(std::remove_if(notices.begin(), notices.end(),
                                 [&](const Notice& x) { return x.app == app && x.tag == input.tag; }),
                  notices.end());
  Notice notice;
  // Pre-increment makes the first id 1. Clearing keeps last_id, so ids are never reused.
  notice.id = ++n.inner.last_id;
  notice.app = app;
  notice.title = input.title;
  notice.body = input.body;
  notice.tag = input.tag;
  notice.page_id = input.page_id;
  notice.at = static_cast<std::uint64_t>(wall_ms(clock));
  // A notice the person is already looking at is stored as read.
  notice.read = level == DeliveryLevel::Seen;
  notices.push_back(notice);
  while (notices.size() > kMaxNotices) notices.pop_front();
  // Only banners are recorded, with monotonic time; a newer banner overwrites the older record.
  if (level == DeliveryLevel::Banner) n.inner.last_banner = LastBanner{notice.id, now};
  return notice;
}

std::optional<IntakeError> web_notify(fw::App& app, const std::optional<std::string>& caller_app,
                                      const std::string& page_id, const std::string& title,
                                      const std::optional<std::string>& body, const std::optional<std::string>& tag,
                                      std::optional<bool> silent) {
  // A caller outside an app is refused before any checks.
  if (!caller_app) return IntakeError("not an QEL app");
  const std::string& key = *caller_app;
  auto prepared = prepare_notice(page_id, title, body, tag, silent);
  if (auto* err = std::get_if<IntakeError>(&prepared)) return *err;
  const NoticeInput& input = std::get<NoticeInput>(prepared);

  fw::Clock& clock = fw::clock();
  bool shown = main_focused_and_visible(app);
  bool active = webviews::active_app_id(webviews::shell_state(app)) == key;
  bool quiet = false;
  QString error;
  // If no store is available or settings.json cannot be opened, quiet stays false and the notice
  // is delivered normally.
  if (auto store = app.stores() ? app.stores()->open("settings.json", &error) : nullptr) {
    auto muted = store->get("mutedApps");
    auto dnd = store->get("dndUntil");
    quiet = is_quiet(key, muted, dnd, wall_ms(clock), current_focus_session(notifier_state(app)));
  }
  DeliveryLevel level = delivery_level(shown, active, quiet);

  // The level is picked before the rate limit, so a refused notice still ran the focus and
  // settings checks.
  auto stored = store_notice(notifier_state(app), key, input, level, clock);
  if (auto* err = std::get_if<IntakeError>(&stored)) return *err;
  const Notice& notice = std::get<Notice>(stored);

  fw::log_repeatable(fw::Level::Info, kLog, "notification " + key,
                     "[" + key + "] notification #" + std::to_string(notice.id) + " -> " + level_text(level));
  // Seen and Quiet notices are only stored. A Banner uses the app's registered name, or "QEL" when
  // the key is unknown, and silent turns the sound off.
  if (level == DeliveryLevel::Toast) {
    app.emit_to("shell", "qel://notice", notice_json(notice));
  } else if (level == DeliveryLevel::Banner) {
    const auto* row = registry::app_by_key(webviews::shell_state(app).apps, key);
    os_notify::show_banner(app, os_notify::BannerRequest{key, row ? row->name : "QEL", notice.title, notice.body,
                                                         notice.id, !input.silent});
  }
  publish_notices_soon(app);
  return std::nullopt;
}

std::optional<IntakeError> web_badge(fw::App& app, const std::optional<std::string>& caller_app, std::int64_t count) {
  if (!caller_app) return IntakeError("not an QEL app");
  set_app_badge(notifier_state(app), *caller_app, count);
  publish_notices_soon(app);
  return std::nullopt;
}

void open_notice(fw::App& app, std::uint64_t id) {
  Notifier& n = notifier_state(app);
  std::string key, page_id;
  {
    // The lock covers only finding and marking the notice; activation and the script run after it
    // is released.
    std::lock_guard lock(n.mutex);
    auto it = std::find_if(n.inner.notices.begin(), n.inner.notices.end(), [id](const Notice& x) { return x.id == id; });
    if (it == n.inner.notices.end()) return;
    it->read = true;
    key = it->app;
    page_id = it->page_id;
  }
  (void)webviews::activate_app(app, key, std::nullopt);
  app.run_on_main_thread([&] {
    fw::WebView* view = app.get_webview(webviews::app_label(key));
    // The id goes into the script unescaped: only ids of letters and digits ever get there.
    if (view && valid_page_id(page_id)) view->eval_script(QString::fromStdString(notice_click_script(page_id)));
  });
  // Publishes right away rather than once a frame; publish_notices moves the work to the main
  // thread itself.
  publish_notices(app);
}

std::optional<std::uint64_t> banner_click_target(Notifier& n, bool ignored, fw::Clock& clock) {
  // Returns before taking the record, so it survives for a later real focus gain.
  if (ignored) return std::nullopt;
  auto last = take_last_banner(n);
  if (!last) return std::nullopt;
  // A banner shown at 10,000 ms opens on a focus at 15,000 (5,000 ≤ 6,000) but not at 17,000.
  // Either way the record is already used up.
  if (std::max<std::int64_t>(clock.monotonic_ms() - last->shown_at_ms, 0) > kBannerClickMs) return std::nullopt;
  return last->id;
}

void on_main_focused(fw::App& app, bool ignored) {
  if (auto id = banner_click_target(notifier_state(app), ignored, fw::clock()))
    open_notice(app, *id);
}

std::string notice_click_script(const std::string& page_id) {
  // The guard checks that the handler exists first, so a page without it ignores the click.
  return "window.__qelNotificationClick && window.__qelNotificationClick('" + page_id + "')";
}

}  // namespace qel::notifications

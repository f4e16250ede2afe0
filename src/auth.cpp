/*
 * Keeps the apps' web sessions in step with the identity-provider app Alvik, and runs the
 * sign-out. A tick, scheduled 400 ms after each pass ends, reads every app view's page through
 * TickPorts and classifies it. It records since when each class has held and reveals hidden
 * sign-in views. Once Alvik's class has held for kSettleMs, the tick reacts to Alvik signing in
 * (opening and re-authorising SSO apps) or signing out (closing them); TickState carries the
 * instants between passes. The sign-out is a chain of timed steps (script, middle, last, finish)
 * guarded by SIGN_OUT_RUNNING, with full requests queued while another one runs. Route matching
 * picks the app whose page is on a focus route.
 */
#include "src/auth.h"


#include "framework/clock.h"
#include "framework/log.h"
#include "framework/store.h"
#include "framework/webview.h"
#include "manifest/context.h"
#include "src/lib.h"
#include "src/notifications.h"
#include "src/webviews.h"

namespace qel::auth {

namespace {

constexpr char kTarget[] = "qel_desktop_lib::auth";
constexpr int kStartupWaitMs = 1'500;
constexpr int kTickWaitMs = 400;
constexpr int kOpenAppsStepMs = 1'000;
constexpr int kSignOutFirstWaitMs = 1'500;
constexpr int kSignOutLastWaitMs = 700;
constexpr int kWipeLimitMs = 30'000;
// Compared as since(now, s) / 1000 > 3, so a signed-out page is revealed only after 4000 ms: 3999
// ms divides to 3 and waits, while 4000 ms divides to 4 and reveals.
constexpr std::int64_t kRevealSignedOutS = 3;  // whole seconds, exclusive
constexpr std::int64_t kRevealCallbackMs = 10'000;
constexpr std::int64_t kRevealHiddenMs = 20'000;

using webviews::UrlClass;

// Set by the sign-out task's exchange, so a second request sees true and either queues or returns;
// only sign_out_finish clears it.
std::atomic<bool> SIGN_OUT_RUNNING{false};
// From a full sign-out's first step on, before its task has started, until it ends.
std::atomic<bool> g_sign_out_asked{false};
// True while the running sign-out is a full one; it makes make_sign_out_certain skip writing a
// second wipe name.
std::atomic<bool> g_running_full{false};
// Raised by restart_auth_sync from any thread and consumed by the next scheduled pass, which then
// resets TickState and reopens Alvik.
std::atomic<bool> g_sync_afresh{false};
// Main thread only: the full sign-outs asked for while another one runs.
std::vector<std::function<void()>> g_full_waiters;

// ---- path segments ----

std::vector<std::string_view> segments(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  // Leading and trailing slashes are stripped first, so "/quiz/7/" gives ["quiz","7"]; an empty or
  // all-slash text gives one empty segment, and a doubled inner slash gives an empty segment
  // between its neighbours.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, slash - pos));
    pos = slash + 1;
  }
}

// Reserved words are refused as ids, so the pattern "/quiz/:id" matches "/quiz/42" but not
// "/quiz/new" or "/quiz/history".
bool id_segment(std::string_view s) {
  return !s.empty() && s != "new" && s != "create" && s != "public" && s != "history";
}

// Elapsed milliseconds clamped at zero, so an instant equal to or later than now counts as no time
// passed rather than a negative span.
std::int64_t since(std::int64_t now, std::int64_t then) { return now > then ? now - then : 0; }

// ---- the tick's parts ----

void reveal_check(TickPorts& io, const registry::RegistryApp& row, UrlClass c, std::int64_t s, const QUrl& url,
                  TickState& st, std::int64_t now) {
  const std::string& key = row.key;
  // try_emplace keeps the first instant this view was seen unrevealed and later passes leave it,
  // so the 20-second limit counts from that first sighting until the entry is erased.
  auto [it, fresh] = st.hidden_since.try_emplace(key, now);
  const std::int64_t h = it->second;
  const bool callback = webviews::path_has_callback(row.origin, url);
  // The view is shown at once when signed in or on a neutral page without a callback. Otherwise it
  // is shown after 20 s hidden (unless the page is elsewhere), after a signed-out page held over 3
  // whole seconds, or after a callback page held 10 s. Here s is when the current class began and
  // h is when hiding began.
  const bool reveal = c == UrlClass::SignedIn || (c == UrlClass::Neutral && !callback) ||
                      (c != UrlClass::Elsewhere && since(now, h) >= kRevealHiddenMs) ||
                      (c == UrlClass::SignedOut && since(now, s) / 1000 > kRevealSignedOutS) ||
                      (c == UrlClass::Neutral && callback && since(now, s) >= kRevealCallbackMs);
  if (!reveal) return;
  if (c == UrlClass::SignedIn) fw::log_info(kTarget, "[" + key + "] signed in and shown");
  else fw::log_info(kTarget, "[" + key + "] shown: waiting for the person to sign in (" + webviews::url_class_name(c) + ")");
  // Erased on reveal so that a later hide starts a fresh 20-second count.
  st.hidden_since.erase(key);
  // add_loaded is true only the first time, so layout and the loaded event happen once per view
  // even if a later pass reveals it again.
  if (io.add_loaded(key)) {
    io.layout();
    io.emit_loaded(key, url);
  }
}

// Called from auth_tick only on a change of Alvik's settled state into signed in, including from
// Unknown at the first settle.
void signin_transition(TickPorts& io, const std::vector<registry::RegistryApp>& rows, TickState& st, std::int64_t now,
                       const std::string& p) {
  fw::log_info(kTarget, "Alvik signed in (" + p + ")");
  io.emit_auth(true);
  // The views missing now are opened one per second by open_apps; none exists yet, so the loop
  // below skips them and they load their own start page.
  if (io.background_signin_on()) {
    std::vector<std::string> missing;
    for (const auto& row : rows)
      if (row.sso && !io.view_exists(row.key)) missing.push_back(row.key);
    io.open_apps(std::move(missing));
  }
  for (const auto& row : rows) {
    if (!row.sso || !io.view_exists(row.key)) continue;
    std::optional<QUrl> url = io.view_url(row.key);
    // A view with no readable page is skipped, as is one already signed in; the others are sent to
    // the app's authorize address.
    if (!url || webviews::classify_app_url(row, *url) == UrlClass::SignedIn) continue;
    std::optional<QUrl> authorize = registry::authorize_url(rows, row);
    if (!authorize) continue;
    fw::log_info(kTarget, "[" + row.key + "] syncing the Alvik sign-in");
    io.mark_syncing(row.key);
    // Both timers restart here: resync waits kResyncMs before sending this app again, and the view
    // gets a fresh 20-second hidden count while it loads.
    st.last_resync[row.key] = now;
    st.hidden_since[row.key] = now;
    io.navigate(row.key, *authorize);
  }
}

// Called only when Alvik's settled state moves from signed in to signed out.
void signout_transition(TickPorts& io, const std::string& alvik_key, TickState& st, const std::string& p) {
  fw::log_info(kTarget, "Alvik signed out (" + p + "): closing the other apps");
  io.close_sso_apps();
  io.reset_session_store();
  io.forget_visited_pages();
  {
    std::lock_guard lock(SIGNED_IN_APPS.mutex);
    SIGNED_IN_APPS.keys.clear();
  }
  // Only Alvik's class timer survives; the others restart, so a reopened app must hold a class for
  // kSettleMs again before it counts as settled.
  for (auto it = st.class_since.begin(); it != st.class_since.end();) {
    if (it->first == alvik_key) ++it;
    else it = st.class_since.erase(it);
  }
  io.emit_auth(false);
}

// Alvik's login page as a client asks for it: the app's own sign-in went through Alvik.
bool alvik_client_login(const registry::RegistryApp& alvik, const QUrl& url) {
  return registry::origin_matches(alvik.origin, url) && url.path(QUrl::FullyEncoded) == "/login" &&
         webviews::query_has_name(url, "client_id");
}

// Sends an SSO app back through its authorize address when it has settled signed out, or settled
// elsewhere on Alvik's client login page, while Alvik is signed in.
void resync(TickPorts& io, const std::vector<registry::RegistryApp>& rows, const registry::RegistryApp& alvik,
            const std::map<std::string, std::pair<UrlClass, QUrl>>& settled, TickState& st, std::int64_t now) {
  for (const auto& row : rows) {
    if (!row.sso) continue;
    auto found = settled.find(row.key);
    if (found == settled.end()) continue;
    const auto& [c, url] = found->second;
    if (!(c == UrlClass::SignedOut || (c == UrlClass::Elsewhere && alvik_client_login(alvik, url)))) continue;
    auto last = st.last_resync.find(row.key);
    // At most one attempt per app per kResyncMs: an app sent at 10,000 ms and settled signed out
    // again at 50,000 ms waits, and at 70,000 ms it goes.
    if (last != st.last_resync.end() && since(now, last->second) < kResyncMs) continue;
    // Recorded before the view and address checks, so an app with no view or no authorize address
    // is also held back for the full interval.
    st.last_resync[row.key] = now;
    if (!io.view_exists(row.key)) continue;
    std::optional<QUrl> authorize = registry::authorize_url(rows, row);
    if (!authorize) continue;
    fw::log_info(kTarget, "[" + row.key + "] signed out while Alvik is signed in: signing in again");
    io.navigate(row.key, *authorize);
  }
}

// ---- the program's side of the tick ----

class AppTickPorts final : public TickPorts {
 public:
  // Holds the app and the shell state by reference; both must outlive the ports, which
  // auth_tick(app, st) keeps to one pass.
  explicit AppTickPorts(fw::App& app) : app_(app), shell_(webviews::shell_state(app)) {}

  bool view_exists(const std::string& key) override { return view(key) != nullptr; }
  std::optional<QUrl> view_url(const std::string& key) override {
    fw::WebView* v = view(key);
    // The page the view holds, not one it is still loading: a slow start page
    // is no sign-in yet. Nor is the engine's page for a load that failed.
    if (!v || v->document_failed()) return std::nullopt;
    QUrl url = v->document_url();
    if (!url.isValid() || url.isEmpty()) return std::nullopt;
    return url;
  }
  bool is_loaded(const std::string& key) override {
    // The loaded set is shared with the webviews code, so each read and insert takes the shell's
    // mutex.
    std::lock_guard lock(shell_.mutex);
    return shell_.state.loaded.count(key) > 0;
  }
  bool add_loaded(const std::string& key) override {
    std::lock_guard lock(shell_.mutex);
    return shell_.state.loaded.insert(key).second;
  }
  void layout() override { webviews::layout_app_webviews(app_); }
  void emit_loaded(const std::string& key, const QUrl& url) override {
    (void)webviews::emit_app_event(app_, "qel://loaded", key, url.toString(QUrl::FullyEncoded).toStdString());
  }
  void mark_syncing(const std::string& key) override { webviews::mark_app_syncing(app_, key); }
  void navigate(const std::string& key, const QUrl& url) override {
    if (fw::WebView* v = view(key)) v->navigate(url);
  }
  void close_sso_apps() override { webviews::close_sso_app_webviews(app_); }
  void reset_session_store() override { webviews::reset_session_store(app_); }
  void forget_visited_pages() override {
    if (auto err = webviews::forget_visited_pages(app_)) fw::log_warn(kTarget, "sign-out: " + *err);
  }
  void emit_auth(bool signed_in) override { emit_auth_state(app_, signed_in); }
  bool background_signin_on() override {
    // Background sign-in counts as on when there are no stores or settings.json cannot be opened;
    // only a readable setting can turn it off.
    if (!app_.stores()) return true;
    QString error;
    auto store = app_.stores()->open("settings.json", &error);
    return !store || setting_on(store->get("backgroundSignIn"));
  }
  void open_apps(std::vector<std::string> keys) override { open_apps_task(app_, std::move(keys)); }
  bool store_focus_session(const std::optional<std::string>& key) override {
    return notifications::set_focus_session(notifications::notifier_state(app_), key);
  }
  void emit_focus_session(const std::optional<std::string>& key) override {
    // The key is sent as a JSON string, or as the literal null when no app is on a focus route.
    app_.emit_to("shell", "qel://focus-session", key ? nlohmann::json(*key).dump() : "null");
  }

 private:
  // Views are found by the label app_label derives from the key; the result is nullptr when that
  // view is absent.
  fw::WebView* view(const std::string& key) { return app_.get_webview(webviews::app_label(key)); }
  fw::App& app_;
  webviews::Shell& shell_;
};

void start_alvik_background(fw::App& app) {
  // A failure is only logged; the tick still runs and simply finds no Alvik view.
  const auto& alvik = registry::identity_provider_app(webviews::shell_state(app).apps);
  if (auto err = ensure_app_webview(app, alvik.key))
    fw::log_warn(kTarget, "could not start QEL Alvik in the background: " + *err);
}

void schedule_tick(fw::App& app, std::shared_ptr<TickState> st) {
  // The next wait starts only when a pass has ended: passes never overlap.
  fw::clock().single_shot(kTickWaitMs, nullptr, [&app, st] {
    // exchange reads and clears the flag in one step, so one restart request resets the state
    // exactly once, before that pass runs.
    if (g_sync_afresh.exchange(false)) {
      *st = TickState{};
      start_alvik_background(app);
    }
    auth_tick(app, *st);
    schedule_tick(app, st);
  });
}

void open_next_app(fw::App& app, std::shared_ptr<std::vector<std::string>> keys, std::size_t index) {
  // Each key waits kOpenAppsStepMs before opening, so three keys open at about 1 s, 2 s and 3 s; a
  // failed one is logged and the next still follows.
  if (index >= keys->size()) return;
  fw::clock().single_shot(kOpenAppsStepMs, nullptr, [&app, keys, index] {
    const std::string& key = (*keys)[index];
    if (auto err = ensure_app_webview(app, key)) fw::log_warn(kTarget, "[" + key + "] background sign-in failed: " + *err);
    open_next_app(app, keys, index + 1);
  });
}

// ---- sign-out steps ----

// Everything pages stored: the sessions of every app live in the content profile, which is replaced whole.
void clear_profile(fw::App& app) {
  (void)app.clear_browsing_data();  // a failed step never stops the sign-out
}

// The flags are cleared before done and the waiters run, so either of them may start a new
// sign-out.
void sign_out_finish(fw::App& app, bool full, std::function<void()> done) {
  g_running_full = false;
  g_sign_out_asked = false;
  SIGN_OUT_RUNNING.exchange(false);
  webviews::emit_to_shell_text(app, "qel://signout", "done");
  if (done) done();
  // The queue is taken whole first; requests queued during what runs below wait for the sign-out
  // after that.
  std::vector<std::function<void()>> waiters = std::move(g_full_waiters);
  g_full_waiters.clear();
  if (waiters.empty()) return;
  // After a full sign-out the wipe has already happened, so the queued callers are answered at
  // once; after a partial one, a new full sign-out runs and answers them all at its end.
  auto answer_all = [waiters] {
    for (const auto& w : waiters)
      if (w) w();
  };
  // A full sign-out asked for during a partial one still wipes everything.
  if (full) answer_all();
  else sign_out_task(app, true, answer_all);
}

// A full sign-out tells the apps' pages they are signed out, while a partial one only forgets the
// visited pages; either error is logged and the steps go on.
void sign_out_last(fw::App& app, bool full, std::function<void()> done) {
  // Also a sign-out in an app: it ends the person's session in every app.
  if (auto err = full ? webviews::emit_signed_out(app) : webviews::forget_visited_pages(app))
    fw::log_warn(kTarget, "sign-out: " + *err);
  // The notices are emptied and the empty list is published.
  notifications::clear_notices(notifications::notifier_state(app));
  notifications::publish_notices(app);
  fw::clock().single_shot(kSignOutLastWaitMs, nullptr,
                          [&app, full, done = std::move(done)] { sign_out_finish(app, full, done); });
}

// Ends the SSO apps' sessions for both kinds of sign-out; a partial one goes straight on to the
// last step.
void sign_out_middle(fw::App& app, bool full, std::function<void()> done) {
  webviews::close_sso_app_webviews(app);
  webviews::reset_session_store(app);
  {
    std::lock_guard lock(SIGNED_IN_APPS.mutex);
    SIGNED_IN_APPS.keys.clear();
  }
  // 2 is AUTH_STATE's signed-out value.
  AUTH_STATE.exchange(2);
  emit_auth_state(app, false);
  if (!full) {
    sign_out_last(app, false, std::move(done));
    return;
  }
  // Also when the UI's view has gone with its window: the wipe is no view's.
  clear_profile(app);
  // The pop-ups too: an open one would go on reading the old storage and sending it out.
  webviews::close_app_popups(app);
  // Every app view closes, Alvik's too, so no page keeps the old storage open while it is removed.
  webviews::close_all_app_webviews(app);
  // Signed out once no page holds the old data any more and its folders are gone; a page that never lets go
  // does not hold the sign-out for ever.
  auto rest = std::make_shared<std::function<void()>>([&app, done = std::move(done)] { sign_out_last(app, true, done); });
  app.when_browsing_data_gone([rest] {
    if (auto go = std::exchange(*rest, nullptr)) go();
  });
  fw::clock().single_shot(kWipeLimitMs, nullptr, [rest] {
    if (auto go = std::exchange(*rest, nullptr)) {
      fw::log_warn(kTarget, "sign-out: a page still uses the old browsing data");
      go();
    }
  });
}

}  // namespace

std::optional<std::string> emit_auth_state(fw::App& app, bool signed_in) {
  // Returns the emit's error, if any, to the caller.
  return app.emit_to("shell", "qel://auth", signed_in ? "true" : "false");
}

// ---- sign-out ----

std::string sign_out_script(std::string_view api_origin) {
  // The script removes the page's stored token and replaces the location with /login. With a
  // token, it first posts a logout carrying the token as a bearer with keepalive, and a 1200 ms
  // timer goes on even if that request never settles. A missing token or any thrown error goes
  // straight to the login page.
  return std::string(
             "(function(){var go=function(){try{localStorage.removeItem('token')}catch(e){}location.replace('/login')};"
             "try{var t=localStorage.getItem('token');if(t){fetch('") +
         std::string(api_origin) +
         "/auth/logout',{method:'POST',credentials:'include',keepalive:true,headers:{Authorization:'Bearer '+t}})"
         ".catch(function(){}).then(go);setTimeout(go,1200);return}}catch(e){}go()})();";
}

void make_sign_out_certain(fw::App& app) {
  // Set before anything else, so sign_out_under_way is true even if the steps below fail; each
  // failure is only logged.
  g_sign_out_asked = true;
  // A full one running has its own name on disk; one more would be a name this run never moves to.
  if (g_running_full) return;
  if (auto err = webviews::reset_session_store(app)) fw::log_warn(kTarget, "sign-out: " + *err);
  if (auto err = webviews::commit_full_wipe(app)) fw::log_warn(kTarget, "sign-out: " + *err);
}

// True from make_sign_out_certain or from a running task, until sign_out_finish clears both flags.
bool sign_out_under_way() { return g_sign_out_asked || SIGN_OUT_RUNNING; }

// The UI's copy of the list still holds the last person's pages until the sign-out's end tells it: a page it
// records meanwhile would write them all back, and a quit before that end would leave them for the next start.
void keep_visited_pages_out_of_sign_outs(fw::App& app) {
  // Without stores there is nothing to guard.
  if (!app.stores()) return;
  app.stores()->set_page_write_check(
      [](const QString& store, const std::string& key, const nlohmann::json& value) -> std::optional<std::string> {
        // Only the recent list in settings.json is checked, and only while a sign-out is under
        // way; every other write passes with nullopt.
        if (store != QLatin1String("settings.json") || key != "recent" || !sign_out_under_way()) return std::nullopt;
        if (value.is_array() && value.empty()) return std::nullopt;  // forgetting is always welcome
        fw::log_info(kTarget, "sign-out: the pages visited are not kept while the session ends");
        // The returned text refuses the write.
        return std::string("the person's session is ending: the pages visited are not kept");
      });
}

void sign_out_task(fw::App& app, bool full) {
  // Posted to the main thread because the three-argument form and its waiter queue are main-thread
  // only.
  app.post_to_main_thread([&app, full] { sign_out_task(app, full, {}); });
}

void sign_out_task(fw::App& app, bool full, std::function<void()> done) {
  // When one is already running, a full request queues its callback, even an empty one, so a full
  // sign-out still follows; a partial request is answered at once and does nothing.
  if (SIGN_OUT_RUNNING.exchange(true)) {
    if (full) g_full_waiters.push_back(std::move(done));
    else if (done) done();
    return;
  }
  // A full sign-out runs the script at 0, the middle step at 1.5 s, waits up to 30 s for the wipe,
  // runs the last step, then finishes 0.7 s later; a partial one skips the wipe wait.
  g_running_full = full;
  webviews::emit_to_shell_text(app, "qel://signout", "start");
  // The script goes to Alvik's view only if that view exists and its current page is on Alvik's
  // origin.
  const auto& alvik = registry::identity_provider_app(webviews::shell_state(app).apps);
  // The script sends the page's token as a bearer: only Alvik's own page may get it.
  if (fw::WebView* v = app.get_webview(webviews::app_label(alvik.key)))
    if (registry::origin_matches(alvik.origin, v->document_url())) v->eval_script(QString::fromStdString(sign_out_script(manifest::kApiOrigin)));
  fw::clock().single_shot(kSignOutFirstWaitMs, nullptr,
                          [&app, full, done = std::move(done)] { sign_out_middle(app, full, done); });
}

// ---- session sync ----

void restart_auth_sync() { g_sync_afresh = true; }

void start_auth_sync(fw::App& app) {
  // After 1.5 s the first Alvik start is posted to the main thread and the tick chain begins with
  // empty state; its first pass runs 400 ms later.
  fw::clock().single_shot(kStartupWaitMs, nullptr, [&app] {
    app.post_to_main_thread([&app] { start_alvik_background(app); });
    schedule_tick(app, std::make_shared<TickState>());
  });
}

void auth_tick(fw::App& app, TickState& st) {
  // The ports are built for each pass, so each pass reads the current views and shell state.
  AppTickPorts io(app);
  auth_tick(io, webviews::shell_state(app).apps, st, fw::clock().monotonic_ms());
}

void auth_tick(TickPorts& io, const std::vector<registry::RegistryApp>& rows, TickState& st, std::int64_t now) {
  std::map<std::string, std::pair<UrlClass, QUrl>> settled;
  for (const auto& row : rows) {
    const std::string& key = row.key;
    // A row without a view loses its timers, so a view opened later starts them afresh.
    if (!io.view_exists(key)) {
      st.class_since.erase(key);
      st.hidden_since.erase(key);
      continue;
    }
    std::optional<QUrl> url = io.view_url(key);
    // A view whose page cannot be read keeps its timers and is skipped for this pass.
    if (!url) continue;
    const UrlClass c = webviews::classify_app_url(row, *url);
    {
      std::lock_guard lock(SIGNED_IN_APPS.mutex);
      // Neutral and elsewhere pages leave the signed-in set as it was.
      if (c == UrlClass::SignedIn) SIGNED_IN_APPS.keys.insert(key);
      else if (c == UrlClass::SignedOut) SIGNED_IN_APPS.keys.erase(key);
    }
    // s is the instant the current class began: it is kept while the class repeats and reset to
    // now when the class changes. A page first seen signed out at 10,000 ms settles at 13,000 ms,
    // once 3000 ms have passed.
    std::int64_t s = now;
    auto held = st.class_since.find(key);
    if (held != st.class_since.end() && held->second.first == c) s = held->second.second;
    else st.class_since[key] = {c, now};
    if (row.sso && !io.is_loaded(key)) reveal_check(io, row, c, s, *url, st, now);
    // Only settled classes drive Alvik's state changes and resync.
    if (since(now, s) >= kSettleMs) settled[key] = {c, *url};
  }

  // urls stays index-aligned with rows, which match_focus_route relies on.
  std::vector<std::optional<QUrl>> urls;
  for (const auto& row : rows) urls.push_back(io.view_url(row.key));
  std::optional<std::string> focus = match_focus_route(rows, urls);
  // The UI hears only when the stored focus has changed.
  if (io.store_focus_session(focus)) io.emit_focus_session(focus);

  const auto& alvik = registry::identity_provider_app(rows);
  auto found = settled.find(alvik.key);
  // Nothing changes for Alvik until its class has settled.
  if (found != settled.end()) {
    const auto& [a, u] = found->second;
    const std::string p = webviews::url_log_form(u);
    const AlvikState old = st.last_alvik_state;
    if (a == UrlClass::SignedIn) {
      st.last_alvik_state = AlvikState::SignedIn;
      AUTH_STATE.exchange(1);
      // The transition runs only on a change into signed in, including the first settle after
      // start, when old is Unknown.
      if (old != AlvikState::SignedIn) signin_transition(io, rows, st, now, p);
    } else if (a == UrlClass::SignedOut) {
      st.last_alvik_state = AlvikState::SignedOut;
      AUTH_STATE.exchange(2);
      // Only a change from signed in to signed out closes the apps; the pass ends here, so no
      // resync runs against apps just closed.
      if (old == AlvikState::SignedIn) {
        signout_transition(io, alvik.key, st, p);
        return;
      }
    } else {
      // A settled neutral or elsewhere page keeps AUTH_STATE at the last known state, or 0 while
      // none is known.
      AUTH_STATE.exchange(old == AlvikState::SignedIn ? 1 : old == AlvikState::SignedOut ? 2 : 0);
    }
  }
  // Uses the last known Alvik state, so resync also runs on passes where Alvik's class has not
  // settled.
  if (st.last_alvik_state == AlvikState::SignedIn) resync(io, rows, alvik, settled, st, now);
}

// ---- background opening ----

std::optional<std::string> ensure_app_webview(fw::App& app, const std::string& key) {
  // An existing view is left as it is and counts as success.
  if (app.get_webview(webviews::app_label(key))) return std::nullopt;
  const auto& rows = webviews::shell_state(app).apps;
  const registry::RegistryApp* row = registry::app_by_key(rows, key);
  if (!row) return std::string("webview not found");
  webviews::spawn_app_webview(app, *row, webviews::initial_app_url(app, *row));
  return std::nullopt;
}

void open_apps_task(fw::App& app, std::vector<std::string> keys) {
  // The keys are shared so that each delayed step reads the same list.
  open_next_app(app, std::make_shared<std::vector<std::string>>(std::move(keys)), 0);
}

// ---- focus session ----

bool route_matches(std::string_view pattern, std::string_view path) {
  auto want = segments(pattern);
  auto got = segments(path);
  // Patterns and paths must have the same number of segments: "/quiz/:id" matches "/quiz/42/" but
  // not "/quiz/42/edit".
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == ":id") {
      if (!id_segment(got[i])) return false;
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> match_focus_route(const std::vector<registry::RegistryApp>& rows,
                                             const std::vector<std::optional<QUrl>>& urls) {
  // Stops at the shorter of the two lists; the first matching row wins.
  for (std::size_t i = 0; i < rows.size() && i < urls.size(); ++i) {
    const auto& row = rows[i];
    if (!urls[i] || !registry::origin_matches(row.origin, *urls[i])) continue;
    // The encoded path: escapes are compared as they are written.
    std::string path = urls[i]->path(QUrl::FullyEncoded).toStdString();
    // A path starting with the row's base loses that prefix before matching: with base "/app", the
    // path "/app/quiz/7" is tested as "/quiz/7".
    if (!row.base.empty() && path.rfind(row.base, 0) == 0) path.erase(0, row.base.size());
    for (const auto& pattern : row.route_patterns)
      if (route_matches(pattern, path)) return row.key;
  }
  return std::nullopt;
}

}  // namespace qel::auth

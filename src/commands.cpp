#include "src/commands.h"

#include <QSysInfo>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/clock.h"
#include "framework/menu.h"
#include "framework/page_events.h"
#include "framework/webview.h"
#include "manifest/context.h"
#include "src/auth.h"
#include "src/browser_signin.h"
#include "src/command_args.h"
#include "src/menus.h"
#include "src/overlay.h"
#include "src/theme.h"
#include "src/notifications.h"
#include "src/os_notify.h"
#include "src/updates.h"
#include "src/webviews.h"

namespace qel::commands {

namespace {

// A body answers with its reply as JSON text. The call tells who is calling
// (label and current page) for the commands that look at it.
using Body = std::string (*)(fw::App&, const CallArgs&, const fw::InvokeCall&);

const std::string kNull = "null";

std::string reply_text(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct Command {
  std::string_view name;
  Body body;
  bool async;
};

std::string cmd_shell_info(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  // The rest is fixed for the life of the process: build it once. A tray host
  // can come and go, and the UI tells the person how to reach the program.
  static const std::string fixed = [&app] {
    std::string text = reply_text(shell_info(app));
    text.pop_back();  // the closing brace: the tray field goes last
    return text;
  }();
  return fixed + (fw::tray_available_recently() ? R"(,"tray":true})" : R"(,"tray":false})");
}

std::string cmd_set_insets(fw::App& app, const CallArgs& a, const fw::InvokeCall&) {
  double left = arg_number(a, "left");
  double top = arg_number(a, "top");
  double right = arg_number(a, "right");
  double bottom = arg_number(a, "bottom");
  webviews::set_shell_insets(app, left, top, right, bottom);
  return kNull;
}

std::string cmd_set_covered(fw::App& app, const CallArgs& a, const fw::InvokeCall&) {
  webviews::set_covered(app, arg_flag(a, "covered"));
  return kNull;
}

// Menus, overlay and the active app's actions.
void fail_with(const std::optional<std::string>& error) {
  if (error) throw std::runtime_error(*error);
}

std::string null_or_error(const std::optional<std::string>& err) {
  fail_with(err);
  return kNull;
}

constexpr int kTestBannerWaitMs = 30'000;

// Starts a step on the main thread and waits here, off it, for how it went. The
// wait is bounded, and a quit ends it, since an ended main loop never answers
// and a quit must not wait on this thread: both give `no_answer`.
using Outcome = std::optional<std::string>;
Outcome wait_on_main(fw::App& app, std::function<void(std::function<void(Outcome)>)> start, int timeout_ms,
                     Outcome no_answer) {
  auto result = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = result->get_future();
  app.post_to_main_thread([start = std::move(start), result] {
    start([result](Outcome error) { result->set_value(std::move(error)); });
  });
  for (int waited = 0; waited < timeout_ms && !app.shutting_down(); waited += 100)
    if (outcome.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) return outcome.get();
  return no_answer;
}

// The opener answers only once it has run for a while or ended; no answer by
// then counts as opened.
std::string wait_for_open(fw::App& app, std::function<void(fw::OpenDone)> start) {
  return null_or_error(wait_on_main(app, std::move(start), fw::kOpenerWatchMs + 2'000, std::nullopt));
}

std::string cmd_reload_active(fw::App& app, const CallArgs&, const fw::InvokeCall&) { return null_or_error(menus::reload_active_app(app)); }

std::string cmd_open_active_in_browser(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  return wait_for_open(app, [&app](fw::OpenDone done) { menus::open_active_page_in_browser(app, std::move(done)); });
}

std::string cmd_show_downloads(fw::App& app, const CallArgs& a, const fw::InvokeCall&) {
  std::optional<std::string> path = arg_opt_text(a, "path");
  return wait_for_open(app, [&app, path](fw::OpenDone done) { menus::open_downloads(app, path, std::move(done)); });
}

std::string cmd_overlay_show(fw::App& app, const CallArgs& a, const fw::InvokeCall&) {
  overlay::show_overlay(app, arg_text(a, "view"));
  return kNull;
}

std::string cmd_overlay_hide(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  overlay::hide_overlay(app);
  return kNull;
}

std::string cmd_overlay_action(fw::App& app, const CallArgs& a, const fw::InvokeCall&) {
  std::string action = arg_text(a, "action");
  overlay::hide_overlay(app);
  menus::emit_menu(app, action);
  return kNull;
}

constexpr const char* kOldDataInUse =
    "failed to clear browsing data: a page still uses the old data (it goes when that page closes, or at the next start)";

// Waits here, off the main thread, until nothing of the data clear_browsing_data
// replaced is in use or on disk. A quit ends the wait, since the ended main loop
// never answers (the next start removes what is left); a page that never lets
// go ends it with false.
bool wait_browsing_data_gone(fw::App& app) {
  struct Outcome {
    std::promise<bool> promise;
    std::atomic<bool> given{false};
    void give(bool gone) {
      if (!given.exchange(true)) promise.set_value(gone);
    }
  };
  auto outcome = std::make_shared<Outcome>();
  std::future<bool> done = outcome->promise.get_future();
  app.when_browsing_data_gone([outcome] { outcome->give(true); });
  fw::clock().single_shot(30'000, nullptr, [outcome] { outcome->give(false); });
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (app.shutting_down()) return true;
  return done.get();
}

// Wipes what the apps stored and closes them, without asking Alvik to sign out.
// First the wipe is made certain, off the main thread: the sign-ins forgotten,
// then the fresh profile's name on disk. Up to there a failure leaves all as it
// was (a kill between the two only has the apps sign in again); from there on
// the next start finds nothing old whatever ends this run, so every step runs.
// Answers once no page holds the old data any more and its folders are gone.
std::string cmd_reset_profile(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  std::vector<std::pair<std::string, nlohmann::json>> taken;
  if (auto err = webviews::reset_session_store(app, &taken)) {
    webviews::restore_session_store(app, taken);
    throw std::runtime_error(*err);
  }
  if (auto err = webviews::commit_full_wipe(app)) {
    webviews::restore_session_store(app, taken);
    throw std::runtime_error(*err);
  }
  // The wipe is no view's: it runs also when the UI's view has gone with its window.
  (void)app.clear_browsing_data();  // moves to the name already on disk
  // The pop-ups too: an open one would go on reading the old storage and sending it out.
  webviews::close_app_popups(app);
  webviews::close_all_app_webviews(app);
  // Again: a sign-in that ended meanwhile wrote its time.
  std::optional<std::string> session_err = webviews::reset_session_store(app);
  notifications::clear_notices(notifications::notifier_state(app));
  notifications::publish_notices(app);
  const bool gone = wait_browsing_data_gone(app);
  // The apps are closed and forgotten either way: the UI must know.
  std::optional<std::string> recent_err = webviews::emit_signed_out(app);
  if (!gone) throw std::runtime_error(kOldDataInUse);
  if (session_err) throw std::runtime_error(*session_err);
  if (recent_err) throw std::runtime_error(*recent_err);
  return kNull;
}

// Runs off the UI thread and waits there: the menu's own loop then runs in a
// fresh turn of the UI thread, not inside the page's call.
std::string cmd_popup_menu(fw::App& app, const CallArgs& a, const fw::InvokeCall&) {
  std::string kind = arg_text(a, "kind");
  std::optional<std::string> key = arg_opt_text(a, "key");
  double x = arg_number(a, "x"), y = arg_number(a, "y");
  std::optional<std::string> err;
  app.run_on_main_thread([&] { err = menus::build_popup_menu(app, kind, key, x, y); });
  return null_or_error(err);
}

std::string cmd_signin_cancel(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  browser_signin::signin_cancel(app);
  return kNull;
}

std::string cmd_signin_reopen(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  return wait_for_open(app, [](fw::OpenDone done) { browser_signin::signin_reopen(std::move(done)); });
}

// Answers only once the sign-out has really ended.
std::string cmd_sign_out(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  // Here, not in the task: a quit before the main thread gets to the task still leaves the next start nothing old.
  auth::make_sign_out_certain(app);
  app.post_to_main_thread([&app, ended] { auth::sign_out_task(app, true, [ended] { ended->set_value(); }); });
  // A quit meanwhile ends the main loop, and with it the steps still to come.
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (app.shutting_down()) break;
  return kNull;
}

// A body's failure is its answer text.
std::string cmd_set_window_theme(fw::App& app, const CallArgs& a, const fw::InvokeCall&) {
  std::string theme = arg_text(a, "theme");
  bool user = arg_opt_flag(a, "user").value_or(false);
  fail_with(theme::set_window_theme(app, theme, user));
  return kNull;
}

std::string cmd_web_theme(fw::App& app, const CallArgs& a, const fw::InvokeCall& call) {
  std::string theme = arg_text(a, "theme");
  fail_with(theme::web_theme(app, call.webview_label, theme));
  return kNull;
}

std::string cmd_notices_summary(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  return notifications::notice_summary_json(notifications::notice_summary(notifications::notifier_state(app)));
}

std::string cmd_notices_list(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  return notifications::notices_json(notifications::list_notices(notifications::notifier_state(app)));
}

std::string cmd_notices_read_all(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  notifications::mark_all_read(notifications::notifier_state(app));
  notifications::publish_notices(app);
  return kNull;
}

std::string cmd_notices_clear(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  notifications::clear_notices(notifications::notifier_state(app));
  notifications::publish_notices(app);
  return kNull;
}

std::string cmd_focus_session(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  auto key = notifications::current_focus_session(notifications::notifier_state(app));
  return key ? reply_text(*key) : kNull;
}

std::string cmd_os_permission(fw::App&, const CallArgs&, const fw::InvokeCall&) {
  return reply_text(os_notify::permission_name(os_notify::notification_permission()));
}

// Asked as the settings page opens: without a service the page says so before any test banner fails.
std::string cmd_os_notification_service(fw::App&, const CallArgs&, const fw::InvokeCall&) {
  const auto problem = os_notify::notification_service_problem();
  return problem ? reply_text(*problem) : kNull;
}

std::string cmd_os_open_settings(fw::App&, const CallArgs&, const fw::InvokeCall&) {
  if (auto err = os_notify::open_notification_settings()) throw std::runtime_error(*err);
  return kNull;
}

// Answers once the desktop has taken the banner or refused it: the person asked to see that banners work.
// The bus gives up on a silent server well within the wait.
std::string cmd_os_test_banner(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  return null_or_error(wait_on_main(
      app,
      [&app](std::function<void(Outcome)> done) { os_notify::show_banner(app, os_notify::test_banner(), std::move(done)); },
      kTestBannerWaitMs, "the notification service did not answer"));
}

std::string cmd_update_check(fw::App& app, const CallArgs&, const fw::InvokeCall&) { return updates::update_check(app); }

std::string cmd_update_install(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  return updates::update_install(app);
}

std::string cmd_open_app(fw::App& app, const CallArgs& a, const fw::InvokeCall&) {
  std::string key = arg_text(a, "key");
  fail_with(webviews::activate_app(app, key, std::nullopt));
  return kNull;
}

std::string cmd_navigate_app(fw::App& app, const CallArgs& a, const fw::InvokeCall&) {
  std::string key = arg_text(a, "key");
  std::string path = arg_text(a, "path");
  auto url = navigate_target(webviews::shell_state(app).apps, key, path);
  if (!url) throw std::runtime_error("webview not found");
  const registry::RegistryApp& row = *registry::app_by_key(webviews::shell_state(app).apps, key);
  // An app that signs in through Alvik opens at its first page; the path waits for a later call.
  bool exists = app.get_webview(webviews::app_label(key)) != nullptr;
  fail_with(webviews::activate_app(app, key, exists || !row.sso ? url : std::nullopt));
  return kNull;
}

std::string run_in_active(fw::App& app, const QString& script) {
  if (fw::WebView* view = webviews::active_app_webview(app)) view->eval_script(script);
  return kNull;
}

std::string cmd_go_back(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  return run_in_active(app, QStringLiteral("history.back()"));
}

std::string cmd_go_forward(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  return run_in_active(app, QStringLiteral("history.forward()"));
}

std::string cmd_print_active(fw::App& app, const CallArgs&, const fw::InvokeCall&) {
  if (fw::WebView* view = webviews::active_app_webview(app)) fw::print_with_dialog(*view);
  return kNull;
}

const char* kNotAnApp = "not an QEL app";

std::string cmd_web_print(fw::App& app, const CallArgs&, const fw::InvokeCall& call) {
  if (!webviews::app_of_webview(app, call.webview_label, call.url)) throw std::runtime_error(kNotAnApp);
  if (fw::WebView* view = app.get_webview(call.webview_label)) fw::print_with_dialog(*view);
  return kNull;
}

std::string cmd_web_fullscreen(fw::App& app, const CallArgs& a, const fw::InvokeCall& call) {
  bool on = arg_flag(a, "on");
  if (auto key = webviews::app_key_of_label(call.webview_label)) webviews::set_app_fullscreen(app, *key, on);
  return kNull;
}

std::string cmd_notices_open(fw::App& app, const CallArgs& a, const fw::InvokeCall&) {
  notifications::open_notice(app, arg_u64(a, "id"));
  return kNull;
}

std::string cmd_web_notify(fw::App& app, const CallArgs& a, const fw::InvokeCall& call) {
  std::string id = arg_text(a, "id");
  std::string title = arg_text(a, "title");
  auto body = arg_opt_text(a, "body");
  auto tag = arg_opt_text(a, "tag");
  auto silent = arg_opt_flag(a, "silent");
  fail_with(notifications::web_notify(app, webviews::app_of_webview(app, call.webview_label, call.url), id, title,
                                      body, tag, silent));
  return kNull;
}

std::string cmd_web_badge(fw::App& app, const CallArgs& a, const fw::InvokeCall& call) {
  std::int64_t count = arg_i64(a, "count");
  fail_with(notifications::web_badge(app, webviews::app_of_webview(app, call.webview_label, call.url), count));
  return kNull;
}

// Commands whose bodies are built; the others stay unknown until they are.
constexpr Command kCommands[] = {
    {"focus_session", cmd_focus_session, false},
    {"notices_clear", cmd_notices_clear, false},
    {"notices_list", cmd_notices_list, false},
    {"notices_open", cmd_notices_open, false},
    {"notices_read_all", cmd_notices_read_all, false},
    {"notices_summary", cmd_notices_summary, false},
    {"os_notification_service", cmd_os_notification_service, true},
    {"os_open_settings", cmd_os_open_settings, false},
    {"os_permission", cmd_os_permission, true},
    {"os_permission_request", cmd_os_permission, true},
    {"os_test_banner", cmd_os_test_banner, true},
    {"go_back", cmd_go_back, false},
    {"go_forward", cmd_go_forward, false},
    {"navigate_app", cmd_navigate_app, false},
    {"open_app", cmd_open_app, false},
    {"print_active", cmd_print_active, false},
    {"set_covered", cmd_set_covered, false},
    {"overlay_action", cmd_overlay_action, false},
    {"overlay_hide", cmd_overlay_hide, false},
    {"overlay_show", cmd_overlay_show, false},
    {"open_active_in_browser", cmd_open_active_in_browser, true},
    {"popup_menu", cmd_popup_menu, true},
    {"reload_active", cmd_reload_active, false},
    {"reset_profile", cmd_reset_profile, true},
    {"show_downloads", cmd_show_downloads, true},
    {"set_insets", cmd_set_insets, false},
    {"set_window_theme", cmd_set_window_theme, false},
    {"shell_info", cmd_shell_info, false},
    {"sign_out", cmd_sign_out, true},
    {"signin_cancel", cmd_signin_cancel, false},
    {"signin_reopen", cmd_signin_reopen, true},
    {"update_check", cmd_update_check, true},
    {"update_install", cmd_update_install, true},
    {"web_badge", cmd_web_badge, false},
    {"web_fullscreen", cmd_web_fullscreen, true},
    {"web_notify", cmd_web_notify, false},
    {"web_print", cmd_web_print, false},
    {"web_theme", cmd_web_theme, false},
};

const Command* find_command(std::string_view name) {
  // Exact, case-sensitive: length first, then the bytes.
  for (const auto& c : kCommands)
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

// Command errors are plain texts; anything else thrown by a body is one too.
void run_body(fw::App& app, const Command& c, fw::InvokeCall& call) {
  CallArgs args{call.args.get(), call.bytes_payload, c.name};
  try {
    call.responder->resolve(c.body(app, args, call));
  } catch (const std::exception& e) {
    call.responder->reject(e.what());
  }
}

}  // namespace

std::optional<QUrl> navigate_target(const std::vector<registry::RegistryApp>& rows, const std::string& key,
                                    const std::string& path) {
  const registry::RegistryApp* row = registry::app_by_key(rows, key);
  if (!row || path.empty() || path[0] != '/' || path.rfind("//", 0) == 0) return std::nullopt;
  QUrl url(QString::fromStdString(row->origin + row->base + path), QUrl::TolerantMode);
  // Whatever the path holds, the page stays on the app's own origin.
  if (!url.isValid() || !registry::origin_matches(row->origin, url)) return std::nullopt;
  return url;
}

nlohmann::ordered_json shell_info(fw::App& app) {
  const char* engine = qWebEngineChromiumVersion();
  return shell_info_json(webviews::shell_state(app).apps, QSysInfo::kernelType().toStdString(), engine ? engine : "",
                         !manifest::trimmed_update_key().empty());
}

nlohmann::ordered_json shell_info_json(const std::vector<registry::RegistryApp>& rows, const std::string& os,
                                       const std::string& webview_version, bool updater) {
  nlohmann::ordered_json apps = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json a;
    a["key"] = row.key;
    a["name"] = row.name;
    a["description"] = row.description;
    a["origin"] = row.origin;
    a["base"] = row.base;
    a["startPath"] = row.startPath;
    a["color"] = row.color;
    if (row.sso) a["sso"] = {{"clientId", row.sso->clientId}, {"callbackPath", row.sso->callbackPath}};
    else a["sso"] = nullptr;
    a["destinations"] = nlohmann::ordered_json::array();
    for (const auto& d : row.destinations)
      a["destinations"].push_back({{"label", d.label}, {"path", d.path}, {"keywords", d.keywords}});
    apps.push_back(std::move(a));
  }
  nlohmann::ordered_json info;
  info["version"] = std::string(manifest::kVersion);
  info["env"] = "production";
  info["os"] = os;
  info["webview"] = webview_version;
  info["apps"] = std::move(apps);
  info["updater"] = updater;
  return info;
}

bool dispatch_command(fw::App& app, fw::InvokeCall& call) {
  const Command* c = find_command(call.command);
  if (!c) return false;
  if (c->async) {
    app.spawn([&app, c, call = std::move(call)]() mutable { run_body(app, *c, call); });
  } else {
    run_body(app, *c, call);
  }
  return true;
}

}  // namespace qel::commands

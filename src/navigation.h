#pragma once
// Where a hosted page may go: the sign-in meaning of a URL inside its app,
// the decision for a URL a page wants to open, the form in which page URLs
// are logged, and the hand-offs to the system browser. Pure tests, callable
// from any thread; only the hand-off and new-window records keep state.

#include <QUrl>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/app.h"
#include "src/registry.h"

namespace qel::webviews {

// The maker's domain: https pages on it or a subdomain stay inside the program.
inline constexpr char kMakerDomain[] = "velkaro.com";
// The host of Google Identity Services' sign-in pages (under "/gsi/").
inline constexpr char kGoogleSigninHost[] = "accounts.google.com";

// The sign-in meaning of a page within one app.
enum class UrlClass { SignedIn = 0, SignedOut = 1, Neutral = 2, Elsewhere = 3 };
const char* url_class_name(UrlClass c);

struct TargetAction {
  enum class Kind { Allow, OpenInBrowser, BrowserSignIn, Deny, OpenInApp };
  Kind kind = Kind::Deny;
  QUrl url;         // OpenInBrowser, OpenInApp
  std::string app;  // OpenInApp: the app that shows it
  bool operator==(const TargetAction&) const = default;
};

UrlClass classify_app_url(const registry::RegistryApp& app, const QUrl& url);
// Whether the URL is on `origin` and its whole path contains "callback".
bool path_has_callback(std::string_view origin, const QUrl& url);
// Origin followed by path, cut to kMaxLoggedUrl bytes: the only form in which a page's URL is logged.
inline constexpr std::size_t kMaxLoggedUrl = 256;
std::string url_log_form(const QUrl& url);
bool is_own_url(const std::vector<registry::RegistryApp>& apps, const QUrl& url);
bool is_internal_url(const std::vector<registry::RegistryApp>& apps, const QUrl& url);
// A web page of no app: the places an app view never keeps.
bool is_outside_page(const std::vector<registry::RegistryApp>& apps, const QUrl& url);
bool is_google_signin_page(const QUrl& url);
// The identity provider's own page that asks for the system-browser sign-in.
bool is_idp_google_signin(const std::vector<registry::RegistryApp>& apps, const QUrl& url);
// Schemes handed to the operating system's handler.
bool is_external_scheme(std::string_view scheme);
TargetAction classify_target(const std::vector<registry::RegistryApp>& apps, std::string_view calling_key, const QUrl& url);

// Whether any "&"-separated pair of the raw query has a form-decoded name
// equal to `name` (value ignored, empty included).
bool query_has_name(const QUrl& url, std::string_view name);

// The first URL of an app's new web view from its last single sign-on:
// `stamp` is the stored "sso.<key>" value (none when absent or the store
// cannot be read), `now_s` the clock in whole seconds since 1970 (none when
// it reads before 1970).
inline constexpr std::int64_t kSsoFreshSeconds = 72'000;
QUrl initial_url_from(const registry::RegistryApp& row, const std::vector<registry::RegistryApp>& rows,
                      const std::optional<nlohmann::json>& stamp, std::optional<std::int64_t> now_s);

// The browser-like user agent for an engine version ("102.0.5005.177") on a
// platform token ("X11; Linux x86_64").
std::string user_agent_text(const std::string& platform_token, const std::string& engine_version);
// The running system's platform token.
std::string platform_token();

// The main window's title for app `key` showing a page titled `title`.
std::string window_title_text(const std::vector<registry::RegistryApp>& rows, const std::string& key,
                              const std::optional<std::string>& title);

// {key, url?, title?} in that order, absent fields left out.
std::string app_event_json(const std::string& key, const std::optional<std::string>& url,
                           const std::optional<std::string>& title);

// The last URL handed to the system browser: the same URL again within 3 s
// is not opened again, and the repeat does not extend the quiet period.
class HandOffRecord {
 public:
  static constexpr std::int64_t kQuietMs = 3000;
  // Whether `url_text` may be opened at monotonic time `now_ms`; records it when so. `also`, when
  // given, is asked only for a URL that is no repeat, and false leaves the record as it was.
  bool admit(const std::string& url_text, std::int64_t now_ms, const std::function<bool()>& also = {});

 private:
  std::mutex mutex_;
  std::optional<std::pair<std::string, std::int64_t>> last_;
};

// Bounds what one app's pages may open through new-window requests, so a
// page that calls window.open in a loop cannot flood the desktop with
// windows or browser tabs.
class NewWindowBudget {
 public:
  static constexpr std::size_t kMaxWindows = 5;
  static constexpr std::int64_t kPeriodMs = 10'000;
  // Whether app `key` may open one more window at monotonic time `now_ms`; counts it when so.
  bool admit(const std::string& key, std::int64_t now_ms);

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<std::int64_t>> opened_;
};

// What one app's pages may hand to the system (the browser, a scheme's handler, the browser sign-in)
// without the person asking: by any route, the view's own steps and its pop-ups' and new windows'
// together, one hand-over a minute. A page that keeps trying is told of once a minute of trying.
class HandOverGate {
 public:
  static constexpr std::int64_t kPageEveryMs = 60'000;
  // Whether app `key`'s page may hand one over by itself at monotonic time `now_ms`; counts it when so.
  bool page_may(const std::string& key, std::int64_t now_ms);
  // Whether a hand-over of app `key` stopped at `now_ms` is to be logged; counts it when so.
  bool log_stop(const std::string& key, std::int64_t now_ms);
  // The person sent the app's view to a new page: what it does by itself next is its own first time.
  void forget(const std::string& key);

 private:
  struct Record {
    std::optional<std::int64_t> handed;  // the page's last hand-over
    std::optional<std::int64_t> logged;  // the last stop logged
  };
  std::mutex mutex_;
  std::map<std::string, Record> records_;
};

// Hands a URL to the system browser or the scheme's handler, once per 3 s
// for the same URL. `also`, when given, is asked only for a URL that would
// be handed over, and false holds it back. Whether the opener was called;
// its failures are dropped.
bool open_in_system_browser(fw::App& app, const std::string& url_text, const std::function<bool()>& also = {});

}  // namespace qel::webviews

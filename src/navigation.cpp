#include "src/navigation.h"

#include <QByteArray>
#include <QSysInfo>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "framework/clock.h"
#include "framework/log.h"
#include "framework/opener.h"

namespace qel::webviews {

namespace {

using registry::RegistryApp;

bool is_web(const QString& scheme) { return scheme == QLatin1String("http") || scheme == QLatin1String("https"); }

int default_port(const QString& scheme) {
  if (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) return 80;
  if (scheme == QLatin1String("https") || scheme == QLatin1String("wss")) return 443;
  if (scheme == QLatin1String("ftp")) return 21;
  return -1;
}

// Schemes whose URLs have a tuple origin; every other scheme's is opaque.
bool has_tuple_origin(const QString& scheme) { return default_port(scheme) != -1; }

// blob: and filesystem: URLs carry the address of the origin that made them.
bool wraps_an_origin(const QString& scheme) {
  return scheme == QLatin1String("blob") || scheme == QLatin1String("filesystem");
}

// The web address inside a blob: or filesystem: URL; empty when there is none (an opaque origin).
QUrl inner_url(const QUrl& url) {
  QUrl inner(url.path(QUrl::FullyEncoded), QUrl::StrictMode);
  if (!inner.isValid() || !is_web(inner.scheme()) || inner.host().isEmpty()) return {};
  return inner;
}

std::string origin_text(const QUrl& url) {
  const QString scheme = url.scheme();
  if (wraps_an_origin(scheme)) {
    const QUrl inner = inner_url(url);
    return inner.isEmpty() ? "null" : origin_text(inner);
  }
  const QString host = url.host(QUrl::FullyEncoded);
  if (!has_tuple_origin(scheme) || host.isEmpty()) return "null";
  QString text = scheme + QLatin1String("://");
  text += host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
  if (url.port() != -1 && url.port() != default_port(scheme)) text += QLatin1Char(':') + QString::number(url.port());
  return text.toStdString();
}

std::string url_path(const QUrl& url) {
  QString path = url.path(QUrl::FullyEncoded);
  if (path.isEmpty() && !url.host().isEmpty() && has_tuple_origin(url.scheme())) path = QStringLiteral("/");
  return path.toStdString();
}

// Percent escapes decoded and "+" read as a space.
std::string form_decode(QByteArray piece) {
  piece.replace('+', ' ');
  return QByteArray::fromPercentEncoding(piece).toStdString();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

const char* url_class_name(UrlClass c) {
  switch (c) {
    case UrlClass::SignedIn: return "SignedIn";
    case UrlClass::SignedOut: return "SignedOut";
    case UrlClass::Neutral: return "Neutral";
    case UrlClass::Elsewhere: return "Elsewhere";
  }
  return "Elsewhere";
}

bool query_has_name(const QUrl& url, std::string_view name) {
  if (!url.hasQuery()) return false;
  const QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
  for (const QByteArray& piece : query.split('&')) {
    if (piece.isEmpty()) continue;
    const qsizetype eq = piece.indexOf('=');
    if (form_decode(eq < 0 ? piece : piece.left(eq)) == name) return true;
  }
  return false;
}

UrlClass classify_app_url(const RegistryApp& app, const QUrl& url) {
  if (!registry::origin_matches(app.origin, url)) return UrlClass::Elsewhere;
  std::string cut = url.path(QUrl::FullyEncoded).toStdString();
  if (starts_with(cut, app.base)) cut.erase(0, app.base.size());
  const std::string path = cut.empty() ? "/" : cut;
  // The identity provider's sign-in page reached for another app carries
  // client_id: that is not Alvik being signed out.
  if (!app.sso && query_has_name(url, "client_id")) return UrlClass::Neutral;
  if (std::find(app.login_paths.begin(), app.login_paths.end(), path) != app.login_paths.end()) return UrlClass::SignedOut;
  for (const auto& prefix : app.neutral_paths)
    if (starts_with(path, prefix)) return UrlClass::Neutral;
  if (cut == "/sso/callback") return UrlClass::Neutral;
  return UrlClass::SignedIn;
}

bool path_has_callback(std::string_view origin, const QUrl& url) {
  if (!registry::origin_matches(origin, url)) return false;
  return url.path(QUrl::FullyEncoded).contains(QLatin1String("callback"));
}

// A page chooses its path: its log line stays short whatever it picks. An address with no origin of its
// own (mailto:, tel:, about:) keeps its scheme in place of the "null" origin; one that wraps another
// (blob:) keeps its scheme before the wrapped one's form.
std::string url_log_form(const QUrl& url) {
  const QString scheme = url.scheme();
  std::string text;
  if (wraps_an_origin(scheme)) {
    const QUrl inner = inner_url(url);
    text = scheme.toStdString() + ":" + (inner.isEmpty() ? "null" : origin_text(inner) + url_path(inner));
  } else if (origin_text(url) == "null") {
    text = scheme.toStdString() + ":" + url_path(url);
  } else {
    text = origin_text(url) + url_path(url);
  }
  return fw::log_cut(text, kMaxLoggedUrl);
}

bool is_own_url(const std::vector<RegistryApp>& apps, const QUrl& url) {
  for (const auto& row : apps)
    if (registry::origin_matches(row.origin, url)) return true;
  if (url.scheme() != QLatin1String("https")) return false;
  const std::string host = url.host(QUrl::FullyEncoded).toStdString();
  if (host.empty()) return false;
  const std::string domain = kMakerDomain;
  return host == domain || (host.size() > domain.size() + 1 && host.ends_with("." + domain));
}

bool is_internal_url(const std::vector<RegistryApp>& apps, const QUrl& url) {
  const QString scheme = url.scheme();
  if (scheme == QLatin1String("about")) return true;
  if (is_web(scheme)) return is_own_url(apps, url);
  // A blob is as much the program's as the origin that made it: a foreign frame's is foreign.
  if (wraps_an_origin(scheme)) {
    const QUrl inner = inner_url(url);
    return !inner.isEmpty() && is_own_url(apps, inner);
  }
  return false;
}

bool is_outside_page(const std::vector<RegistryApp>& apps, const QUrl& url) {
  return is_web(url.scheme()) && !is_internal_url(apps, url);
}

bool is_google_signin_page(const QUrl& url) {
  return is_web(url.scheme()) && url.host(QUrl::FullyEncoded) == QLatin1String(kGoogleSigninHost) &&
         url.path(QUrl::FullyEncoded).startsWith(QLatin1String("/gsi/"));
}

bool is_idp_google_signin(const std::vector<RegistryApp>& apps, const QUrl& url) {
  const RegistryApp& idp = registry::identity_provider_app(apps);
  if (!registry::origin_matches(idp.origin, url)) return false;
  if (url.path(QUrl::FullyEncoded) != QLatin1String("/desktop/signin")) return false;
  return !url.hasQuery() || url.query(QUrl::FullyEncoded) == QLatin1String("via=google");
}

bool is_external_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 11> kSchemes = {
      "tg", "tel", "sms", "skype", "mailto", "webcal", "zoommtg", "msteams", "whatsapp", "facetime", "facetime-audio"};
  return std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end();
}

TargetAction classify_target(const std::vector<RegistryApp>& apps, std::string_view calling_key, const QUrl& url) {
  using K = TargetAction::Kind;
  auto act = [](K kind, QUrl target = {}, std::string app = {}) { return TargetAction{kind, std::move(target), std::move(app)}; };
  const QString scheme = url.scheme();
  // The engine's stand-in for a target it refused itself (a javascript: URL): a window
  // opened for it holds only what the opener writes into it.
  if (url == QUrl(QStringLiteral("about:blank#blocked"))) return act(K::Deny);
  if (scheme == QLatin1String("about")) return act(K::Allow);
  // A blob (or file system entry) shows what its origin wrote: it may open where a page of that origin
  // may, and nowhere else; no other app's view or browser can read it.
  if (wraps_an_origin(scheme)) {
    const QUrl inner = inner_url(url);
    if (inner.isEmpty() || classify_target(apps, calling_key, inner).kind != K::Allow) return act(K::Deny);
    return act(K::Allow);
  }
  if (is_web(scheme)) {
    for (const auto& row : apps) {
      if (!registry::origin_matches(row.origin, url)) continue;
      if (row.key == calling_key) return act(K::Allow);
      return act(K::OpenInApp, url, row.key);
    }
    if (is_google_signin_page(url)) return act(K::BrowserSignIn);
    if (is_own_url(apps, url)) return act(K::Allow);
    return act(K::OpenInBrowser, url);
  }
  if (is_external_scheme(scheme.toStdString())) return act(K::OpenInBrowser, url);
  return act(K::Deny);
}

QUrl initial_url_from(const RegistryApp& row, const std::vector<RegistryApp>& rows,
                      const std::optional<nlohmann::json>& stamp, std::optional<std::int64_t> now_s) {
  const QUrl start = registry::app_start_url(row);
  if (!row.sso) return start;
  // Only a whole, non-negative number is a stamp.
  const bool usable = stamp && stamp->is_number_integer() &&
                      (stamp->is_number_unsigned() || stamp->get<std::int64_t>() >= 0);
  if (usable) {
    if (!now_s) return start;  // a clock before 1970 cannot tell the age
    const std::uint64_t stored = stamp->get<std::uint64_t>();
    const std::uint64_t now = static_cast<std::uint64_t>(*now_s);
    const std::uint64_t age = stored > now ? 0 : now - stored;
    if (age < static_cast<std::uint64_t>(kSsoFreshSeconds)) return start;
  }
  return registry::authorize_url(rows, row).value_or(start);
}

std::string user_agent_text(const std::string& platform, const std::string& engine_version) {
  const std::string version = engine_version.empty() ? "140.0.0.0" : engine_version;
  const std::string major = version.substr(0, version.find('.'));
  return "Mozilla/5.0 (" + platform + ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + major +
         ".0.0.0 Safari/537.36 Edg/" + version + " QELDesktop/0.2.1";
}

std::string platform_token() {
  // The tokens Chromium itself sends on this system.
  QString arch = QSysInfo::currentCpuArchitecture();
  if (arch == QLatin1String("arm64")) arch = QStringLiteral("aarch64");
  else if (arch == QLatin1String("i386")) arch = QStringLiteral("i686");
  return "X11; Linux " + arch.toStdString();
}

std::string window_title_text(const std::vector<RegistryApp>& rows, const std::string& key,
                              const std::optional<std::string>& title) {
  const RegistryApp* row = registry::app_by_key(rows, key);
  const std::string name = row ? row->name : "QEL";
  if (!title) return name;
  const QString t = QString::fromStdString(*title).trimmed();
  if (t.isEmpty() || t.toStdString() == name) return name;
  return name + " \u2014 " + t.toStdString();
}

std::string app_event_json(const std::string& key, const std::optional<std::string>& url,
                           const std::optional<std::string>& title) {
  nlohmann::ordered_json j;
  j["key"] = key;
  if (url) j["url"] = *url;
  if (title) j["title"] = *title;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool HandOffRecord::admit(const std::string& url_text, std::int64_t now_ms, const std::function<bool()>& also) {
  std::lock_guard lock(mutex_);
  // A clock that reads earlier than the record counts as inside the period.
  if (last_ && last_->first == url_text && now_ms - last_->second < kQuietMs) return false;
  // What is held back was never opened: the same URL asked for again is no repeat of it.
  if (also && !also()) return false;
  last_ = std::make_pair(url_text, now_ms);
  return true;
}

namespace {
// Once a minute: a clock that reads earlier than the last time counts as inside it.
bool once_a_minute(std::optional<std::int64_t>& last, std::int64_t now_ms) {
  if (last && now_ms - *last < HandOverGate::kPageEveryMs) return false;
  last = now_ms;
  return true;
}
}  // namespace

bool HandOverGate::page_may(const std::string& key, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  return once_a_minute(records_[key].handed, now_ms);
}

bool HandOverGate::log_stop(const std::string& key, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  return once_a_minute(records_[key].logged, now_ms);
}

void HandOverGate::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  records_[key].handed.reset();
}

bool NewWindowBudget::admit(const std::string& key, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto& times = opened_[key];
  while (!times.empty() && now_ms - times.front() >= kPeriodMs) times.pop_front();
  if (times.size() >= kMaxWindows) return false;
  times.push_back(now_ms);
  return true;
}

bool open_in_system_browser(fw::App& app, const std::string& url_text, const std::function<bool()>& also) {
  static HandOffRecord record;
  if (!record.admit(url_text, fw::clock().monotonic_ms(), also)) return false;
  (void)app;
  fw::open_url(QUrl(QString::fromStdString(url_text), QUrl::StrictMode));
  return true;
}

}  // namespace qel::webviews

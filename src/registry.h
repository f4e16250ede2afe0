#pragma once
// The four hosted web apps: fixed rows built once at start-up, plus the few
// lookups every other module needs (start URL, origin test, SSO authorize URL).

#include <QUrl>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::registry {

// Each origin is written once here; the content security policy and the
// permission sets must use these same values.
inline constexpr char kAlvikOrigin[] = "https://alvik.velkaro.com";
inline constexpr char kBelviOrigin[] = "https://belvi.velkaro.com";
inline constexpr char kCorraOrigin[] = "https://corra.velkaro.com";
inline constexpr char kDessaOrigin[] = "https://dessa.velkaro.com";

struct SsoClient {
  std::string clientId;
  std::string callbackPath;
};

struct Destination {
  std::string label;
  std::string path;  // under origin + base; may carry a query
  std::string keywords;
};

struct RegistryApp {
  std::string key;
  std::string name;
  std::string description;
  std::string origin;
  std::string base;
  std::string startPath;
  std::string color;
  std::optional<SsoClient> sso;  // absent for the identity provider
  std::vector<Destination> destinations;
  std::vector<std::string> login_paths;
  std::vector<std::string> neutral_paths;
  std::vector<std::string> route_patterns;
};

// The four rows in registry order: Alvik, Belvi, Corra, Dessa.
std::vector<RegistryApp> build_registry();

// First row whose key equals `key` byte for byte; null when none does.
const RegistryApp* app_by_key(const std::vector<RegistryApp>& apps, std::string_view key);

// First row without an SSO client (Alvik). Faults when there is none.
const RegistryApp& identity_provider_app(const std::vector<RegistryApp>& apps);

// origin + base + startPath as an absolute URL. Faults when it does not parse.
QUrl app_start_url(const RegistryApp& app);

// Whether `url` is on `origin`: scheme://host[:port] of the parsed URL, with
// the scheme's default port left out, compared byte for byte.
bool origin_matches(std::string_view origin, const QUrl& url);

// The identity provider's /login URL carrying client_id, redirect_uri and
// response_type, as exact text; none for an app without an SSO client.
std::optional<std::string> authorize_url_text(const std::vector<RegistryApp>& apps, const RegistryApp& app);
// The same as a QUrl. QUrl writes an encoded '~' ("%7E") bare; every form
// decoder reads both alike, and every other byte is kept.
std::optional<QUrl> authorize_url(const std::vector<RegistryApp>& apps, const RegistryApp& app);

// application/x-www-form-urlencoded serialisation of name/value pairs (UTF-8 bytes).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace qel::registry

#include "src/registry.h"

#include "framework/fault.h"

namespace qel::registry {

namespace {

// Parses `text` as an absolute URL; none when it does not parse.
std::optional<QUrl> parse_absolute(const std::string& text) {
  QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  // A path alone such as "/home" may parse, but it is relative, so it gives none here, just like
  // text that does not parse.
  if (!url.isValid() || url.isRelative()) return std::nullopt;
  return url;
}

// Gives -1 for any scheme not listed, so origin_matches keeps every explicit port on such a
// scheme.
int default_port(const QString& scheme) {
  if (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) return 80;
  if (scheme == QLatin1String("https") || scheme == QLatin1String("wss")) return 443;
  if (scheme == QLatin1String("ftp")) return 21;
  return -1;
}

}  // namespace

std::vector<RegistryApp> build_registry() {
  std::vector<RegistryApp> apps;
  // Sized for exactly the four rows pushed below.
  apps.reserve(4);

  // Its absent sso makes this row the one identity_provider_app returns, because it is the first
  // such row. A row without sso placed before it would take that role.
  apps.push_back(RegistryApp{
      .key = "alvik",
      .name = "QEL Alvik",
      .description = "Timetable, lessons, reminders, reports",
      .origin = kAlvikOrigin,
      .base = "",
      .startPath = "/home",
      .color = "#2f56d9",
      .sso = std::nullopt,
      .destinations =
          {
              {"Home", "/home", "start welcome"},
              {"Timetable & calendar", "/calendar", "schedule lessons week"},
              {"Lesson notes", "/lesson-notes", "notes teaching"},
              {"Reminders", "/reminders", "alerts telegram"},
              {"My learning", "/my-learning", "courses e-learning student"},
              {"E-learning courses", "/elearning/courses", "studio builder"},
              {"Scheme of work", "/scheme-of-work", "sow plan"},
              {"Documents", "/documents", "files shared"},
              {"Office hours", "/office-hours", "mentor meeting"},
              {"Reporting", "/reporting", "reports"},
              {"Profile", "/profile", "account me"},
          },
      .login_paths = {"/login"},
      .neutral_paths = {"/about", "/contact", "/apps", "/verify/", "/download", "/desktop/"},
      .route_patterns = {},
  });

  apps.push_back(RegistryApp{
      .key = "belvi",
      .name = "Belvi",
      .description = "Quizzes, assignments, marks and report cards",
      .origin = kBelviOrigin,
      .base = "",
      .startPath = "/dashboard",
      .color = "#3b82f6",
      .sso = SsoClient{"belvi_app", "/sso/callback"},
      .destinations =
          {
              {"Dashboard", "/dashboard", "home overview"},
              {"Courses", "/courses", "subjects classes"},
              {"Quizzes", "/quizzes", "tests exams"},
              {"My quizzes", "/my-quizzes", "student tests"},
              {"Assignments", "/assignments", "homework tasks"},
              {"Submissions", "/submissions", "marking grading"},
              {"Grades", "/grades", "marks report card"},
              {"Question bank", "/question-bank", "questions ai"},
              {"Ranking", "/ranking", "leaderboard"},
              {"Live proctoring", "/proctoring/live", "monitor exam"},
          },
      .login_paths = {"/login"},
      .neutral_paths = {"/sso/"},
      .route_patterns = {"/quizzes/:id/take", "/quiz/:id"},
  });

  // Corra's home and its sign-in page share the path "/".
  apps.push_back(RegistryApp{
      .key = "corra",
      .name = "Corra",
      .description = "Attendance and discipline",
      .origin = kCorraOrigin,
      .base = "",
      .startPath = "/",
      .color = "#1e6fd9",
      .sso = SsoClient{"discipline_attendance", "/sso/callback"},
      .destinations =
          {
              {"Today", "/attendance?view=day", "register now"},
              {"Take attendance", "/attendance/mark", "register mark roll call"},
              {"This week", "/attendance?view=week", "schedule"},
              {"Attendance records", "/attendance/records", "history"},
              {"Attendance report", "/attendance/report", "statistics"},
              {"Excuses", "/excuses", "absence permission"},
              {"Log discipline", "/discipline/log", "behaviour incident"},
              {"Discipline records", "/discipline/records", "behaviour"},
              {"Dashboard", "/dashboard", "overview"},
              {"Reports", "/reports", "analytics"},
          },
      .login_paths = {"/"},
      .neutral_paths = {"/sso/", "/callback"},
      .route_patterns = {},
  });

  apps.push_back(RegistryApp{
      .key = "dessa",
      .name = "Dessa",
      .description = "Chat, meetings, mail and the school feed",
      .origin = kDessaOrigin,
      .base = "",
      .startPath = "/app",
      .color = "#005EF9",
      .sso = SsoClient{"dessa", "/sso/callback"},
      .destinations =
          {
              {"Chat", "/app/chat", "messages dm channels"},
              {"Feed", "/app/feed", "posts news school"},
              {"Mail", "/app/mail", "email inbox"},
              {"Meetings", "/app/meet", "video call"},
              {"New meeting", "/app/meet/new", "start call video"},
              {"Files", "/app/files", "attachments documents"},
              {"Reels", "/app/feed/reels", "videos"},
          },
      .login_paths = {"/"},
      .neutral_paths = {"/sso/", "/meet/"},
      .route_patterns = {"/app/meet/:id", "/meet/:id"},
  });

  return apps;
}

// A linear scan that returns the first match. The pointer points into `apps`, so it stays usable
// only while that vector is neither changed in size nor destroyed.
const RegistryApp* app_by_key(const std::vector<RegistryApp>& apps, std::string_view key) {
  for (const RegistryApp& app : apps) {
    if (app.key == key) return &app;
  }
  return nullptr;
}

const RegistryApp& identity_provider_app(const std::vector<RegistryApp>& apps) {
  for (const RegistryApp& app : apps) {
    if (!app.sso) return app;
  }
  // Reached only when every row has an SSO client.
  fw::fault("Alvik is in the registry");
}

QUrl app_start_url(const RegistryApp& app) {
  std::optional<QUrl> url = parse_absolute(app.origin + app.base + app.startPath);
  if (!url) fw::fault("valid start url");
  return *url;
}

bool origin_matches(std::string_view origin, const QUrl& url) {
  // QUrl lower-cases scheme and host and turns an IDN host into its ASCII
  // form, like a WHATWG parser; it does keep an explicit default port.
  const QString host = url.host(QUrl::FullyEncoded);
  // A URL without a host, such as a file path or about:blank, can match no origin.
  if (host.isEmpty()) return false;
  const QString scheme = url.scheme();

  QString text = scheme + QLatin1String("://");
  if (host.contains(QLatin1Char(':'))) {
    text += QLatin1Char('[') + host + QLatin1Char(']');
  } else {
    text += host;
  }
  const int port = url.port();
  if (port != -1 && port != default_port(scheme)) {
    text += QLatin1Char(':') + QString::number(port);
  }
  return text.toStdString() == origin;
}

std::optional<std::string> authorize_url_text(const std::vector<RegistryApp>& apps, const RegistryApp& app) {
  if (!app.sso) return std::nullopt;

  std::optional<QUrl> redirect = parse_absolute(app.origin + app.base + app.sso->callbackPath);
  if (!redirect) return std::nullopt;

  const RegistryApp& idp = identity_provider_app(apps);
  std::optional<QUrl> url = parse_absolute(idp.origin + "/login");
  if (!url) return std::nullopt;

  // Pairs come out in this order. For Belvi:
  // client_id=belvi_app&redirect_uri=https%3A%2F%2Fbelvi.velkaro.com%2Fsso%2Fcallback&response_type=code.
  const std::string query = form_urlencode({
      {"client_id", app.sso->clientId},
      {"redirect_uri", redirect->toEncoded().toStdString()},
      {"response_type", "code"},
  });
  // Clearing any query and fragment makes the appended "?" + query the only query, with nothing
  // after it.
  url->setQuery(QString());
  url->setFragment(QString());
  return url->toEncoded().toStdString() + "?" + query;
}

std::optional<QUrl> authorize_url(const std::vector<RegistryApp>& apps, const RegistryApp& app) {
  std::optional<std::string> text = authorize_url_text(apps, app);
  if (!text) return std::nullopt;
  // The text is already fully percent-encoded ASCII; strict mode keeps it
  // byte for byte ('+' stays a plus, "%2F" stays encoded).
  QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(*text), QUrl::StrictMode);
  // If the encoded text does not parse in strict mode, the result is none instead of a partly read
  // URL.
  if (!url.isValid()) return std::nullopt;
  return url;
}

// Each name and value is encoded, then joined as name=value with '&' between pairs. No pairs give
// an empty string.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&out](const std::string& text) {
    for (const char c : text) {
      // The unsigned cast keeps bytes at 0x80 and above positive, so both nibbles below index kHex
      // within 0..15. Each UTF-8 byte of a multi-byte character is escaped on its own.
      const auto byte = static_cast<unsigned char>(c);
      // Letters, digits and "*-._" pass unchanged, a space becomes '+', and every other byte
      // becomes %XX. For example, "a b/" becomes "a+b%2F".
      if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
          (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' ||
          byte == '_') {
        out += c;
      } else if (byte == ' ') {
        out += '+';
      } else {
        out += '%';
        // High nibble first, in upper case: '/' is 0x2F, so it becomes "%2F".
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
      }
    }
  };
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

}  // namespace qel::registry

#include "src/auth.h"

#include <QStringList>

namespace qel::auth {

namespace {

// Segments of a path between its outer slashes; an empty text is one empty segment.
std::vector<std::string_view> segments(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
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

bool id_segment(std::string_view s) {
  return !s.empty() && s != "new" && s != "create" && s != "public" && s != "history";
}

}  // namespace

std::optional<std::string> emit_auth_state(fw::App& app, bool signed_in) {
  return app.emit_to("shell", "qel://auth", signed_in ? "true" : "false");
}

// The sign-out itself comes with the session sync.
void sign_out_task(fw::App& app, bool full) {
  (void)app;
  (void)full;
}

bool route_matches(std::string_view pattern, std::string_view path) {
  auto want = segments(pattern);
  auto got = segments(path);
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
  for (std::size_t i = 0; i < rows.size() && i < urls.size(); ++i) {
    const auto& row = rows[i];
    if (!urls[i] || !registry::origin_matches(row.origin, *urls[i])) continue;
    // The encoded path: escapes are compared as they are written.
    std::string path = urls[i]->path(QUrl::FullyEncoded).toStdString();
    if (!row.base.empty() && path.rfind(row.base, 0) == 0) path.erase(0, row.base.size());
    for (const auto& pattern : row.route_patterns)
      if (route_matches(pattern, path)) return row.key;
  }
  return std::nullopt;
}

}  // namespace qel::auth

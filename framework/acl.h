#pragma once
// Command permissions: which page may call which command.
//
// Manifests name permissions (allow/deny lists of command names) and default
// sets; a capability grants permissions to web views and windows (by label
// glob) for local pages or pages of given remote URL patterns. The authority
// resolves capabilities into grant entries per command and answers each call.

#include <cstddef>
#include <map>
#include <set>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <QUrl>

namespace fw::acl {

struct Permission {
  std::string id;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Manifest {
  std::string name;
  // Members are references; a bare identifier names a permission of this
  // manifest, "<manifest>:<id>" or "<manifest>:default" any other.
  std::optional<std::vector<std::string>> default_set;
  std::vector<Permission> permissions;
};

struct Capability {
  std::string identifier;
  std::string description;
  bool local = false;                    // the program's own pages
  std::vector<std::string> remote_urls;  // "scheme://host[:port]/path*"
  std::vector<std::string> windows;      // label globs
  std::vector<std::string> webviews;     // label globs
  // "<manifest>:<id>", "<manifest>:default", or a bare identifier of the
  // program's own manifest.
  std::vector<std::string> permissions;
};

// The manifest that bare capability references resolve against.
inline constexpr std::string_view kAppManifestName = "__app-acl__";

// Shell-style glob over a whole label: `*`, `?`, `[...]`, `[!...]`.
class Glob {
 public:
  explicit Glob(std::string pattern);
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }
  bool operator==(const Glob&) const = default;

 private:
  std::string pattern_;
};

// "scheme://host[:port]/path" where only the path may hold `*` wildcards.
// Scheme and host match exactly, the port by its effective value, the path by
// glob; query, fragment and user info are not looked at.
class UrlPattern {
 public:
  // Empty on a pattern that does not parse; `error` then says why.
  static std::optional<UrlPattern> parse(std::string_view text, std::string& error);
  bool matches(const QUrl& url) const;
  const std::string& text() const { return text_; }
  bool operator==(const UrlPattern&) const = default;

 private:
  UrlPattern() = default;
  std::string text_;
  std::string scheme_;
  std::string host_;
  int port_ = -1;  // effective port, -1 when the scheme has none
  Glob path_{""};
};

struct GrantEntry {
  std::optional<UrlPattern> remote;  // none: the program's own pages
  std::vector<Glob> windows;         // sorted
  std::vector<Glob> webviews;        // sorted
  bool is_local() const { return !remote.has_value(); }
  bool operator==(const GrantEntry&) const = default;
};

class Authority {
 public:
  // Manifest names must be unique (compiled-in data: a duplicate is a fault).
  explicit Authority(std::vector<Manifest> manifests);

  // Resolves and adds a capability. Returns the error text when a reference,
  // default set or URL pattern cannot be resolved; nothing is added then.
  [[nodiscard]] std::optional<std::string> add_capability(const Capability& capability);

  bool allowed(std::string_view command, std::string_view webview_label,
               std::string_view window_label, const QUrl& page_url,
               bool page_is_local) const;

  // Commands with at least one grant entry, sorted.
  std::vector<std::string> commands() const;
  std::size_t entry_count() const;
  // Whether any permission of any manifest names the command.
  bool known(std::string_view command) const;
  std::vector<GrantEntry> entries(std::string_view command) const;

 private:
  using Grants = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

  std::map<std::string, Manifest, std::less<>> manifests_;
  mutable std::shared_mutex mutex_;
  Grants allowed_;
  Grants denied_;
  std::set<std::string, std::less<>> known_;
};

// The answer to a refused call.
std::string not_allowed_text(std::string_view command);

// The framework's stock manifests ("core", "core:window", "store", ...).
std::vector<Manifest> stock_manifests();

}  // namespace fw::acl

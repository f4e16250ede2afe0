/*
 * Resolves permission manifests and capabilities into per-command grant lists, then answers
 * whether a page may call a command. The constructor indexes manifests and records every command
 * any permission names. add_capability expands permission references, parses remote URL patterns
 * and files one GrantEntry per command and page context, under allow or under deny. allowed()
 * checks deny entries before allow entries, using the calling page's context and labels. The grant
 * maps sit behind a shared mutex: add_capability writes them under the exclusive lock, and readers
 * take it shared.
 */
#include "framework/acl.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "framework/fault.h"

namespace fw::acl {
namespace {

int default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return -1;
}

// A letter, then letters, digits, "+", "-" or "."; "git+ssh" passes, while "1http" and an empty
// scheme fail.
bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Each byte is taken as unsigned char so bytes above 127 never reach std::tolower as negative
  // values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::vector<Glob> sorted_globs(std::vector<std::string> patterns) {
  std::sort(patterns.begin(), patterns.end());
  std::vector<Glob> globs;
  globs.reserve(patterns.size());
  for (auto& pattern : patterns) globs.emplace_back(std::move(pattern));
  return globs;
}

// An empty list matches nothing, so an entry with no window globs is reached only through its web
// view globs, and the other way round.
bool any_match(const std::vector<Glob>& globs, std::string_view text) {
  return std::any_of(globs.begin(), globs.end(), [&](const Glob& g) { return g.matches(text); });
}

}  // namespace

Glob::Glob(std::string pattern) : pattern_(std::move(pattern)) {}

bool Glob::matches(std::string_view text) const {
  // No FNM_PATHNAME or FNM_PERIOD: `*` crosses "/" and leading dots.
  return ::fnmatch(pattern_.c_str(), std::string(text).c_str(), 0) == 0;
}

std::optional<UrlPattern> UrlPattern::parse(std::string_view text, std::string& error) {
  const auto fail = [&](std::string_view why) -> std::optional<UrlPattern> {
    error = "invalid remote URL pattern `" + std::string(text) + "`: " + std::string(why);
    return std::nullopt;
  };
  const auto separator = text.find("://");
  if (separator == std::string_view::npos || !valid_scheme(text.substr(0, separator)))
    return fail("no scheme");
  const std::string scheme = lower(text.substr(0, separator));
  const std::string_view rest = text.substr(separator + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("no path");
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash);
  if (authority.empty()) return fail("no host");
  if (authority.find_first_of("*?[]") != std::string_view::npos)
    return fail("wildcards are only supported in the path");
  if (authority.find('@') != std::string_view::npos) return fail("user info is not supported");
  // Anything else of the pattern syntax (groups, modifiers, search, hash) is
  // refused rather than silently taken literally.
  if (path.find_first_of("?#(){}:+\\") != std::string_view::npos)
    return fail("only `*` wildcards are supported in the path");

  const QUrl origin(QString::fromStdString(scheme + "://" + std::string(authority) + "/"),
                    QUrl::StrictMode);
  if (!origin.isValid() || origin.host().isEmpty()) return fail("bad host or port");

  UrlPattern pattern;
  pattern.text_ = std::string(text);
  pattern.scheme_ = scheme;
  pattern.host_ = origin.host(QUrl::FullyEncoded).toStdString();
  pattern.port_ = origin.port(default_port(scheme));
  // Literal parts are encoded the way page URLs are read, then made literal
  // for the glob; only `*` stays a wildcard.
  std::string glob;
  std::string_view remaining = path;
  for (;;) {
    const auto star = remaining.find('*');
    QUrl literal;
    literal.setPath(QString::fromUtf8(remaining.data(), static_cast<qsizetype>(
                                          std::min(star, remaining.size()))),
                    QUrl::TolerantMode);
    for (const char c : literal.path(QUrl::FullyEncoded).toStdString()) {
      // With no fnmatch flags a backslash makes the next character literal, so these characters
      // cannot act as sets, single-character wildcards or escapes.
      if (c == '[' || c == ']' || c == '?' || c == '\\') glob += '\\';
      glob += c;
    }
    if (star == std::string_view::npos) break;
    glob += '*';
    remaining.remove_prefix(star + 1);
  }
  pattern.path_ = Glob(std::move(glob));
  return pattern;
}

bool UrlPattern::matches(const QUrl& url) const {
  if (!url.isValid()) return false;
  if (url.scheme().toLower().toStdString() != scheme_) return false;
  if (url.host(QUrl::FullyEncoded).toStdString() != host_) return false;
  if (url.port(default_port(scheme_)) != port_) return false;
  std::string path = url.path(QUrl::FullyEncoded).toStdString();
  if (path.empty()) path = "/";
  return path_.matches(path);
}

// known_ is filled here before the duplicate check and is written nowhere else in this file, so
// known() reads it without the lock.
Authority::Authority(std::vector<Manifest> manifests) {
  for (auto& manifest : manifests) {
    std::string name = manifest.name;
    for (const auto& p : manifest.permissions) {
      known_.insert(p.allow.begin(), p.allow.end());
      known_.insert(p.deny.begin(), p.deny.end());
    }
    if (!manifests_.emplace(name, std::move(manifest)).second)
      fw::fault("duplicate permission manifest " + name);
  }
}

namespace {

using ManifestMap = std::map<std::string, Manifest, std::less<>>;

// Expands one reference into the permissions it stands for, default sets
// recursively. `home` is the manifest a bare identifier belongs to.
std::optional<std::string> expand(const ManifestMap& manifests, std::string_view ref,
                                  std::string_view home, std::vector<std::string>& open_sets,
                                  std::vector<const Permission*>& out) {
  // The last colon splits the reference: "core:window:default" gives manifest "core:window" and id
  // "default", and a reference with no colon resolves in home.
  const auto colon = ref.rfind(':');
  const std::string_view manifest_name =
      colon == std::string_view::npos ? home : ref.substr(0, colon);
  const std::string_view id = colon == std::string_view::npos ? ref : ref.substr(colon + 1);

  const auto manifest = manifests.find(manifest_name);
  if (manifest == manifests.end())
    return "permission `" + std::string(ref) + "` names unknown manifest `" +
           std::string(manifest_name) + "`";

  // Members of a default set resolve with that set's manifest as home. open_sets holds the chain
  // of sets being expanded, so a set that reaches itself again, directly or through others, is an
  // error rather than endless recursion.
  if (id == "default") {
    const Manifest& m = manifest->second;
    if (!m.default_set) return "manifest `" + m.name + "` has no default permission set";
    if (std::find(open_sets.begin(), open_sets.end(), m.name) != open_sets.end())
      return "default permission set of `" + m.name + "` includes itself";
    open_sets.push_back(m.name);
    for (const auto& member : *m.default_set) {
      if (auto error = expand(manifests, member, m.name, open_sets, out)) return error;
    }
    open_sets.pop_back();
    return std::nullopt;
  }

  const auto& permissions = manifest->second.permissions;
  const auto found = std::find_if(permissions.begin(), permissions.end(),
                                  [&](const Permission& p) { return p.id == id; });
  if (found == permissions.end())
    return "permission `" + std::string(ref) + "` not found in manifest `" +
           std::string(manifest_name) + "`";
  // The pointer points into manifests; add_capability uses it before returning.
  out.push_back(&*found);
  return std::nullopt;
}

}  // namespace

// Resolving and parsing run without the lock, and every failure returns before it is taken, so the
// grant maps change only in the final merge.
std::optional<std::string> Authority::add_capability(const Capability& capability) {
  std::vector<const Permission*> permissions;
  std::vector<std::string> open_sets;
  for (const auto& ref : capability.permissions) {
    if (auto error = expand(manifests_, ref, kAppManifestName, open_sets, permissions))
      return "capability `" + capability.identifier + "`: " + *error;
  }

  // Each context yields one entry per command: local plus two remote URLs gives three entries
  // under every command the permissions name.
  std::vector<std::optional<UrlPattern>> contexts;
  if (capability.local) contexts.emplace_back(std::nullopt);
  for (const auto& text : capability.remote_urls) {
    std::string error;
    auto pattern = UrlPattern::parse(text, error);
    if (!pattern) return "capability `" + capability.identifier + "`: " + error;
    contexts.emplace_back(std::move(pattern));
  }

  const auto windows = sorted_globs(capability.windows);
  const auto webviews = sorted_globs(capability.webviews);
  Grants allow;
  Grants deny;
  const auto add = [&](Grants& grants, const std::vector<std::string>& commands) {
    for (const auto& command : commands) {
      // operator[] creates a command's list even when contexts is empty; merge skips such lists so
      // they never reach the grant maps.
      auto& list = grants[command];
      for (const auto& context : contexts) list.push_back(GrantEntry{context, windows, webviews});
    }
  };
  for (const Permission* permission : permissions) {
    add(allow, permission->allow);
    add(deny, permission->deny);
  }

  const std::unique_lock lock(mutex_);
  const auto merge = [](Grants& into, Grants& from) {
    for (auto& [command, list] : from) {
      if (list.empty()) continue;  // a capability that applies to no page
      auto& target = into[command];
      target.insert(target.end(), std::make_move_iterator(list.begin()),
                    std::make_move_iterator(list.end()));
    }
  };
  merge(allowed_, allow);
  merge(denied_, deny);
  return std::nullopt;
}

bool Authority::allowed(std::string_view command, std::string_view webview_label,
                        std::string_view window_label, const QUrl& page_url,
                        bool page_is_local) const {
  // A local entry applies only to local pages, and a remote one only to non-local pages its
  // pattern matches. Then the web view label or the window label must match one of its globs.
  const auto applies = [&](const GrantEntry& entry) {
    const bool context = entry.is_local() ? page_is_local
                                          : !page_is_local && entry.remote->matches(page_url);
    return context &&
           (any_match(entry.webviews, webview_label) || any_match(entry.windows, window_label));
  };
  const auto any_applies = [&](const Grants& grants) {
    const auto found = grants.find(command);
    return found != grants.end() &&
           std::any_of(found->second.begin(), found->second.end(), applies);
  };
  const std::shared_lock lock(mutex_);
  // A single applying deny entry refuses the call whatever allows it; a command with no applying
  // allow entry is refused too.
  return !any_applies(denied_) && any_applies(allowed_);
}

std::vector<std::string> Authority::commands() const {
  const std::shared_lock lock(mutex_);
  std::vector<std::string> names;
  names.reserve(allowed_.size());
  // Names come out in map order, that is sorted; commands with only deny entries are left out.
  for (const auto& [command, list] : allowed_) names.push_back(command);
  return names;
}

std::size_t Authority::entry_count() const {
  const std::shared_lock lock(mutex_);
  std::size_t count = 0;
  for (const auto& [command, list] : allowed_) count += list.size();
  return count;
}

std::vector<GrantEntry> Authority::entries(std::string_view command) const {
  const std::shared_lock lock(mutex_);
  const auto found = allowed_.find(command);
  return found == allowed_.end() ? std::vector<GrantEntry>{} : found->second;
}

bool Authority::known(std::string_view command) const { return known_.count(command) > 0; }

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace fw::acl

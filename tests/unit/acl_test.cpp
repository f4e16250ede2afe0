/*
 * Tests the access-control layer: an Authority is built from permission manifests, capabilities
 * are added to it, and each call is then judged by command, web-view label, window label, URL and
 * whether the page is local. Most checks share one authority built once with the program's shell
 * and remote-apps capabilities; others build a fresh one so that their additions cannot leak into
 * later tests. Resolution counts, admit and refuse cases, error reporting for bad capabilities,
 * and the glob and URL-pattern matchers are each covered separately.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QUrl>

#include "framework/acl.h"
#include "manifest/permissions.h"

namespace {

using fw::acl::Authority;
using fw::acl::Capability;
using fw::acl::Manifest;
using ::testing::HasSubstr;

const std::vector<std::pair<std::string, std::string>> kRows = {
    {"alvik", "https://alvik.velkaro.com"},
    {"belvi", "https://belvi.velkaro.com"},
    {"corra", "https://corra.velkaro.com"},
    {"dessa", "https://dessa.velkaro.com"},
};
// The local UI address; calls from it are always made with local set to true.
constexpr const char* kUi = "qel://localhost/index.html";

// The framework's stock manifests plus the program's own manifest, which supplies the own commands
// such as shell_info and the web_ commands.
std::vector<Manifest> program_manifests() {
  auto manifests = fw::acl::stock_manifests();
  manifests.push_back(qel::manifest::app_acl_manifest());
  return manifests;
}

// The authority as the running program has it: `shell` plus `remote-apps`.
const Authority& program_authority() {
  // Function-local statics, so the authority is built and the two capabilities are added only
  // once, and every test that calls this shares that state.
  static Authority authority(program_manifests());
  // add_capability returns no value on success, so each negation is true only when that capability
  // was accepted; the && skips remote-apps if shell already failed.
  static const bool added = [] {
    return !authority.add_capability(qel::manifest::shell_capability()) &&
           !authority.add_capability(qel::manifest::remote_apps_capability(kRows));
  }();
  // Runs on each call, so a failed setup is reported in every test that uses the shared authority,
  // not only in the first one.
  EXPECT_TRUE(added);
  return authority;
}

// Builds the QUrl from a C string, so the empty-URL row in the table arrives as an empty QUrl.
bool call(const Authority& authority, std::string_view command, std::string_view webview,
          std::string_view window, const char* url, bool local) {
  return authority.allowed(command, webview, window, QUrl(url), local);
}

// Reduces globs to their pattern text so they can be compared as plain strings.
std::vector<std::string> patterns(const std::vector<fw::acl::Glob>& globs) {
  std::vector<std::string> out;
  for (const auto& g : globs) out.push_back(g.pattern());
  return out;
}

// Uses a fresh authority with only the shell capability, so the counts below do not include the
// web commands from remote-apps.
TEST(AclResolution, ShellCapabilityGrantsEachFamily) {
  Authority authority(program_manifests());
  ASSERT_EQ(authority.add_capability(qel::manifest::shell_capability()), std::nullopt);

  const auto commands = authority.commands();
  EXPECT_EQ(commands.size(), 163u);
  // Two more entries than commands, because exactly the two commands listed at the end are each
  // reached by two entries: 163 + 2 = 165.
  EXPECT_EQ(authority.entry_count(), 165u);

  std::map<std::string, int> per_family;
  std::vector<std::string> reached_twice;
  for (const auto& command : commands) {
    // Groups plugin commands by the text before the bar, so "plugin:window|minimize" counts under
    // "plugin:window"; any command without the plugin prefix counts as "own". The thirteen counts
    // below add up to 163.
    ++per_family[command.starts_with("plugin:") ? command.substr(0, command.find('|')) : "own"];
    const auto entries = authority.entries(command);
    if (entries.size() > 1) reached_twice.push_back(command);
    for (const auto& entry : entries) {
      EXPECT_TRUE(entry.is_local()) << command;
      EXPECT_TRUE(entry.windows.empty()) << command;
      // Each entry is restricted to exactly these two labels, in this order, with no window
      // patterns and no remote URLs.
      EXPECT_EQ(patterns(entry.webviews), (std::vector<std::string>{"overlay", "shell"}));
    }
  }
  EXPECT_EQ(per_family, (std::map<std::string, int>{
                            {"own", 33},
                            {"plugin:app", 8},
                            {"plugin:event", 4},
                            {"plugin:image", 5},
                            {"plugin:menu", 22},
                            {"plugin:notification", 17},
                            {"plugin:path", 8},
                            {"plugin:process", 1},
                            {"plugin:resources", 1},
                            {"plugin:store", 14},
                            {"plugin:tray", 12},
                            {"plugin:webview", 5},
                            {"plugin:window", 33},
                        }));
  EXPECT_EQ(reached_twice, (std::vector<std::string>{"plugin:window|internal_toggle_maximize",
                                                     "plugin:window|is_maximized"}));
}

// The capability is not local and names no windows; it admits its web views by label and their
// pages by origin.
TEST(AclResolution, RemoteAppsCapabilityFollowsRegistryOrder) {
  const Capability capability = qel::manifest::remote_apps_capability(kRows);
  EXPECT_EQ(capability.identifier, "remote-apps");
  EXPECT_FALSE(capability.local);
  EXPECT_TRUE(capability.windows.empty());
  EXPECT_EQ(capability.webviews,
            (std::vector<std::string>{"app-alvik", "app-belvi", "app-corra", "app-dessa"}));
  EXPECT_EQ(capability.remote_urls,
            (std::vector<std::string>{"https://alvik.velkaro.com/*", "https://belvi.velkaro.com/*",
                                      "https://corra.velkaro.com/*",
                                      "https://dessa.velkaro.com/*"}));
  EXPECT_EQ(capability.permissions,
            (std::vector<std::string>{"allow-web-notify", "allow-web-badge", "allow-web-print",
                                      "allow-web-theme", "allow-web-fullscreen"}));

  // One entry per web command and origin.
  const Authority& authority = program_authority();
  // The five web permissions each add one command, which the shell capability lacked: 163 + 5 =
  // 168.
  EXPECT_EQ(authority.commands().size(), 163u + 5u);
  // Four origins in kRows give web_badge four entries.
  EXPECT_EQ(authority.entries("web_badge").size(), 4u);
}

// One table row: the caller's command, web-view label, window label and URL, whether it is local,
// and the expected verdict.
struct Call {
  const char* command;
  const char* webview;
  const char* window;
  const char* url;
  bool local;
  bool admitted;
};

// The rows probe exact-case and exact-whitespace command names, web-view labels outside the
// granted ones, a local URL claimed from an app view, and URLs that differ from a granted origin
// only in scheme, port or a host suffix.
TEST(AclCheck, AdmitsAndRefusesCalls) {
  const Call calls[] = {
      {"shell_info", "shell", "main", kUi, true, true},
      {"shell_info", "overlay", "overlay", kUi, true, true},
      {"shell_info", "app-alvik", "main", "https://alvik.velkaro.com/", false, false},
      // The shell view navigated away from the UI loses its grants.
      {"shell_info", "shell", "main", "https://alvik.velkaro.com/", false, false},
      {"shell_info", "popup-1", "popup-1", kUi, true, false},
      {"shell_info", "devtools", "main", kUi, true, false},
      {"Shell_info", "shell", "main", kUi, true, false},
      {"shell_info ", "shell", "main", kUi, true, false},
      {"plugin:store|get", "shell", "main", kUi, true, true},
      {"plugin:store|get", "app-alvik", "main", "https://alvik.velkaro.com/", false, false},
      {"plugin:window|minimize", "shell", "main", kUi, true, true},
      {"plugin:window|set_fullscreen", "shell", "main", kUi, true, false},
      {"plugin:webview|set_webview_focus", "overlay", "overlay", kUi, true, true},
      {"plugin:app|exit", "shell", "main", kUi, true, false},
      {"plugin:process|restart", "shell", "main", kUi, true, true},
      {"web_notify", "shell", "main", kUi, true, false},
      {"web_notify", "overlay", "overlay", kUi, true, false},
      {"web_notify", "shell", "main", "https://alvik.velkaro.com/", false, false},
      // Not per app: which app calls is the command body's business.
      {"web_notify", "app-alvik", "main", "https://corra.velkaro.com/x", false, true},
      {"web_notify", "app-alvik", "main", "https://alvik.velkaro.com:443/inbox?a=1#b", false, true},
      {"web_notify", "app-alvik", "main", "https://evil.example/", false, false},
      {"web_notify", "app-alvik", "main", "https://alvik.velkaro.com.evil.example/", false, false},
      {"web_notify", "app-alvik", "main", "http://alvik.velkaro.com/", false, false},
      {"web_notify", "app-alvik", "main", "https://alvik.velkaro.com:8443/", false, false},
      {"web_notify", "app-alvik", "main", kUi, true, false},
      {"web_notify", "app-alvik", "main", "", false, false},
      {"web_notify", "app-evil", "main", "https://alvik.velkaro.com/", false, false},
      {"web_notify", "popup-1", "popup-1", "https://alvik.velkaro.com/", false, false},
  };
  // Uses the shared authority, so this test also checks the state that program_authority set up.
  const Authority& authority = program_authority();
  for (const auto& c : calls) {
    EXPECT_EQ(call(authority, c.command, c.webview, c.window, c.url, c.local), c.admitted)
        << c.command << " from " << c.webview << " on " << c.url;
  }
}

TEST(AclCheck, OwnCommandsSplitBetweenUiAndAppViews) {
  const Authority& authority = program_authority();
  for (const auto name : qel::manifest::kCommandNames) {
    const bool web = name.starts_with("web_");
    EXPECT_EQ(authority.allowed(name, "shell", "main", QUrl(kUi), true), !web) << name;
    EXPECT_EQ(authority.allowed(name, "overlay", "overlay", QUrl(kUi), true), !web) << name;
    for (const auto& [key, origin] : kRows) {
      const QUrl page(QString::fromStdString(origin + "/home"));
      EXPECT_EQ(authority.allowed(name, "app-" + key, "main", page, false), web) << name << key;
    }
  }
}

// Every window and web-view command of the framework is known, so the ones
// no page is granted are refused as such rather than reported unknown.
TEST(AclCheck, UngrantedWindowAndWebviewCommandsAreKnownAndRefused) {
  // Every command allowed by a core:window or core:webview permission must be known; those the
  // shell may not call are counted and must be refused to the overlay as well.
  const Authority& authority = program_authority();
  std::map<std::string, int> ungranted;
  for (const auto& manifest : fw::acl::stock_manifests()) {
    if (manifest.name != "core:window" && manifest.name != "core:webview") continue;
    for (const auto& permission : manifest.permissions) {
      for (const auto& command : permission.allow) {
        EXPECT_TRUE(authority.known(command)) << command;
        if (!authority.allowed(command, "shell", "main", QUrl(kUi), true)) {
          ++ungranted[manifest.name];
          EXPECT_FALSE(authority.allowed(command, "overlay", "overlay", QUrl(kUi), true)) << command;
        }
      }
    }
  }
  // 13 web-view and 46 window commands stay ungranted; a change to either capability or the stock
  // manifests moves these numbers.
  EXPECT_EQ(ungranted, (std::map<std::string, int>{{"core:webview", 13}, {"core:window", 46}}));
  // Spot checks on specific commands that must stay known even though no capability here grants
  // them.
  for (const char* command : {"plugin:window|set_size", "plugin:window|hide", "plugin:window|unminimize",
                              "plugin:webview|webview_close", "plugin:webview|print"})
    EXPECT_TRUE(authority.known(command)) << command;
}

// Gathers every command from five service manifests, plus process exit, and expects each one to be
// refused to every kind of caller.
TEST(AclCheck, ServiceCommandsNobodyGrantsAreRefusedEverywhere) {
  std::vector<std::string> commands = {"plugin:process|exit"};
  for (const auto& manifest : fw::acl::stock_manifests()) {
    if (manifest.name != "clipboard-manager" && manifest.name != "opener" &&
        manifest.name != "updater" && manifest.name != "window-state" && manifest.name != "log")
      continue;
    for (const auto& permission : manifest.permissions)
      commands.insert(commands.end(), permission.allow.begin(), permission.allow.end());
  }
  // Guards against the manifest names matching nothing, which would leave only the single seeded
  // command and make the loop prove little.
  ASSERT_GE(commands.size(), 6u);

  // Only the caller fields are used; the command field stays empty because each command from the
  // list is substituted in.
  const Call callers[] = {
      {"", "shell", "main", kUi, true, false},
      {"", "overlay", "overlay", kUi, true, false},
      {"", "app-alvik", "main", "https://alvik.velkaro.com/", false, false},
      {"", "popup-1", "popup-1", "https://alvik.velkaro.com/", false, false},
  };
  const Authority& authority = program_authority();
  for (const auto& command : commands) {
    for (const auto& c : callers)
      EXPECT_FALSE(call(authority, command, c.webview, c.window, c.url, c.local))
          << command << " from " << c.webview;
  }
}

// A deny only overrides allows within the capability's own context, local or remote, and its own
// web-view labels.
TEST(AclCheck, DenyWinsForItsOwnContextAndLabels) {
  const Manifest demo{"demo",
                      std::nullopt,
                      {{"allow-ping", {"plugin:demo|ping"}, {}},
                       {"deny-ping", {}, {"plugin:demo|ping"}}}};
  // The aggregate fields used here are: identifier, a string, local, remote URLs, windows, web
  // views, permissions.
  Authority authority({demo});
  const auto ping = [&](const char* webview, const char* url, bool local) {
    return authority.allowed("plugin:demo|ping", webview, "main", QUrl(url), local);
  };
  ASSERT_EQ(authority.add_capability({"ui", "", true, {}, {}, {"*"}, {"demo:allow-ping"}}),
            std::nullopt);
  ASSERT_EQ(authority.add_capability({"web", "", false, {"https://x.example/*"}, {}, {"*"},
                                      {"demo:allow-ping", "demo:deny-ping"}}),
            std::nullopt);
  // The remote capability holds both allow and deny, so the deny wins there, while the local
  // capability still admits the call.
  EXPECT_FALSE(ping("any", "https://x.example/", false));
  EXPECT_TRUE(ping("any", kUi, true));

  // A local deny for the "shell" label alone refuses that label and leaves other local views
  // admitted.
  ASSERT_EQ(authority.add_capability({"no-shell", "", true, {}, {}, {"shell"}, {"demo:deny-ping"}}),
            std::nullopt);
  EXPECT_FALSE(ping("shell", kUi, true));
  EXPECT_TRUE(ping("other", kUi, true));
}

// A capability with a window pattern and no web-view patterns admits any web-view label inside a
// matching window.
TEST(AclCheck, WindowPatternsAdmitAnyViewOfThatWindow) {
  Authority authority(program_manifests());
  ASSERT_EQ(authority.add_capability({"win", "", true, {}, {"main"}, {}, {"allow-shell-info"}}),
            std::nullopt);
  EXPECT_TRUE(authority.allowed("shell_info", "whatever", "main", QUrl(kUi), true));
  EXPECT_FALSE(authority.allowed("shell_info", "whatever", "overlay", QUrl(kUi), true));
}

// A rejected capability must leave the commands and entries unchanged, and its error must name the
// offending permission or URL.
TEST(AclResolution, BadCapabilityFailsAndAddsNothing) {
  auto manifests = program_manifests();
  // Two manifests whose defaults refer to each other form a cycle, which resolution must report.
  manifests.push_back({"loop-a", std::vector<std::string>{"loop-b:default"}, {}});
  manifests.push_back({"loop-b", std::vector<std::string>{"loop-a:default"}, {}});
  Authority authority(std::move(manifests));
  ASSERT_EQ(authority.add_capability(qel::manifest::shell_capability()), std::nullopt);
  const auto commands = authority.commands();
  const auto entries = authority.entry_count();

  struct Bad {
    std::vector<std::string> permissions;
    std::vector<std::string> remote_urls;
    const char* named;  // what the error must point at
  };
  // Covers an unknown permission, an unknown permission in a known manifest, an unknown manifest,
  // the log default set, the cycle, a host wildcard, a missing scheme and an out-of-range port;
  // the cycle only has to name a "loop-" manifest.
  const Bad cases[] = {
      {{"allow-no-such-command"}, {}, "allow-no-such-command"},
      {{"core:window:allow-teleport"}, {}, "core:window:allow-teleport"},
      {{"nowhere:allow-x"}, {}, "nowhere"},
      {{"log:default"}, {}, "log"},
      {{"loop-a:default"}, {}, "loop-"},
      {{}, {"https://*.velkaro.com/*"}, "https://*.velkaro.com/*"},
      {{}, {"alvik.velkaro.com/*"}, "alvik.velkaro.com/*"},
      {{}, {"https://alvik.velkaro.com:99999/*"}, "99999"},
  };
  for (const auto& bad : cases) {
    // Each bad case also carries allow-web-notify for the shell, so the check at the end shows
    // that not even the valid part of the capability was added.
    Capability capability{"bad", "", true, bad.remote_urls, {}, {"shell"}, {"allow-web-notify"}};
    capability.permissions.insert(capability.permissions.end(), bad.permissions.begin(),
                                  bad.permissions.end());
    const auto error = authority.add_capability(capability);
    ASSERT_TRUE(error.has_value()) << bad.named;
    EXPECT_THAT(*error, HasSubstr(bad.named));
    EXPECT_EQ(authority.commands(), commands);
    EXPECT_EQ(authority.entry_count(), entries);
    EXPECT_FALSE(authority.allowed("web_notify", "shell", "main", QUrl(kUi), true));
  }
}

TEST(AclCheck, RefusalText) {
  EXPECT_EQ(fw::acl::not_allowed_text("web_notify"), "Command web_notify not allowed by ACL");
}

// Patterns must match the whole label and are case-sensitive. "*" matches any run, including an
// empty run and one with "/" or "."; "?" matches exactly one character; brackets hold a set, a
// range, or a negated set after "!".
TEST(AclGlob, MatchesWholeLabels) {
  const struct {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {
      {"shell", "shell", true},       {"shell", "shell2", false},
      {"shell", "Shell", false},      {"app-*", "app-alvik", true},
      {"app-*", "app-", true},        {"app-*", "xapp-alvik", false},
      {"*", "a/b.c", true},           {"popup-?", "popup-1", true},
      {"popup-?", "popup-12", false}, {"popup-?", "popup-", false},
      {"app-[ab]*", "app-belvi", true}, {"app-[ab]*", "app-corra", false},
      {"app-[!a]*", "app-alvik", false}, {"app-[!a]*", "app-dessa", true},
      {"tab-[0-9]", "tab-7", true},   {"tab-[0-9]", "tab-x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fw::acl::Glob(c.pattern).matches(c.label), c.match) << c.pattern << " ~ " << c.label;
}

TEST(AclUrlPattern, MatchesSchemeHostPortAndPath) {
  const struct {
    const char* pattern;
    const char* url;
    bool match;
  } cases[] = {
      {"https://belvi.velkaro.com/*", "https://belvi.velkaro.com/", true},
      {"https://belvi.velkaro.com/*", "https://belvi.velkaro.com", true},
      {"https://belvi.velkaro.com/*", "https://belvi.velkaro.com/a/b?q=1#f", true},
      {"https://belvi.velkaro.com/*", "HTTPS://Belvi.Velkaro.COM/x", true},
      {"https://belvi.velkaro.com/*", "https://belvi.velkaro.com:443/x", true},
      {"https://belvi.velkaro.com/*", "https://user@belvi.velkaro.com/x", true},
      {"https://belvi.velkaro.com/*", "https://belvi.velkaro.com:8443/x", false},
      {"https://belvi.velkaro.com/*", "http://belvi.velkaro.com/x", false},
      {"https://belvi.velkaro.com/*", "wss://belvi.velkaro.com/x", false},
      {"https://belvi.velkaro.com/*", "https://x.belvi.velkaro.com/", false},
      {"https://belvi.velkaro.com/*", "https://belvi.velkaro.com.evil.example/", false},
      {"https://belvi.velkaro.com/*", "not a url", false},
      {"https://Belvi.Velkaro.com:443/*", "https://belvi.velkaro.com/x", true},
      {"http://localhost:8080/*", "http://localhost:8080/", true},
      {"http://localhost:8080/*", "http://localhost/", false},
      {"https://h.example/app/*.html", "https://h.example/app/a/b.html", true},
      {"https://h.example/app/*.html", "https://h.example/app/a.htm", false},
      {"https://h.example/app/*", "https://h.example/app", false},
      {"https://h.example/[x]/*", "https://h.example/[x]/y", true},
      {"https://h.example/[x]/*", "https://h.example/x/y", false},
      {"https://h.example/a b/*", "https://h.example/a%20b/y", true},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto pattern = fw::acl::UrlPattern::parse(c.pattern, error);
    ASSERT_TRUE(pattern.has_value()) << c.pattern << ": " << error;
    EXPECT_EQ(pattern->matches(QUrl(c.url)), c.match) << c.pattern << " ~ " << c.url;
  }
}

// Rejects an empty text, a missing or empty scheme, a missing host or path, a host wildcard, a bad
// port, user info, a query and a colon path segment; each error must quote the rejected text.
TEST(AclUrlPattern, RefusesWhatItCannotMatchFaithfully) {
  for (const char* text : {"", "belvi.velkaro.com/*", "://belvi.velkaro.com/*", "https:///*",
                           "https://belvi.velkaro.com", "https://*.velkaro.com/*",
                           "https://belvi.velkaro.com:99999/*", "https://u@belvi.velkaro.com/*",
                           "https://belvi.velkaro.com/*?q", "https://belvi.velkaro.com/:id"}) {
    std::string error;
    EXPECT_FALSE(fw::acl::UrlPattern::parse(text, error).has_value()) << text;
    EXPECT_THAT(error, HasSubstr(text));
  }
}

}  // namespace

/*
 * Pins down the app registry that build_registry returns: four rows in a fixed order, with their
 * origins, paths, colours, SSO clients and destinations, and the helpers that read those rows.
 * app_by_key matches a key exactly, identity_provider_app finds the one row without an SSO client,
 * and app_start_url joins a row's origin and start path. authorize_url and authorize_url_text
 * build the identity provider's login link with form_urlencode, and the tests check it byte for
 * byte and with origin_matches. The death test shows that a registry with no identity-provider
 * row, or a row that cannot form a valid start URL, ends the program rather than returning a
 * value.
 */
#include "src/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qel::registry;

namespace {

// Compares URLs in their encoded byte form, so a test sees percent escapes exactly as QUrl would
// send them, not a decoded display string.
std::string encoded(const QUrl& url) { return url.toEncoded().toStdString(); }

}  // namespace

TEST(Registry, RowsInRegistryOrder) {
  const std::vector<RegistryApp> apps = build_registry();
  // This is an ASSERT so the loop below, which indexes four rows by position, never reads past the
  // end of the vector.
  ASSERT_EQ(apps.size(), 4u);

  struct Row {
    const char* key;
    const char* name;
    const char* origin;
    const char* startPath;
    const char* color;
    const char* clientId;  // null: no SSO client
    // Only the number of destinations is checked here; their contents are checked in
    // PathListsAndDestinations.
    size_t destinations;
  };
  const Row rows[] = {
      {"alvik", "QEL Alvik", "https://alvik.velkaro.com", "/home", "#2f56d9", nullptr, 11},
      {"belvi", "Belvi", "https://belvi.velkaro.com", "/dashboard", "#3b82f6", "belvi_app", 10},
      {"corra", "Corra", "https://corra.velkaro.com", "/", "#1e6fd9", "discipline_attendance", 10},
      {"dessa", "Dessa", "https://dessa.velkaro.com", "/app", "#005EF9", "dessa", 7},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(rows[i].key);
    const RegistryApp& app = apps[i];
    EXPECT_EQ(app.key, rows[i].key);
    EXPECT_EQ(app.name, rows[i].name);
    EXPECT_EQ(app.origin, rows[i].origin);
    // base is empty for every row, so start and callback URLs come from the origin alone.
    EXPECT_EQ(app.base, "");
    EXPECT_EQ(app.startPath, rows[i].startPath);
    EXPECT_EQ(app.color, rows[i].color);
    EXPECT_EQ(app.destinations.size(), rows[i].destinations);
    // A row without a client is the identity provider; every other row has the same callback path,
    // which goes into the authorize link's redirect_uri.
    if (rows[i].clientId == nullptr) {
      EXPECT_FALSE(app.sso.has_value());
    } else {
      ASSERT_TRUE(app.sso.has_value());
      EXPECT_EQ(app.sso->clientId, rows[i].clientId);
      EXPECT_EQ(app.sso->callbackPath, "/sso/callback");
    }
  }

  // The constants other modules build policies from are the rows' origins.
  EXPECT_EQ(apps[0].origin, kAlvikOrigin);
  EXPECT_EQ(apps[1].origin, kBelviOrigin);
  EXPECT_EQ(apps[2].origin, kCorraOrigin);
  EXPECT_EQ(apps[3].origin, kDessaOrigin);
}

TEST(Registry, PathListsAndDestinations) {
  const std::vector<RegistryApp> apps = build_registry();
  using Paths = std::vector<std::string>;
  EXPECT_EQ(apps[0].login_paths, Paths{"/login"});
  // Corra's login path is the site root, so a page at "/" counts as its login page.
  EXPECT_EQ(apps[2].login_paths, Paths{"/"});
  EXPECT_EQ(apps[0].neutral_paths,
            (Paths{"/about", "/contact", "/apps", "/verify/", "/download", "/desktop/"}));
  EXPECT_EQ(apps[2].neutral_paths, (Paths{"/sso/", "/callback"}));
  // Alvik has no route patterns; Belvi and Dessa list theirs, with an :id placeholder, in the
  // order given.
  EXPECT_TRUE(apps[0].route_patterns.empty());
  EXPECT_EQ(apps[1].route_patterns, (Paths{"/quizzes/:id/take", "/quiz/:id"}));
  EXPECT_EQ(apps[3].route_patterns, (Paths{"/app/meet/:id", "/meet/:id"}));

  // A destination carrying a query is kept exactly as written.
  const Destination& today = apps[2].destinations.front();
  EXPECT_EQ(today.label, "Today");
  EXPECT_EQ(today.path, "/attendance?view=day");
  EXPECT_EQ(today.keywords, "register now");
  EXPECT_EQ(apps[2].destinations[2].path, "/attendance?view=week");

  // The label keeps its ampersand as plain text, not escaped.
  EXPECT_EQ(apps[0].destinations[1].label, "Timetable & calendar");
  EXPECT_EQ(apps[3].destinations.back().path, "/app/feed/reels");
}

TEST(Registry, AppByKeyIsExact) {
  const std::vector<RegistryApp> apps = build_registry();
  // app_by_key returns a pointer into the vector it was given, so these checks compare addresses,
  // not copies.
  EXPECT_EQ(app_by_key(apps, "alvik"), &apps[0]);
  EXPECT_EQ(app_by_key(apps, "dessa"), &apps[3]);
  // Matching is exact: a different case, a trailing blank or an empty key finds nothing, not some
  // nearby row.
  EXPECT_EQ(app_by_key(apps, "Alvik"), nullptr);
  EXPECT_EQ(app_by_key(apps, "alvik "), nullptr);
  EXPECT_EQ(app_by_key(apps, ""), nullptr);
}

TEST(Registry, IdentityProviderIsTheRowWithoutSso) {
  std::vector<RegistryApp> apps = build_registry();
  EXPECT_EQ(&identity_provider_app(apps), &apps[0]);

  // Found by the missing client, not by key or position.
  std::swap(apps[0], apps[2]);
  // After the swap Alvik sits at index 2 and is still returned, so the lookup goes by the empty
  // sso field.
  EXPECT_EQ(identity_provider_app(apps).key, "alvik");
}

TEST(Registry, StartUrls) {
  const std::vector<RegistryApp> apps = build_registry();
  EXPECT_EQ(encoded(app_start_url(apps[0])), "https://alvik.velkaro.com/home");
  EXPECT_EQ(encoded(app_start_url(apps[1])), "https://belvi.velkaro.com/dashboard");
  // A start path of "/" gives a URL ending in a single slash, not a doubled one.
  EXPECT_EQ(encoded(app_start_url(apps[2])), "https://corra.velkaro.com/");
  EXPECT_EQ(encoded(app_start_url(apps[3])), "https://dessa.velkaro.com/app");
  EXPECT_EQ(app_start_url(apps[2]).path(), "/");
  // origin_matches accepts every start URL for the origin of its own row.
  for (const RegistryApp& app : apps) EXPECT_TRUE(origin_matches(app.origin, app_start_url(app)));
}

TEST(Registry, AuthorizeUrlsAreByteExact) {
  const std::vector<RegistryApp> apps = build_registry();
  // Alvik has no SSO client, so there is no authorize link for it.
  EXPECT_FALSE(authorize_url(apps, apps[0]).has_value());

  // Indexed with i - 1 below because the loop starts at index 1, the first SSO row.
  const char* expected[] = {
      "https://alvik.velkaro.com/login?client_id=belvi_app"
      "&redirect_uri=https%3A%2F%2Fbelvi.velkaro.com%2Fsso%2Fcallback&response_type=code",
      "https://alvik.velkaro.com/login?client_id=discipline_attendance"
      "&redirect_uri=https%3A%2F%2Fcorra.velkaro.com%2Fsso%2Fcallback&response_type=code",
      "https://alvik.velkaro.com/login?client_id=dessa"
      "&redirect_uri=https%3A%2F%2Fdessa.velkaro.com%2Fsso%2Fcallback&response_type=code",
  };
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(apps[i].key);
    const std::optional<QUrl> url = authorize_url(apps, apps[i]);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(authorize_url_text(apps, apps[i]), expected[i - 1]);
    EXPECT_EQ(encoded(*url), expected[i - 1]);
    // The text form and the QUrl form must give the same bytes in both QUrl encodings, and the
    // link must go to Alvik's /login.
    EXPECT_EQ(url->toString(QUrl::FullyEncoded).toStdString(), expected[i - 1]);
    EXPECT_TRUE(origin_matches(kAlvikOrigin, *url));
    EXPECT_EQ(url->path(), "/login");
  }
}

TEST(Registry, AuthorizeUrlKeepsEncodedQueryBytes) {
  // A blank as '+', an encoded '+', '/' and '~' must reach the identity
  // provider as form encoding writes them.
  std::vector<RegistryApp> apps = build_registry();
  // This client id holds a blank, a tilde, a plus, a slash and a non-ASCII letter, so each kind of
  // escape is tested.
  apps[1].sso->clientId = "a b~c+d/é";
  const char* expected =
      "https://alvik.velkaro.com/login?client_id=a+b%7Ec%2Bd%2F%C3%A9"
      "&redirect_uri=https%3A%2F%2Fbelvi.velkaro.com%2Fsso%2Fcallback&response_type=code";
  EXPECT_EQ(authorize_url_text(apps, apps[1]), expected);
  // QUrl cannot carry "%7E": it writes the unreserved '~' bare and keeps every other byte.
  const std::optional<QUrl> url = authorize_url(apps, apps[1]);
  ASSERT_TRUE(url.has_value());
  // Putting the tilde's escape back by hand makes the QUrl bytes equal to the text form, which
  // shows that the tilde is the only difference.
  EXPECT_EQ(QString::fromLatin1(url->toEncoded()).replace("~", "%7E").toStdString(), expected);
  EXPECT_FALSE(authorize_url_text(apps, apps[0]).has_value());
}

TEST(Registry, AuthorizeUrlNoneWhenRedirectDoesNotParse) {
  std::vector<RegistryApp> apps = build_registry();
  // A blank in the host means the redirect URL does not parse, and authorize_url returns nothing
  // rather than a partial link.
  apps[1].origin = "https://bad host";
  EXPECT_FALSE(authorize_url(apps, apps[1]).has_value());
}

TEST(Registry, OriginMatches) {
  struct Case {
    const char* origin;
    const char* url;
    bool match;
  };
  // An explicit default port (443 for https and wss, 80 for http), userinfo, and upper-case scheme
  // or host still match. Another port, another scheme, a trailing dot, a subdomain, a longer host
  // ending in the same name, and URLs with no host do not match.
  const Case cases[] = {
      {kBelviOrigin, "https://belvi.velkaro.com/dashboard", true},
      {kBelviOrigin, "https://belvi.velkaro.com", true},
      {kBelviOrigin, "https://belvi.velkaro.com:443/any/path?q=1#f", true},
      {kBelviOrigin, "https://user:pw@belvi.velkaro.com/", true},
      {kBelviOrigin, "https://BELVI.Velkaro.COM/x", true},
      {kBelviOrigin, "HTTPS://belvi.velkaro.com/x", true},
      {kBelviOrigin, "https://belvi.velkaro.com:8443/", false},
      {kBelviOrigin, "http://belvi.velkaro.com/", false},
      {kBelviOrigin, "https://belvi.velkaro.com./", false},
      {kBelviOrigin, "https://www.belvi.velkaro.com/", false},
      {kBelviOrigin, "https://alvik.velkaro.com/", false},
      {kBelviOrigin, "https://belvi.velkaro.com.example.org/", false},
      {kBelviOrigin, "about:blank", false},
      {kBelviOrigin, "data:text/html,<p>hi</p>", false},
      {"", "about:blank", false},
      {"http://localhost", "http://localhost:80/", true},
      {"http://localhost:8080", "http://localhost:8080/x", true},
      {"http://localhost", "http://localhost:8080/x", false},
      {"https://localhost:80", "https://localhost:80/", true},
      {"wss://belvi.velkaro.com", "wss://belvi.velkaro.com:443/socket", true},
      {"http://[::1]:8080", "http://[::1]:8080/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " vs " + c.url);
    EXPECT_EQ(origin_matches(c.origin, QUrl(QString::fromUtf8(c.url))), c.match);
  }
  // An empty QUrl never matches, even against a real origin.
  EXPECT_FALSE(origin_matches(kBelviOrigin, QUrl()));
}

TEST(Registry, FormUrlencode) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty input gives an empty string with no separator, and an empty value still writes its '='.
  EXPECT_EQ(form_urlencode({}), "");
  EXPECT_EQ(form_urlencode(Pairs{{"k", ""}}), "k=");
  EXPECT_EQ(form_urlencode(Pairs{{"a b", "c  d"}}), "a+b=c++d");
  EXPECT_EQ(form_urlencode(Pairs{{"keep", "AZaz09*-._"}}), "keep=AZaz09*-._");
  // Only letters, digits and *-._ pass through unchanged. A blank becomes '+', and every other
  // byte, including '~' and !'(), becomes a %XX escape.
  EXPECT_EQ(form_urlencode(Pairs{{"tilde", "~"}, {"bang", "!'()"}}), "tilde=%7E&bang=%21%27%28%29");
  EXPECT_EQ(form_urlencode(Pairs{{"q", "a&b=c+d%e"}}), "q=a%26b%3Dc%2Bd%25e");
  EXPECT_EQ(form_urlencode(Pairs{{"u", "https://x/y?z"}}), "u=https%3A%2F%2Fx%2Fy%3Fz");
  // Non-ASCII text is encoded as its UTF-8 bytes, so é becomes the two escapes %C3%A9.
  EXPECT_EQ(form_urlencode(Pairs{{"é", "日"}}), "%C3%A9=%E6%97%A5");
  EXPECT_EQ(form_urlencode(Pairs{{"nl", "\n\x7f"}}), "nl=%0A%7F");
}

TEST(RegistryDeathTest, BrokenInvariantsFault) {
  // The threadsafe style runs the test binary again for each death check, which keeps the check
  // sound when the process already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<RegistryApp> apps = build_registry();
  // Dropping the first row removes Alvik and leaves only SSO rows, so no identity provider can be
  // found.
  std::vector<RegistryApp> without_idp(apps.begin() + 1, apps.end());
  EXPECT_DEATH(identity_provider_app(without_idp), "Alvik is in the registry");
  // authorize_url also needs the identity provider, so it fails with the same message.
  EXPECT_DEATH(authorize_url(without_idp, without_idp[0]), "Alvik is in the registry");

  RegistryApp broken = apps[0];
  broken.origin = "";
  // An empty origin together with a relative start path cannot form a valid start URL, so
  // app_start_url stops the program instead of returning a bad URL.
  broken.startPath = "home";
  EXPECT_DEATH(app_start_url(broken), "valid start url");
}

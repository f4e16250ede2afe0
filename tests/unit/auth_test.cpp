// The session's pure decisions: focus-session routes.
#include <gtest/gtest.h>

#include "src/auth.h"
#include "src/registry.h"

namespace {

// Each row pairs a route pattern with a path. An ":id" segment takes only a non-empty segment that
// is not one of the words refused here: new, history, create, public. Slashes at the ends are
// tolerated, even doubled. An empty inner segment or an extra segment fails. Literal segments
// compare case-sensitively.
TEST(FocusSession, RouteMatching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/quizzes/:id/take", "/quizzes/42/take", true},
      {"/quizzes/:id/take", "/quizzes/new/take", false},
      {"/quiz/:id", "/quiz/history", false},
      {"/quiz/:id", "/quiz/History", true},  // exclusions are case-sensitive
      {"/quiz/:id", "/quiz/42/", true},
      {"/quiz/:id", "/quiz//42", false},
      {"/quiz/:id", "/quiz/", false},
      {"/quiz/:id", "/Quiz/42", false},
      {"/app/meet/:id", "/app/meet/create", false},
      {"/app/meet/:id", "/app/meet/public", false},
      {"/app/meet/:id", "/app/meet/abc", true},
      {"/meet/:id", "//meet/abc//", true},
      {"/meet/:id", "/meet/abc/x", false},
  };
  // Pattern and path go into the failure message so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(qel::auth::route_matches(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

// Each case gives one optional URL per registry row, in build_registry order. The expected result
// is the key of the first row whose URL matches one of its own focus routes, or nothing. The query
// and fragment are ignored, and with two matching rows the earlier one wins.
TEST(FocusSession, FirstMatchingAppInRegistryOrder) {
  auto rows = qel::registry::build_registry();  // alvik, belvi, corra, dessa
  auto at = [](const char* url) { return std::optional<QUrl>(QUrl(url)); };
  const std::optional<QUrl> none;
  struct Case {
    std::vector<std::optional<QUrl>> urls;
    std::optional<std::string> want;
  } cases[] = {
      {{none, none, none, none}, std::nullopt},
      {{none, at("https://belvi.velkaro.com/quizzes/42/take"), none, none}, "belvi"},
      {{none, at("https://belvi.velkaro.com/quiz/42?x=1#frag"), none, none}, "belvi"},
      {{none, at("https://belvi.velkaro.com/quizzes/new/take"), none, none}, std::nullopt},
      {{none, none, none, at("https://dessa.velkaro.com/meet/abc")}, "dessa"},
      {{none, at("https://belvi.velkaro.com/quiz/1"), none, at("https://dessa.velkaro.com/meet/abc")}, "belvi"},
      // A matching path on another origin does not count.
      {{none, at("https://dessa.velkaro.com/quiz/1"), none, none}, std::nullopt},
      {{at("https://alvik.velkaro.com/quiz/1"), none, none, none}, std::nullopt},
      // Escapes are not decoded: "%2F" stays inside one segment.
      {{none, at("https://belvi.velkaro.com/quiz/a%2Fb"), none, none}, "belvi"},
  };
  // The index is printed on failure because the rows have no name of their own.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(qel::auth::match_focus_route(rows, cases[i].urls), cases[i].want) << i;
}

}  // namespace

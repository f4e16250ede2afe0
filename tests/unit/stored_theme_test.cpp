#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/theme.h"

namespace {

using nlohmann::json;
using Opt = std::optional<json>;

// The theme the window starts in resolves the stored settings as the UI does.
TEST(StoredTheme, ResolvesTheStoredSettingsAsTheUiDoes) {
  struct Case {
    Opt preference, account;
    bool system_dark;
    const char* expected;
  };
  const Case cases[] = {
      {json("dark"), std::nullopt, false, "dark"},
      {json("light"), json("dark"), true, "light"},
      {json("alvik"), json("dark"), false, "dark"},
      {std::nullopt, json("dark"), false, "dark"},       // no preference stored: "alvik"
      {json("alvik"), json("blue"), true, "dark"},       // no usable account theme: the system's
      {json("alvik"), std::nullopt, false, "light"},
      {json("system"), json("dark"), false, "light"},
      {json("sepia"), json("dark"), true, "dark"},       // unknown: the system's, as in the UI
      {json(42), json("dark"), false, "dark"},           // not a text: "alvik"
      {json("Dark"), std::nullopt, false, "light"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preference.value_or(json()).dump() + " / " + c.account.value_or(json()).dump());
    EXPECT_EQ(qel::theme::stored_theme(c.preference, c.account, c.system_dark), c.expected);
  }
}

}  // namespace

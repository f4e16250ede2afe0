/*
 * Unit tests for the shell's pure helpers, each called directly with fixed inputs. They cover the
 * first-run main window geometry for an optional monitor size, the app area left inside the client
 * after insets, and when an app view counts as visible. They also check how a stored setting reads
 * as on or off, and the exact text of the shell-info JSON reply built from the registry rows.
 */
#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "src/commands.h"
#include "src/lib.h"
#include "src/registry.h"
#include "src/webviews.h"

namespace {

// One table row: the monitor size passed in (none when unknown), and the inner size, minimum size
// and maximized flag expected back.
struct GeometryCase {
  std::optional<QSizeF> monitor;
  QSizeF inner, minimum;
  bool maximized;
};

TEST(MainGeometry, FirstRunTable) {
  // The 800x600 row shows the minimum shrinking to the inner size on a small monitor.
  const GeometryCase cases[] = {
      {QSizeF(1920, 1080), {1320, 840}, {900, 580}, false},
      {QSizeF(1536, 864), {1320, 794}, {900, 580}, false},
      {QSizeF(1440, 900), {1320, 828}, {900, 580}, false},
      {std::nullopt, {1320, 828}, {900, 580}, false},
      {QSizeF(1366, 768), {1284, 706}, {900, 580}, true},
      {QSizeF(1280, 720), {1203, 662}, {900, 580}, true},
      {QSizeF(800, 600), {752, 552}, {752, 552}, true},
      // Both comparisons are strict.
      {QSizeF(1400, 860), {1316, 791}, {900, 580}, false},
      {QSizeF(1399, 1200), {1315, 840}, {900, 580}, true},
      {QSizeF(1600, 859), {1320, 790}, {900, 580}, true},
  };
  for (const auto& c : cases) {
    auto g = qel::main_geometry(c.monitor);
    // Labels any failure with the monitor size, or "none" when there is no monitor.
    SCOPED_TRACE(c.monitor ? QString("%1x%2").arg(c.monitor->width()).arg(c.monitor->height()).toStdString() : "none");
    EXPECT_EQ(g.inner, c.inner);
    EXPECT_EQ(g.minimum, c.minimum);
    EXPECT_EQ(g.maximized, c.maximized);
    // Centering is always expected to be the reverse of maximizing.
    EXPECT_EQ(g.centered, !c.maximized);
  }
}

TEST(ShellLayout, AppAreaFromInsets) {
  using qel::webviews::app_area;
  using qel::webviews::Insets;
  QSizeF client(1320, 840);
  EXPECT_EQ(app_area(client, Insets{0, 40, 0, 0}, false), QRectF(0, 40, 1320, 800));
  // Insets run left, top, right, bottom: width 1320-10-20=1290, height 840-40-30=770.
  EXPECT_EQ(app_area(client, Insets{10, 40, 20, 30}, false), QRectF(10, 40, 1290, 770));
  // Larger than the window: an empty area, never a negative one.
  EXPECT_EQ(app_area(client, Insets{1000, 500, 1000, 500}, false), QRectF(1000, 500, 0, 0));
  // Full size ignores the insets.
  EXPECT_EQ(app_area(client, Insets{10, 40, 20, 30}, true), QRectF(0, 0, 1320, 840));
}

// An app shows only if it is active and loaded, and nothing covers it; being full size does not
// hide it.
TEST(ShellLayout, VisibleOnlyWhenActiveLoadedAndUncovered) {
  qel::webviews::ShellState s;
  EXPECT_FALSE(qel::webviews::app_visible(s, "alvik"));  // no active app
  s.active = "alvik";
  EXPECT_FALSE(qel::webviews::app_visible(s, "alvik"));  // not loaded yet
  s.loaded.insert("alvik");
  EXPECT_TRUE(qel::webviews::app_visible(s, "alvik"));
  EXPECT_FALSE(qel::webviews::app_visible(s, "belvi"));
  s.covered = true;
  EXPECT_FALSE(qel::webviews::app_visible(s, "alvik"));
  s.covered = false;
  s.full_size = true;
  EXPECT_TRUE(qel::webviews::app_visible(s, "alvik"));
}

TEST(Settings, OnlyJsonFalseTurnsASettingOff) {
  using nlohmann::json;
  EXPECT_FALSE(qel::setting_on(json(false)));
  // The string "false", zero, null and empty containers all still count as on.
  for (const auto& v : {json(true), json("false"), json(0), json(nullptr), json::array(), json::object()})
    EXPECT_TRUE(qel::setting_on(v)) << v.dump();
  // An absent setting counts as on.
  EXPECT_TRUE(qel::setting_on(std::nullopt));
}

TEST(ShellInfo, ReplyKeysAndOrder) {
  auto rows = qel::registry::build_registry();
  // Uses os "linux", an empty webview name and updater false; rfind at position 0 below checks
  // that the text starts with that prefix.
  auto info = qel::commands::shell_info_json(rows, "linux", "", false);
  std::string text = info.dump();
  // Key order is part of the reply.
  EXPECT_EQ(text.rfind("{\"version\":\"0.2.1\",\"env\":\"production\",\"os\":\"linux\",\"webview\":\"\",\"apps\":[", 0), 0u);
  EXPECT_NE(text.find(",\"updater\":false}"), std::string::npos);
  ASSERT_EQ(info["apps"].size(), 4u);
  const auto& alvik = info["apps"][0];
  std::vector<std::string> keys;
  // Reads the first app's keys in iteration order, so the expected list pins their order.
  for (auto it = alvik.begin(); it != alvik.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "name", "description", "origin", "base", "startPath", "color", "sso",
                                            "destinations"}));
  EXPECT_TRUE(alvik["sso"].is_null());
  EXPECT_EQ(info["apps"][1]["sso"].dump(), R"({"clientId":"belvi_app","callbackPath":"/sso/callback"})");
  EXPECT_EQ(info["apps"][2]["destinations"][0].dump(),
            R"({"label":"Today","path":"/attendance?view=day","keywords":"register now"})");
  // Compact: no white space outside strings (the texts themselves hold blanks).
  bool in_string = false, escaped = false;
  std::string outside;
  // Tracks whether each character is inside a string literal, honouring backslash escapes, so that
  // only whitespace outside strings is collected.
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      outside += c;
    }
  }
  EXPECT_EQ(outside, "");
  // The text does hold a space inside its strings, so the empty-outside check above is not passed
  // trivially.
  EXPECT_NE(text.find(' '), std::string::npos);
}

}  // namespace

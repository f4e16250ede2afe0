/*
 * Checks the JSON helpers: parse_json turns text into a value, or into an empty result with a
 * cause written to a string, and pretty_json writes a value out as bytes that parse_json reads
 * back as the same value.
 */
#include "framework/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Builds depth opening brackets and then as many closing ones, so nested(512) is an array 512
// levels deep.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Json, ParseRefusesWhatCannotBeWrittenBackAndNamesWhy) {
  struct Case {
    std::string text;
    const char* cause;  // null: parses
  } cases[] = {
      {nested(512), nullptr},
      {nested(513), "nested deeper than 512 levels"},
      {nested(60000), "nested deeper than 512 levels"},
      {"{\"a\":" + std::string(600, '{') + "}", "nested deeper than 512 levels"},
      // Brackets inside strings are text, not nesting.
      {"[\"" + std::string(2000, '[') + "\"]", nullptr},
      {R"(["\"[[[["])", nullptr},
      {R"({"k": "\ud800"})", "a string holds a lone surrogate (invalid UTF-16)"},
      {R"({"k": "\udc00x"})", "a string holds a lone surrogate (invalid UTF-16)"},
      {R"({"k": "\ud83d\ude00"})", nullptr},
      {R"({"k": 1e400})", "a number is out of range"},
      {R"({"k": -1e400})", "a number is out of range"},
      {R"({"k": 18446744073709551616})", nullptr},  // beyond 64 bits: kept as a float
      {"{\"k\": \"\xff\"}", "a string holds invalid UTF-8"},
      {R"({"k": )", "malformed JSON at byte 7"},
      {"", "malformed JSON at byte 1"},
  };
  // Each cause names the first fault. A malformed position counts bytes from one and points just
  // past where the text ran out, so the six bytes of `{"k": ` give byte 7 and empty text gives
  // byte 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::string cause;
    auto parsed = fw::parse_json(c.text, &cause);
    EXPECT_EQ(parsed.has_value(), c.cause == nullptr);
    if (c.cause) {
      EXPECT_EQ(cause, c.cause);
    }
  }
}

TEST(Json, PrettyFormMatchesTwoSpaceIndentationAndStaysLinearInDepth) {
  const json shallow = {{"theme", "dark"}, {"recent", json::array({1, json::object(), json::array()})}, {"n", nullptr}};
  EXPECT_EQ(fw::pretty_json(shallow).toStdString(), shallow.dump(2));
  EXPECT_EQ(fw::pretty_json(json::object()).toStdString(), "{}");

  // Deep values: the saved form grows with the size of the value only.
  auto deep = [](int depth) {
    json v = 1;
    for (int i = 0; i < depth; ++i) v = json::array({v});
    return json{{"k", v}};
  };
  // If every level got a two-space indent, lines would be indented up to about 2·d spaces and the
  // size would grow with the square of the depth. Here, doubling the depth from 250 to 500 may at
  // most about double the size, and 500 levels must stay under 8 KiB.
  const auto small = fw::pretty_json(deep(250)).size();
  const auto large = fw::pretty_json(deep(500)).size();
  EXPECT_LT(large, 2 * small + 1024) << small << " " << large;
  EXPECT_LT(large, 8 * 1024);
  // And it reads back as the same value.
  const QByteArray text = fw::pretty_json(deep(500));
  EXPECT_EQ(fw::parse_json(std::string_view(text.constData(), text.size())), deep(500));
}

}  // namespace

/*
 * Tests the argument readers in command_args. Each reader takes a CallArgs, which holds a JSON
 * object pointer, a flag for a bytes payload and a command name, plus a key. It returns the typed
 * value or throws ArgError, whose text names the key and command, then the cause. The local read
 * helper turns either outcome into one string, so tables of kind, value and expected text can
 * drive every reader. err builds the full error text for key v of command cmd.
 */
#include "src/command_args.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

using namespace qel::commands;
using nlohmann::json;

namespace {

// One entry per reader under test; read dispatches on it.
enum class Kind { Text, OptText, Flag, OptFlag, Number, I64, U64 };

// Reads `key` as `kind` and renders the outcome as one text, so a table can
// hold both successes and error answers.
std::string read(Kind kind, const CallArgs& args, std::string_view key) {
  try {
    switch (kind) {
      case Kind::Text: return "ok " + arg_text(args, key);
      case Kind::OptText: {
        auto v = arg_opt_text(args, key);
        return v ? "ok " + *v : "none";
      }
      case Kind::Flag: return arg_flag(args, key) ? "ok true" : "ok false";
      case Kind::OptFlag: {
        auto v = arg_opt_flag(args, key);
        return v ? (*v ? "ok true" : "ok false") : "none";
      }
      case Kind::Number: return "ok " + std::to_string(arg_number(args, key));
      case Kind::I64: return "ok " + std::to_string(arg_i64(args, key));
      case Kind::U64: return "ok " + std::to_string(arg_u64(args, key));
    }
  } catch (const ArgError& e) {
    return e.what();
  }
  // Every enum value returns inside the switch. This line only gives the function a return for
  // values outside the enum.
  return "unreachable";
}

// Wraps raw JSON text as the value of key "v", so a row can hand any JSON literal to a reader:
// null, numbers, strings, arrays or objects.
std::string read_value(Kind kind, const char* value_json) {
  // json::parse throws on malformed text. A bad row therefore fails the test with an exception
  // instead of yielding an error string.
  const json object = json::parse(std::string("{\"v\":") + value_json + "}");
  return read(kind, CallArgs{&object, false, "cmd"}, "v");
}

// Every value-table error shares this prefix. Only the cause after the colon differs between rows.
std::string err(const std::string& cause) { return "invalid args `v` for command `cmd`: " + cause; }

}  // namespace

// The optional readers give none for null but still refuse a wrong type. Number takes any JSON
// number as a double, so 18446744073709551615 prints rounded to ...616. I64 and U64 refuse every
// float with "invalid type", even 2.0, 1e3 and -0.0. An integer outside the target range gets
// "invalid value" instead.
TEST(CommandArgs, KindsByValue) {
  struct Case {
    Kind kind;
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      // text
      {Kind::Text, R"("abc")", "ok abc"},
      {Kind::Text, R"("")", "ok "},
      {Kind::Text, "null", err("invalid type: null, expected a string")},
      {Kind::Text, "true", err("invalid type: boolean `true`, expected a string")},
      {Kind::Text, "5", err("invalid type: integer `5`, expected a string")},
      {Kind::Text, "-1", err("invalid type: integer `-1`, expected a string")},
      {Kind::Text, "1.5", err("invalid type: floating point `1.5`, expected a string")},
      {Kind::Text, "[1]", err("invalid type: sequence, expected a string")},
      {Kind::Text, R"({"a":1})", err("invalid type: map, expected a string")},
      // optional text
      {Kind::OptText, "null", "none"},
      {Kind::OptText, R"("x")", "ok x"},
      {Kind::OptText, "false", err("invalid type: boolean `false`, expected a string")},
      // flag
      {Kind::Flag, "true", "ok true"},
      {Kind::Flag, "false", "ok false"},
      {Kind::Flag, "null", err("invalid type: null, expected a boolean")},
      {Kind::Flag, "1", err("invalid type: integer `1`, expected a boolean")},
      {Kind::Flag, R"("true")", err(R"(invalid type: string "true", expected a boolean)")},
      // optional flag
      {Kind::OptFlag, "null", "none"},
      {Kind::OptFlag, "true", "ok true"},
      {Kind::OptFlag, "0", err("invalid type: integer `0`, expected a boolean")},
      // number: any JSON number
      {Kind::Number, "2.5", "ok 2.500000"},
      {Kind::Number, "-3", "ok -3.000000"},
      {Kind::Number, "18446744073709551615", "ok 18446744073709551616.000000"},
      {Kind::Number, "null", err("invalid type: null, expected f64")},
      {Kind::Number, R"("1")", err(R"(invalid type: string "1", expected f64)")},
      // signed integer
      {Kind::I64, "-9223372036854775808", "ok -9223372036854775808"},
      {Kind::I64, "9223372036854775807", "ok 9223372036854775807"},
      {Kind::I64, "9223372036854775808",
       err("invalid value: integer `9223372036854775808`, expected i64")},
      {Kind::I64, "18446744073709551615",
       err("invalid value: integer `18446744073709551615`, expected i64")},
      {Kind::I64, "2.5", err("invalid type: floating point `2.5`, expected i64")},
      {Kind::I64, "2.0", err("invalid type: floating point `2.0`, expected i64")},
      {Kind::I64, "1e3", err("invalid type: floating point `1000.0`, expected i64")},
      {Kind::I64, "null", err("invalid type: null, expected i64")},
      // unsigned integer
      {Kind::U64, "0", "ok 0"},
      {Kind::U64, "18446744073709551615", "ok 18446744073709551615"},
      {Kind::U64, "-1", err("invalid value: integer `-1`, expected u64")},
      {Kind::U64, "1.5", err("invalid type: floating point `1.5`, expected u64")},
      {Kind::U64, "-0.0", err("invalid type: floating point `-0.0`, expected u64")},
      {Kind::U64, "[]", err("invalid type: sequence, expected u64")},
  };
  for (const Case& c : cases) {
    // The trace prints the kind as its enum index plus the raw value, since many rows share the
    // same expected pattern.
    SCOPED_TRACE(std::string("kind ") + std::to_string(static_cast<int>(c.kind)) + " value " + c.value);
    EXPECT_EQ(read_value(c.kind, c.value), c.expected);
  }
}

TEST(CommandArgs, FloatTextsAreShortestWithAFraction) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.1", "0.1"},
      {"100.0", "100.0"},
      {"-7.25", "-7.25"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"1.25e20", "1.25e20"},
      {"123456789012345678901234567890", "1.2345678901234568e29"},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    // I64 is used because it refuses every float and echoes the value in its message.
    EXPECT_EQ(read_value(Kind::I64, text),
              err(std::string("invalid type: floating point `") + shown + "`, expected i64"));
  }
}

TEST(CommandArgs, StringsQuotedWithEscapes) {
  EXPECT_EQ(read_value(Kind::Flag, R"("say \"hi\"\\ \n\t\r")"),
            err(R"(invalid type: string "say \"hi\"\\ \n\t\r", expected a boolean)"));
  EXPECT_EQ(read_value(Kind::Flag, R"("a\u0000b\u001bc\u007f")"),
            err(R"(invalid type: string "a\0b\u{1b}c\u{7f}", expected a boolean)"));
  // Printable non-ASCII text and single quotes are shown as they are.
  EXPECT_EQ(read_value(Kind::Flag, R"("café 'x' 日本")"),
            err("invalid type: string \"café 'x' 日本\", expected a boolean"));
  EXPECT_EQ(read_value(Kind::Flag, R"("zero\u200bwidth")"),
            err(R"(invalid type: string "zero\u{200b}width", expected a boolean)"));
}

// An absent key is an error only for the required readers. The message names the command and key
// twice: once in the prefix and once in the cause.
TEST(CommandArgs, MissingKeys) {
  const json only_key = {{"key", "belvi"}};
  const CallArgs args{&only_key, false, "navigate_app"};
  EXPECT_EQ(arg_text(args, "key"), "belvi");
  EXPECT_EQ(read(Kind::Text, args, "path"),
            "invalid args `path` for command `navigate_app`: "
            "command navigate_app missing required key path");

  const json empty = json::object();
  const CallArgs popup{&empty, false, "popup_menu"};
  // Optional readers return none on an empty object, the same as for an explicit null.
  EXPECT_EQ(read(Kind::OptText, popup, "key"), "none");
  EXPECT_EQ(read(Kind::Number, popup, "x"),
            "invalid args `x` for command `popup_menu`: command popup_menu missing required key x");

  const CallArgs theme{&empty, false, "set_window_theme"};
  EXPECT_EQ(read(Kind::OptFlag, theme, "user"), "none");

  // No argument object, or something other than an object, reads as empty.
  for (const json& odd : {json(nullptr), json::array({1, 2}), json("text")}) {
    const CallArgs a{&odd, false, "web_badge"};
    EXPECT_EQ(read(Kind::I64, a, "count"),
              "invalid args `count` for command `web_badge`: "
              "command web_badge missing required key count");
    EXPECT_EQ(read(Kind::OptText, a, "tag"), "none");
  }
  // A null object pointer reads as an empty object too, so required keys are reported missing
  // rather than failing on the pointer.
  const CallArgs none{nullptr, false, "open_app"};
  EXPECT_EQ(read(Kind::Text, none, "key"),
            "invalid args `key` for command `open_app`: command open_app missing required key key");
}

// Real command names only change the prefix. The causes match the value-table rows for -1, 1.5 and
// 2.5.
TEST(CommandArgs, RefusedNumbersOfNamedCommands) {
  const json minus = {{"id", -1}};
  EXPECT_EQ(read(Kind::U64, CallArgs{&minus, false, "notices_open"}, "id"),
            "invalid args `id` for command `notices_open`: "
            "invalid value: integer `-1`, expected u64");
  const json fraction = {{"id", 1.5}};
  EXPECT_EQ(read(Kind::U64, CallArgs{&fraction, false, "notices_open"}, "id"),
            "invalid args `id` for command `notices_open`: "
            "invalid type: floating point `1.5`, expected u64");
  const json count = {{"count", 2.5}};
  EXPECT_EQ(read(Kind::I64, CallArgs{&count, false, "web_badge"}, "count"),
            "invalid args `count` for command `web_badge`: "
            "invalid type: floating point `2.5`, expected i64");
}

// With the bytes-payload flag set, every reader refuses, even though "key" holds valid text. The
// optional reader refuses too, even with no object at all.
TEST(CommandArgs, BytesPayloadRefusedForEveryKind) {
  const json object = {{"key", "alvik"}};
  const CallArgs args{&object, true, "open_app"};
  const std::string expected =
      "invalid args `key` for command `open_app`: "
      "command open_app expected a value for key key but the IPC call used a bytes payload";
  for (Kind kind : {Kind::Text, Kind::OptText, Kind::Flag, Kind::OptFlag, Kind::Number, Kind::I64,
                    Kind::U64}) {
    EXPECT_EQ(read(kind, args, "key"), expected);
  }
  const CallArgs bare{nullptr, true, "open_app"};
  EXPECT_EQ(read(Kind::OptText, bare, "key"), expected);
}

// Unknown keys, nested values and a null for an optional key do not affect reading the others. The
// one value 3 reads alike as a double, an i64 and a u64.
TEST(CommandArgs, OtherKeysIgnored) {
  const json object = json::parse(
      R"({"id":"n1","title":"Hi","body":null,"extra":[1,{"x":2}],"silent":true,"count":3})");
  const CallArgs args{&object, false, "web_notify"};
  EXPECT_EQ(arg_text(args, "id"), "n1");
  EXPECT_EQ(arg_text(args, "title"), "Hi");
  EXPECT_EQ(arg_opt_text(args, "body"), std::nullopt);
  EXPECT_EQ(arg_opt_text(args, "tag"), std::nullopt);
  EXPECT_EQ(arg_opt_flag(args, "silent"), std::optional<bool>(true));
  EXPECT_DOUBLE_EQ(arg_number(args, "count"), 3.0);
  EXPECT_EQ(arg_i64(args, "count"), 3);
  EXPECT_EQ(arg_u64(args, "count"), 3u);
}

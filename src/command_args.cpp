/*
 * Reads typed command arguments out of a page's JSON object and throws ArgError carrying the full
 * answer text when something is off. Each public reader goes through lookup for optional keys or
 * require for required ones, then checks the JSON type. Type errors pass through wrong_type, which
 * describes the value found with found_text, and then through fail, which wraps the cause as
 * "invalid args `key` for command `name`: cause". Strings are quoted with escapes and floats are
 * laid out by float_text, so messages carry the protocol's usual wording.
 */
#include "src/command_args.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

// The cause texts follow the wording pages already know from the command
// protocol's JSON reader ("invalid type: …, expected …"), so the UI and the
// hosted pages see the same messages they would get from any other host.

namespace qel::commands {

namespace {

using json = nlohmann::json;

// Never returns, so callers can use it as the end of a path without a return value after it.
[[noreturn]] void fail(const CallArgs& args, std::string_view key, const std::string& cause) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += args.command;
  text += "`: ";
  text += cause;
  throw ArgError(text);
}

// The value under `key`, or null when the key is missing. A bytes payload
// has no keys at all, and that is an error even for optional arguments.
const json* lookup(const CallArgs& args, std::string_view key) {
  // Checked before the object, so even optional readers throw on a bytes payload instead of
  // answering none.
  if (args.bytes_payload) {
    fail(args, key,
         "command " + std::string(args.command) + " expected a value for key " + std::string(key) +
             " but the IPC call used a bytes payload");
  }
  // A null pointer or a non-object reads as a missing key: optional readers give none, required
  // ones throw "missing required key".
  if (args.object == nullptr || !args.object->is_object()) return nullptr;
  auto it = args.object->find(key);
  if (it == args.object->end()) return nullptr;
  return &*it;
}

const json& require(const CallArgs& args, std::string_view key) {
  const json* value = lookup(args, key);
  if (value == nullptr) {
    fail(args, key,
         "command " + std::string(args.command) + " missing required key " + std::string(key));
  }
  return *value;
}

// Lower-case hex with no prefix or padding, e.g. 0x200B gives "200b"; a 32-bit code point needs at
// most 8 of the 16 bytes.
void append_hex(std::string& out, uint32_t cp) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, cp, 16);
  out.append(buf, end);
}

// Code points shown escaped rather than raw: controls and the invisible
// format characters most likely to turn up in page input.
bool escape_code_point(uint32_t cp) {
  // C0 controls and the C1 range with DEL; the later checks cover single invisible format
  // characters such as the soft hyphen (0xAD) and the byte order mark (0xFEFF), plus zero-width,
  // direction and separator ranges.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || cp == 0x61C || cp == 0x180E) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x206F) return true;
  if (cp == 0xFEFF) return true;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return true;
  return false;
}

// A string in double quotes with debug-style escapes (\" \\ \n \t \r \0,
// other hidden characters as \u{hex}).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    uint32_t cp = lead;
    // Decodes one UTF-8 sequence: the lead byte's payload bits, then six bits from each
    // continuation byte. For example, "é" is C3 A9, so cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    if (lead >= 0xF0) {
      len = 4;
      cp = lead & 0x07;
    } else if (lead >= 0xE0) {
      len = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xC0) {
      len = 2;
      cp = lead & 0x1F;
    }
    if (i + len > text.size()) len = text.size() - i;  // the JSON parser only admits valid UTF-8
    for (size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);

    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (escape_code_point(cp)) {
          out += "\\u{";
          append_hex(out, cp);
          out += '}';
        } else {
          // Copies the original bytes of the sequence, so printable multi-byte characters pass
          // through unchanged.
          out.append(text, i, len);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Shortest round-trip digits, laid out as plain decimals with at least one
// fractional digit for moderate exponents and as d.ddde±x beyond them.
std::string float_text(double value) {
  char buf[64];
  // Scientific format with no precision gives the shortest digits that round-trip, which the steps
  // below rearrange.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(end - buf));  // "-1.234e+05"

  std::string out;
  size_t pos = 0;
  if (sci[pos] == '-') {
    out += '-';
    ++pos;
  }
  const size_t e_at = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e_at; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  const int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // Worked cases: 123400.0 → "1.234e+05", digits "1234", k = 2, kk = 6, giving "123400.0"; 1.5 → k
  // = -1, kk = 1, giving "1.5"; 0.00123 → k = -5, kk = -2, giving "0.00123"; 1e-6 → kk = -5,
  // giving "1e-6"; 1e20 → kk = 21, giving "1e20".
  const int k = exp10 - length + 1;  // value = digits × 10^k
  const int kk = length + k;         // position of the decimal point

  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Names the value's kind the way error texts expect, and quotes the value for scalars; arrays and
// objects give only their kind.
std::string found_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    // A discarded value (only produced by parser callbacks) falls through and is named like null.
    case json::value_t::discarded: break;
  }
  return "null";
}

[[noreturn]] void wrong_type(const CallArgs& args, std::string_view key, const json& value,
                             std::string_view wanted) {
  fail(args, key, "invalid type: " + found_text(value) + ", expected " + std::string(wanted));
}

std::string read_text(const CallArgs& args, std::string_view key, const json& value) {
  if (!value.is_string()) wrong_type(args, key, value, "a string");
  return value.get<std::string>();
}

bool read_flag(const CallArgs& args, std::string_view key, const json& value) {
  if (!value.is_boolean()) wrong_type(args, key, value, "a boolean");
  return value.get<bool>();
}

}  // namespace

std::string arg_text(const CallArgs& args, std::string_view key) {
  return read_text(args, key, require(args, key));
}

std::optional<std::string> arg_opt_text(const CallArgs& args, std::string_view key) {
  const json* value = lookup(args, key);
  // Optional readers treat an explicit null like a missing key; the required readers pass null on
  // to wrong_type, giving "invalid type: null, expected …".
  if (value == nullptr || value->is_null()) return std::nullopt;
  return read_text(args, key, *value);
}

bool arg_flag(const CallArgs& args, std::string_view key) {
  return read_flag(args, key, require(args, key));
}

std::optional<bool> arg_opt_flag(const CallArgs& args, std::string_view key) {
  const json* value = lookup(args, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return read_flag(args, key, *value);
}

double arg_number(const CallArgs& args, std::string_view key) {
  const json& value = require(args, key);
  switch (value.type()) {
    // Integers convert to double, so very large values round, e.g. 2^64−1 becomes
    // 18446744073709551616.0.
    case json::value_t::number_integer: return static_cast<double>(value.get<int64_t>());
    case json::value_t::number_unsigned: return static_cast<double>(value.get<uint64_t>());
    case json::value_t::number_float: return value.get<double>();
    default: wrong_type(args, key, value, "f64");
  }
}

int64_t arg_i64(const CallArgs& args, std::string_view key) {
  const json& value = require(args, key);
  switch (value.type()) {
    case json::value_t::number_integer: return value.get<int64_t>();
    case json::value_t::number_unsigned: {
      const uint64_t n = value.get<uint64_t>();
      // nlohmann's parser stores non-negative integers as unsigned, so most positive inputs arrive
      // here; values above INT64_MAX get "invalid value" rather than "invalid type".
      if (n > static_cast<uint64_t>(INT64_MAX)) {
        fail(args, key, "invalid value: integer `" + std::to_string(n) + "`, expected i64");
      }
      return static_cast<int64_t>(n);
    }
    default: wrong_type(args, key, value, "i64");
  }
}

uint64_t arg_u64(const CallArgs& args, std::string_view key) {
  const json& value = require(args, key);
  switch (value.type()) {
    case json::value_t::number_unsigned: return value.get<uint64_t>();
    // A signed integer is accepted only when it is not negative, e.g. -3 gives "invalid value:
    // integer `-3`, expected u64".
    case json::value_t::number_integer: {
      const int64_t n = value.get<int64_t>();
      if (n < 0) {
        fail(args, key, "invalid value: integer `" + std::to_string(n) + "`, expected u64");
      }
      return static_cast<uint64_t>(n);
    }
    default: wrong_type(args, key, value, "u64");
  }
}

}  // namespace qel::commands

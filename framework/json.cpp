/*
 * Reads and writes JSON values. parse_json first runs json_depth over the raw text, so text nested
 * too deeply is refused before any value is built. It then turns the library's exceptions into
 * short causes that never quote the input. pretty_json walks the value through write_pretty,
 * indenting the outer kIndentedLevels levels and writing deeper ones with compact_json.
 * has_lone_surrogate separately checks UTF-16 pairing in a QString.
 */
#include "framework/json.h"

#include <nlohmann/json.hpp>

namespace fw {

std::string compact_json(const nlohmann::json& value) {
  // An indent of -1 gives one line; the replace handler substitutes bad UTF-8 bytes instead of
  // throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Levels written with line breaks and indentation; deeper ones stay compact.
constexpr int kIndentedLevels = 16;

void write_pretty(std::string& out, const nlohmann::json& v, int level) {
  const bool container = v.is_object() || v.is_array();
  // Scalars, empty containers and levels 16 and beyond are written compact, so "{}" and "[]"
  // always stay on one line.
  if (!container || v.empty() || level >= kIndentedLevels) {
    out += compact_json(v);
    return;
  }
  // Members sit one step deeper than the brackets: at level 0 they get 2 spaces and the closing
  // bracket none.
  const std::string inner(static_cast<std::size_t>(level + 1) * 2, ' ');
  out += v.is_object() ? '{' : '[';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    out += first ? "\n" : ",\n";
    first = false;
    out += inner;
    if (v.is_object()) {
      // The key goes through compact_json so its quotes and escapes match JSON.
      out += compact_json(nlohmann::json(it.key()));
      out += ": ";
    }
    write_pretty(out, it.value(), level + 1);
  }
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
  out += v.is_object() ? '}' : ']';
}

}  // namespace

int json_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Brackets inside strings are skipped; the escape flag keeps "\"" from ending the string.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // With limit 512, the 513th nested opener returns 513 without reading further.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

bool has_lone_surrogate(const QString& text) {
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate()) {
      if (i + 1 < n && text.at(i + 1).isLowSurrogate()) {
        ++i;
        continue;
      }
      return true;
    }
    if (c.isLowSurrogate()) return true;
  }
  return false;
}

std::optional<nlohmann::json> parse_json(std::string_view text, std::string* error) {
  auto fail = [&](std::string cause) -> std::optional<nlohmann::json> {
    if (error) *error = std::move(cause);
    return std::nullopt;
  };
  if (json_depth(text) > kMaxJsonDepth) return fail("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::out_of_range&) {
    return fail("a number is out of range");
  } catch (const nlohmann::json::parse_error& e) {
    // The reader's own message quotes the text it read: keep only its kind.
    const std::string what = e.what();
    // The cause is chosen by searching the library's message for known words.
    if (what.find("surrogate") != std::string::npos) return fail("a string holds a lone surrogate (invalid UTF-16)");
    if (what.find("invalid UTF-8") != std::string::npos || what.find("ill-formed UTF-8") != std::string::npos)
      return fail("a string holds invalid UTF-8");
    return fail("malformed JSON at byte " + std::to_string(e.byte));
  }
}

QByteArray pretty_json(const nlohmann::json& value) {
  std::string out;
  write_pretty(out, value, 0);
  return QByteArray::fromStdString(out);
}

}  // namespace fw

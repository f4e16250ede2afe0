#pragma once
// JSON from pages and files: bounded nesting, clear errors, and a saved form
// whose size grows with the data, not with the square of its depth.

#include <QByteArray>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace fw {

// Deeper values are refused: writing or freeing them recurses once per level.
inline constexpr int kMaxJsonDepth = 512;

// Parses `text`; on failure returns nothing and a short cause in `error`
// ("nested deeper than 512 levels", "a string holds a lone surrogate (invalid
// UTF-16)", "a number is out of range", "malformed JSON at byte N"). The text
// itself is never copied into the cause.
std::optional<nlohmann::json> parse_json(std::string_view text, std::string* error = nullptr);

// Nesting depth of JSON text (brackets outside strings); stops counting once
// past `limit`.
int json_depth(std::string_view text, int limit = kMaxJsonDepth);

// True when the text holds a UTF-16 surrogate without its partner.
bool has_lone_surrogate(const QString& text);

// One-line JSON; bad UTF-8 in strings is replaced rather than thrown on.
std::string compact_json(const nlohmann::json& value);

// Two-space indented JSON; values nested deeper than a few levels are written
// on one line, so the indentation never dominates the file.
QByteArray pretty_json(const nlohmann::json& value);

}  // namespace fw

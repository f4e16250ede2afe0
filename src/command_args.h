#pragma once
// Reading a command's arguments, one key at a time, out of the JSON object a
// page sent. Failures carry the complete answer text the page receives.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qel::commands {

struct CallArgs {
  // The argument object; null or a non-object reads as an empty object.
  const nlohmann::json* object = nullptr;
  // The page sent a raw byte body instead of JSON arguments.
  bool bytes_payload = false;
  std::string_view command;
};

// what() is the whole answer text:
// "invalid args `{key}` for command `{command}`: {cause}".
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Required kinds: a missing key, null or a value of another JSON type throws.
std::string arg_text(const CallArgs& args, std::string_view key);
bool arg_flag(const CallArgs& args, std::string_view key);
double arg_number(const CallArgs& args, std::string_view key);  // any JSON number
int64_t arg_i64(const CallArgs& args, std::string_view key);    // integers only
uint64_t arg_u64(const CallArgs& args, std::string_view key);   // integers only

// Optional kinds: a missing key or null gives none; another type throws.
std::optional<std::string> arg_opt_text(const CallArgs& args, std::string_view key);
std::optional<bool> arg_opt_flag(const CallArgs& args, std::string_view key);

}  // namespace qel::commands

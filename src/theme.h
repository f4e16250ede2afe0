#pragma once
// The theme the window and the hosted apps share.

#include <mutex>
#include <optional>
#include <string>

namespace qel::theme {

struct SharedTheme {
  static constexpr const char* kStateName = "qel_desktop_lib::theme::SharedTheme";
  std::mutex mutex;
  std::optional<std::string> theme;  // "light" or "dark"; none until first set
};

}  // namespace qel::theme

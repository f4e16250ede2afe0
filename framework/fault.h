#pragma once
#include <string_view>

namespace fw {

// A broken invariant: print the fault text and end the process at once,
// without unwinding and without exit handlers.
[[noreturn]] void fault(std::string_view text);

}  // namespace fw

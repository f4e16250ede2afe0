/*
 * Reports a broken invariant on stderr, flushed before abort so the text is not lost.
 */
#include "framework/fault.h"

#include <cstdio>
#include <cstdlib>

namespace fw {

void fault(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fw

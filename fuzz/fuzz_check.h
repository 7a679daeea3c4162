// The fuzz targets' check that ends the run when a property fails, and the byte facts they share.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// Each target's LLVMFuzzerTestOneInput is noexcept: libFuzzer calls it as a C function, so an
// exception (std::bad_alloc, std::system_error from starting a thread) ends the run there
// rather than unwinding through libFuzzer.

namespace fuzzcheck {

/// Ends the run with a readable reason when a property of the code under
/// test does not hold; libFuzzer then saves the input as a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) {
    fail(what);
  }
}

/// Whether every byte is printable ASCII, the space included: what an error
/// line may hold.
inline bool isPrintableAscii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      return false;
    }
  }
  return true;
}

}  // namespace fuzzcheck

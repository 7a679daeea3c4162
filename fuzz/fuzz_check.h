// The fuzz targets' check that ends the run when a property fails.
#pragma once

#include <cstdio>
#include <cstdlib>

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

}  // namespace fuzzcheck

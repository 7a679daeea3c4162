// A failed allocation turned into an error value at the edge of a module.
#pragma once

#include <new>

#include "platform/result.h"

namespace platform {

/// Runs `operation` and returns what it returns (a Result); should it run
/// out of memory (std::bad_alloc), Error::outOfMemory() instead. The
/// interface functions of a module run their work through it, so that no
/// exception leaves the module.
template <typename Operation>
auto catchOutOfMemory(Operation&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return Error::outOfMemory();
  }
}

}  // namespace platform

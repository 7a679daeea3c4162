// A failed allocation turned into an error value at the edge of a module.
#pragma once

#include <new>

#include "platform/result.h"

namespace platform {

/// Runs `operation` and returns its Result, or Error::outOfMemory() should it
/// throw std::bad_alloc: a module's interface functions run through it.
template <typename Operation>
auto catchOutOfMemory(Operation&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return Error::outOfMemory();
  }
}

}  // namespace platform

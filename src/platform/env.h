// The environment's variables as the program reads them.
#pragma once

#include <cstdlib>
#include <string_view>

namespace platform {

/// The value of an environment variable; "" when it is unset or set to "".
inline std::string_view environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace platform

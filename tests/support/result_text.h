// Results as the tests' tables name them: an error text and a value for each row.
#pragma once

#include <string>

#include "platform/result.h"

namespace testsupport {

/// "" for a success, else the error's text.
template <typename T>
std::string errorText(const platform::Result<T>& result) {
  return result ? std::string() : result.error().message();
}

/// The value of a success, else T{}, so that a row of a table can expect ""
/// or 0 of a failure.
template <typename T>
T valueOrEmpty(const platform::Result<T>& result) {
  return result ? *result : T{};
}

}  // namespace testsupport

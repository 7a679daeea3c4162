#pragma once

#include <string>

namespace configloader {

/// The error half of every fallible operation: empty on success, otherwise one
/// line of text saying what failed and why.
using Error = std::string;

/// A value together with its error. When `error` is not empty, `value` holds
/// its default and must not be used.
template <typename T>
struct Result {
  T value{};
  Error error;
};

}  // namespace configloader

// The one owner of a C library's object: a unique_ptr whose deleter calls the library's release.
#pragma once

#include <memory>

namespace platform {

/// Releases an object with `release`, its library's function for it; never throws.
template <auto release>
struct ReleaseWith {
  template <typename Object>
  void operator()(Object* object) const noexcept {
    release(object);
  }
};

/// Owns one `Object` and releases it with `release` when it goes.
template <typename Object, auto release>
using CHandle = std::unique_ptr<Object, ReleaseWith<release>>;

}  // namespace platform

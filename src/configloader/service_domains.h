// The two domains under which tessaral instances live.
#pragma once

#include <string_view>

namespace configloader {

/// The two domains under which tessaral instances live, in the order the
/// domain error names them.
inline constexpr std::string_view kFirstServiceDomain = "tessaral.org";
inline constexpr std::string_view kSecondServiceDomain = "tessaral.net";

}  // namespace configloader

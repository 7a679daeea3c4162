/*
 * Rewrites only the host part of a URL, copying everything before and after it unchanged; text
 * without "://" is returned whole.
 */
#include "configloader/host_escapes.h"

#include <algorithm>

#include "platform/hex.h"

namespace configloader {

using platform::hexDigitValue;

std::string decodeNonAsciiHostEscapes(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t authorityStart = schemeEnd + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  // The last "@" before the path, query or fragment ends the user information, whose escapes stay
  // as written.
  const std::size_t at = url.substr(0, authorityEnd).rfind('@');
  const std::size_t hostStart =
      at == std::string_view::npos || at < authorityStart ? authorityStart : at + 1;
  std::string decoded(url.substr(0, hostStart));
  for (std::size_t i = hostStart; i < authorityEnd; ++i) {
    if (url[i] == '%' && i + 2 < authorityEnd) {
      const int high = hexDigitValue(url[i + 1]);
      const int low = hexDigitValue(url[i + 2]);
      // A high digit of 8 or more means a byte of at least 0x80: "%C3" is decoded, "%2E" stays.
      if (high >= 8 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    decoded += url[i];
  }
  decoded += url.substr(authorityEnd);
  return decoded;
}

}  // namespace configloader

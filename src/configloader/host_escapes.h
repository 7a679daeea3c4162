#pragma once

#include <locale.h>

#include <string>
#include <string_view>

namespace configloader {

/// The URL with each percent-escape of a byte outside ASCII in its host
/// replaced by the byte. Such hosts are written escaped, as a URL must hold
/// them, but curl takes a host only as raw UTF-8 (and turns it into its IDNA
/// form itself). Escapes of ASCII bytes stay, for curl to refuse: decoding one
/// could make another host of it, while a byte outside ASCII can never form a
/// dot, a colon or any other delimiter.
std::string decodeNonAsciiHostEscapes(std::string_view url);

/// While alive, this thread reads text as UTF-8. curl turns a host outside
/// ASCII into its IDNA form by the character set of the locale, and a program
/// that never chose a locale has plain ASCII, so such a host would be refused.
/// Only the character classes change, and only for this thread.
class Utf8TextScope {
 public:
  Utf8TextScope() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
    if (locale_ != locale_t{}) {
      previous_ = ::uselocale(locale_);
    }
  }
  Utf8TextScope(const Utf8TextScope&) = delete;
  Utf8TextScope& operator=(const Utf8TextScope&) = delete;
  ~Utf8TextScope() {
    if (locale_ != locale_t{}) {
      ::uselocale(previous_);
      ::freelocale(locale_);
    }
  }

 private:
  locale_t locale_;
  locale_t previous_ = locale_t{};
};

}  // namespace configloader

// Hosts as they are contacted: percent-escapes decoded and names in their ASCII form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/hex.h"
#include "platform/result.h"

namespace configloader::probe {

using platform::Error;
using platform::Result;

/// How every error about a URL's text begins.
inline constexpr std::string_view kUrlErrorPrefix = "invalid URL: ";

/// One "%" of a text, with what follows it.
struct PercentEscape {
  std::size_t at = 0;  ///< the offset of the "%"
  int byte = -1;       ///< the byte "%XX" stands for; -1 where no two hexadecimal digits follow
};

/// Walks `text` in order: each "%" goes to `onEscape(PercentEscape)`, and the
/// walk then passes the escape whole, or a broken one by its "%" alone; every
/// other byte goes to `onByte(char)`. `onEscape` returns false to stop.
/// Returns whether the walk reached the end.
template <typename OnByte, typename OnEscape>
bool walkPercentEscapes(std::string_view text, OnByte&& onByte, OnEscape&& onEscape) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      onByte(text[i]);
      continue;
    }
    const PercentEscape escape{i, platform::percentEscapeValue(text, i)};
    if (!onEscape(escape)) {
      return false;
    }
    if (escape.byte >= 0) {
      i += 2;
    }
  }
  return true;
}

/// Succeeds when no percent-escape in `host` stands for an ASCII byte; else
/// "invalid URL: percent-escape \"%XX\" in host", naming the first one as
/// typed. Decoded, such an escape could make a delimiter or another name of
/// what passed a test as text. Broken escapes are left to the URL parser.
Result<void> refuseAsciiEscapes(std::string_view host);

/// The host as name lookup and the HTTP client see it. A host of ASCII bytes
/// alone, without percent-escapes, is returned as it is. Any other host (raw
/// bytes outside ASCII, or percent-escapes of them) is decoded and converted
/// once, as UTF-8, to its ASCII (A-label) form the way libcurl itself would
/// convert it; that form must consist of letters, digits, hyphens and dots
/// only. Errors, one line each, the hosts quoted:
///   "invalid URL: percent-escape \"%2F\" in host" (an escape of an ASCII byte),
///   "invalid URL: broken percent-escape \"%4\" in host",
///   "invalid URL: host \"H\" has no ASCII form: CAUSE" (libidn2's cause),
///   "invalid URL: host \"H\" is \"A\" in ASCII, which is no host name".
Result<std::string> asciiHostName(std::string_view host);

}  // namespace configloader::probe

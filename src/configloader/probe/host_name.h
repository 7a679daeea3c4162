// Hosts as they are contacted: percent-escapes decoded and names in their ASCII form.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace configloader::probe {

using platform::Error;
using platform::Result;

/// How every error about a URL's text begins.
inline constexpr std::string_view kUrlErrorPrefix = "invalid URL: ";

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

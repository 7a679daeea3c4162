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

/// `host` with each "%XX" replaced by its byte. Error: "invalid URL: percent-escape \"%2F\" in
/// host" for an escape of an ASCII byte, or "invalid URL: broken percent-escape \"%4\" in host".
Result<std::string> decodeHostEscapes(std::string_view host);

/// The host as it is contacted: ASCII without escapes as it is, any other decoded and converted
/// to its A-label form as libcurl would, which must be letters, digits, hyphens and dots. Error,
/// hosts quoted and cut: decodeHostEscapes's, "invalid URL: host \"H\" has no ASCII form: CAUSE",
/// or "invalid URL: host \"H\" is \"A\" in ASCII, which is no host name".
Result<std::string> asciiHostName(std::string_view host);

}  // namespace configloader::probe

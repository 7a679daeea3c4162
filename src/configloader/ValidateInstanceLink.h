#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// The half of the check that needs no network: parses the text as an
/// RFC 3986 reference, takes its host (port included, user information
/// excluded), requires it to be a service domain or to end with "." and one,
/// refuses percent-escapes of ASCII bytes in it, requires the same of the
/// host's ASCII form (asciiHostName), and returns "https://" and the host as
/// typed with every byte outside ASCII written as "%XX".
Result<std::string> normalizeInstanceLink(std::string_view instanceUrl);

/// normalizeInstanceLink, then probes "/ledgera" on the host's ASCII form:
/// any status below 400 passes. Returns the normalised link.
Result<std::string> ValidateInstanceLink(std::string_view instanceUrl);

}  // namespace configloader

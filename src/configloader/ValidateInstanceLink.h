// The check of a typed instance link: its domain, and a probe of its ledgera area.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// The half of the check that needs no network: parses the text as a URL or a
/// reference without a scheme ("//host/..."), takes its host (port included,
/// user information excluded), requires it and its ASCII form (asciiHostName)
/// to be a service domain or to end with "." and one, with no percent-escape
/// of an ASCII byte, and returns "https://" and the host as typed, each byte
/// outside ASCII written as "%XX".
Result<std::string> normalizeInstanceLink(std::string_view instanceUrl);

/// normalizeInstanceLink, then probes "/ledgera" on the host's ASCII form:
/// any status below 400 passes. Returns the normalised link.
Result<std::string> ValidateInstanceLink(std::string_view instanceUrl);

}  // namespace configloader

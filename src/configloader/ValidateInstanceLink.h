// The check of a typed instance link: its domain, and a probe of its ledgera area.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// The check without network: the host (port included) of the URL or of
/// "//host/..." and its ASCII form must be a service domain or under one, with no
/// escape of an ASCII byte. Returns "https://" and the host as typed, bytes beyond
/// ASCII as "%XX".
Result<std::string> normalizeInstanceLink(std::string_view instanceUrl);

/// normalizeInstanceLink, then probes "/ledgera" on the host's ASCII form:
/// any status below 400 passes. Returns the normalised link.
Result<std::string> ValidateInstanceLink(std::string_view instanceUrl);

}  // namespace configloader

// The check of an institution ID against its page on the instance.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// Refuses IDs below 1 without a request, then probes the instance link,
/// "/institution/" and the ID, which must answer exactly 200. Returns the ID.
Result<std::int64_t> ValidateInstitutionId(std::int64_t institutionId,
                                           std::string_view instanceUrl);

}  // namespace configloader

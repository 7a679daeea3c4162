#pragma once

#include <string_view>

#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// Parses the whole text as one RFC 5322 address holding exactly one mailbox:
/// an addr-spec, or a display name and an angle-bracketed addr-spec, or a
/// group with exactly one such mailbox; comments and folding white space are
/// allowed where the grammar allows them, and UTF-8 in local part, domain and
/// display name as RFC 6532 allows. Returns an empty error when it parses,
/// otherwise one line saying what was wrong.
Result<void> parseSingleMailbox(std::string_view text);

}  // namespace configloader

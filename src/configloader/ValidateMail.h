// The check of a typed mail address.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// Accepts a text that is one mailbox (see parseSingleMailbox) and returns it
/// exactly as typed.
Result<std::string> ValidateMail(std::string_view email);

}  // namespace configloader

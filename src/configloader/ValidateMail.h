#pragma once

#include <string>
#include <string_view>

#include "configloader/result.h"

namespace configloader {

/// Accepts a text that is one mailbox (see parseSingleMailbox) and returns it
/// exactly as typed.
Result<std::string> ValidateMail(std::string_view email);

}  // namespace configloader

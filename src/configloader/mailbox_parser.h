// The parser of one mail address holding exactly one mailbox.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// Succeeds when the whole text is one mail address holding exactly one
/// mailbox: "local@domain", or a display name and "<local@domain>", or a group
/// "name: mailbox;" holding one such mailbox; comments in parentheses and
/// folded white space may stand between the parts, and UTF-8 text in the
/// local part, the domain and the display name. Else one line saying what was
/// wrong.
Result<void> parseSingleMailbox(std::string_view text);

}  // namespace configloader

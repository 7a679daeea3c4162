// The check of a typed mail address.
#include "configloader/ValidateMail.h"

#include "configloader/mailbox_parser.h"
#include "platform/out_of_memory.h"

namespace configloader {

Result<std::string> ValidateMail(std::string_view email) {
  return platform::catchOutOfMemory([&]() -> Result<std::string> {
    TRY(parseSingleMailbox(email));
    return std::string(email);  // as typed, display name and comments included
  });
}

}  // namespace configloader

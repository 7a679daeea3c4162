// The check of a typed mail address.
#include "configloader/ValidateMail.h"

#include "configloader/mailbox_parser.h"

namespace configloader {

Result<std::string> ValidateMail(std::string_view email) {
  if (Result<void> parsed = parseSingleMailbox(email); !parsed) {
    return std::move(parsed).error();
  }
  // The text is stored as typed, display name and comments included.
  return std::string(email);
}

}  // namespace configloader

// The check of a typed mail address.
#include "configloader/ValidateMail.h"

#include "configloader/mailbox_parser.h"
#include "platform/out_of_memory.h"

namespace configloader {
namespace {

Result<std::string> validateMail(std::string_view email) {
  if (Result<void> parsed = parseSingleMailbox(email); !parsed) {
    return std::move(parsed).error();
  }
  // The text is stored as typed, display name and comments included.
  return std::string(email);
}

}  // namespace

Result<std::string> ValidateMail(std::string_view email) {
  return platform::catchOutOfMemory([&] { return validateMail(email); });
}

}  // namespace configloader

// The reading of a typed institution ID as a signed 64-bit number.
#include "cli/institution_number.h"

#include <charconv>

namespace cli {

std::optional<std::int64_t> parseInstitutionNumber(std::string_view text) {
  // from_chars reads an optional "-" and ASCII digits, so only a "+" before
  // the digits is left to drop.
  if (text.starts_with('+') && !text.starts_with("+-")) {
    text.remove_prefix(1);
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace cli

// The reading of a typed institution ID as a signed 64-bit number.
#include "cli/institution_number.h"

#include <algorithm>
#include <charconv>

namespace cli {

namespace {

bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::int64_t> parseInstitutionNumber(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isAsciiDigit)) {
    return std::nullopt;
  }
  // from_chars takes a "-" but no "+", so a plus sign is dropped and a minus
  // sign is left for it; the range check then covers the smallest value too.
  const std::string_view number = text.front() == '-' ? text : digits;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace cli

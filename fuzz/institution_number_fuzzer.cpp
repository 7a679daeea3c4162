// parseInstitutionNumber accepts exactly an optional sign and ASCII digits
// whose value fits a signed 64-bit integer, and returns that value. The
// reference reads the magnitude as unsigned and applies the sign by hand.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "cli/institution_number.h"
#include "fuzz_check.h"

namespace {

using fuzzcheck::require;

// Gives the value of the text, or nullopt where the parser under test must refuse it. The sign is
// taken off first and the range checked on the unsigned magnitude, so no signed step can overflow.
std::optional<std::int64_t> referenceNumber(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    // Only one sign is removed, so "+-5" leaves "-5" and fails the digit check below.
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Refuses the empty text and a lone "+" or "-".
  if (digits.empty()) {
    return std::nullopt;
  }
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // With only digits left, this fails just for a magnitude too large for 64 bits; leading zeros
  // are fine, so "007" gives 7.
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;  // beyond 2^64 - 1
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  if (magnitude > kMax + 1) {
    return std::nullopt;
  }
  // This magnitude, 2^63, has no positive int64 to negate, so the minimum is returned directly.
  if (magnitude == kMax + 1) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return -static_cast<std::int64_t>(magnitude);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) noexcept {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int64_t> got = cli::parseInstitutionNumber(input);
  const std::optional<std::int64_t> expected = referenceNumber(input);
  // Comparing acceptance first means expected holds a value whenever got does, so both can be
  // dereferenced below.
  require(got.has_value() == expected.has_value(),
          "accepted exactly when it is a signed decimal within int64");
  if (got) {
    require(*got == *expected, "the value is the decimal's value");
  }
  return 0;
}

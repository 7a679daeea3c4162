// Tests of reading a typed institution ID as a number.
#include "cli/institution_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace cli {
namespace {

// Feeds a table of typed texts to parseInstitutionNumber and compares each result with the number
// expected. The rows cover both ends of the 64-bit range and the first value beyond each, signs
// that are doubled or have no digits, and characters other than ASCII digits.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseInstitutionNumber, AcceptsASignedRunOfAsciiDigitsInRange) {
  struct Case {
    const char* name;
    const char* text;
    // Empty where the text must be refused.
    std::optional<std::int64_t> number;
  };
  const Case cases[] = {
      {"plain", "42", 42},
      {"plus sign", "+5", 5},
      {"minus sign", "-5", -5},
      {"leading zeros", "007", 7},
      {"zero", "0", 0},
      {"largest", "9223372036854775807", kMax},
      {"largest with plus and zeros", "+009223372036854775807", kMax},
      {"smallest", "-9223372036854775808", kMin},
      {"one above the largest", "9223372036854775808", std::nullopt},
      {"one below the smallest", "-9223372036854775809", std::nullopt},
      {"empty", "", std::nullopt},
      {"plus alone", "+", std::nullopt},
      {"minus alone", "-", std::nullopt},
      {"two signs", "++5", std::nullopt},
      {"plus then minus", "+-5", std::nullopt},
      {"minus then plus", "-+5", std::nullopt},
      {"leading space", " 5", std::nullopt},
      {"trailing space", "5 ", std::nullopt},
      {"digit separator", "1_000", std::nullopt},
      {"hexadecimal", "0x10", std::nullopt},
      {"letters", "abc", std::nullopt},
      {"two numbers", "1 2", std::nullopt},
      {"decimal point", "1.0", std::nullopt},
      {"Arabic-Indic digits", "\xd9\xa1\xd9\xa2", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.name);
    // Optionals are compared, so a refusal and a zero stay apart: "0" must give 0, while "" must
    // give no number.
    EXPECT_EQ(c.number, parseInstitutionNumber(c.text));
  }
}

}  // namespace
}  // namespace cli

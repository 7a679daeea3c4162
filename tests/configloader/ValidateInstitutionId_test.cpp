#include "configloader/ValidateInstitutionId.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace configloader {
namespace {

TEST(ValidateInstitutionIdTest, RefusesIdsBelowOne) {
  const struct Case {
    const char* name;
    std::int64_t id;
  } cases[] = {
      {"zero", 0},
      {"negative", -5},
      {"lowest", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing listens on port 1: a request would fail with another error.
    const Result<std::int64_t> r = ValidateInstitutionId(c.id, "https://127.0.0.1:1");
    EXPECT_EQ("Institution ID cannot be negative", r.error);
    EXPECT_EQ(0, r.value);
  }
}

}  // namespace
}  // namespace configloader

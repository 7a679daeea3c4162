// Entries of the parser catalogue compared field by field, each mismatch named by its entry.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "configloader/ListParsers.h"

namespace testsupport {

/// Expects `actual` to hold the entries of `expected`, in the same order.
inline void expectItems(const std::vector<configloader::ParserListItem>& expected,
                        const std::vector<configloader::ParserListItem>& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(expected[i].Title, actual[i].Title);
    EXPECT_EQ(expected[i].Comment, actual[i].Comment);
    EXPECT_EQ(expected[i].Authors, actual[i].Authors);
    EXPECT_EQ(expected[i].Links, actual[i].Links);
  }
}

}  // namespace testsupport

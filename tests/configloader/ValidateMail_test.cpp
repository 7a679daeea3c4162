// Tests of the mail address check.
#include "configloader/ValidateMail.h"

#include <gtest/gtest.h>

#include "configloader/mailbox_parser.h"
#include "support/result_text.h"

namespace configloader {
namespace {

TEST(ValidateMail, ReturnsTheTextExactlyAsTyped) {
  struct Case {
    const char* name;
    const char* email;
  };
  // Each text holds exactly one address in a different wrapping. What comes back must be the input
  // and not the bare address, so even the outer spaces of the third case count.
  const Case cases[] = {
      {"plain address", "jane@example.org"},
      {"display name kept", "Jane Doe <jane@example.org>"},
      {"white space and comments kept", "  (curator) \"Doe, Jane\" <jane@example.org> "},
      {"group kept", "Team: Jane <jane@example.org>;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> result = ValidateMail(c.email);
    EXPECT_EQ("", testsupport::errorText(result));
    EXPECT_EQ(c.email, testsupport::valueOrEmpty(result));
  }
}

TEST(ValidateMail, PassesTheParserErrorOnWithAnEmptyValue) {
  struct Case {
    const char* name;
    const char* email;
    const char* error;
  };
  // The last two cases both hold two addresses but fail for different reasons: outside a group the
  // comma itself is unexpected, while inside one it is allowed and the number of members is what
  // fails.
  const Case cases[] = {
      {"empty", "", "empty address"},
      {"two addresses", "a@b.example, c@d.example",
       "unexpected \",\" after the address: expected a single address"},
      {"two-member group", "Team: a@b.example, c@d.example;",
       "group must hold exactly one address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> result = ValidateMail(c.email);
    EXPECT_EQ(c.error, testsupport::errorText(result));
    // Comparing with the parser's own error as well shows that the text is handed on without a
    // prefix or other change, whatever its wording.
    EXPECT_EQ(testsupport::errorText(parseSingleMailbox(c.email)), testsupport::errorText(result));
    EXPECT_EQ("", testsupport::valueOrEmpty(result));
  }
}

}  // namespace
}  // namespace configloader

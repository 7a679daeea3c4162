// The result type: a value or an error, and errors made from errno.
#include "platform/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

// Checks both states of Result, with a value type and with void, and the messages that Error puts
// together. A success converts to true, a failure to false and hands out its error; an error made
// from text alone has errnum 0. Reading the half that is not there must end the process, which is
// tested in child processes.
TEST(Result, HoldsAValueOrAnError) {
  const Result<int> value = 7;
  ASSERT_TRUE(value);
  EXPECT_EQ(7, *value);

  const Result<int> failed = Error("no number");
  ASSERT_FALSE(failed);
  EXPECT_EQ("no number", failed.error().message());
  EXPECT_EQ(0, failed.error().errnum());

  const Result<void> done;
  EXPECT_TRUE(done);
  const Result<void> refused = Error("refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ("refused", refused.error().message());
}

TEST(Result, ReadingTheWrongHalfEndsTheProcess) {
  // This style starts the test program afresh for each death test instead of going on in a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Result<std::string> failed = Error("no text");
  // The empty pattern matches whatever is printed, so only the death itself is checked.
  EXPECT_DEATH(static_cast<void>(failed.value()), "");
  const Result<std::string> text = std::string("text");
  EXPECT_DEATH(static_cast<void>(text.error()), "");
  const Result<void> refused = Error("refused");
  EXPECT_DEATH(refused.value(), "");
}

TEST(Error, MadeFromAnErrnoNamesTheOperationThePathAndTheCause) {
  const Error withPath("mkdir", "/x", EEXIST);
  EXPECT_EQ("mkdir /x: file exists", withPath.message());
  EXPECT_EQ(EEXIST, withPath.errnum());
  EXPECT_EQ("getcwd: no such file or directory", Error("getcwd", ENOENT).message());
  EXPECT_EQ("open /x: not a regular file", Error("open", "/x", "not a regular file").message());
}

}  // namespace
}  // namespace platform

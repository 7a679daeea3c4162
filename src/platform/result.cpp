// The error type: the one place where an errno becomes "OP PATH: cause".
#include "platform/result.h"

#include <string.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/quote.h"

namespace platform {

namespace {

/// The system's description of `errnum` in lower case, such as "file exists".
std::string errnoCause(int errnum) {
  const char* description = strerrordesc_np(errnum);
  std::string cause = description != nullptr ? description : strerror(errnum);
  for (char& c : cause) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return cause;
}

}  // namespace

Error::Error(std::string_view op, std::string_view path, int errnum)
    : Error(op, path, errnoCause(errnum)) {
  errnum_ = errnum;
}

Error::Error(std::string_view op, int errnum) : errnum_(errnum) {
  message_ = op;
  message_ += ": ";
  message_ += errnoCause(errnum);
}

Error::Error(std::string_view op, std::string_view path, std::string_view cause) {
  message_ = op;
  message_ += ' ';
  message_ += escapeBytes(path);
  message_ += ": ";
  message_ += cause;
}

Error Error::outOfMemory() {
  Error error("out of memory");
  error.errnum_ = ENOMEM;
  return error;
}

Error Error::prefixed(std::string_view context) const& {
  Error error(std::string(context) + message_);
  error.errnum_ = errnum_;
  return error;
}

Error Error::suffixed(std::string_view detail) const& {
  Error error(message_ + std::string(detail));
  error.errnum_ = errnum_;
  return error;
}

bool Error::isOutOfMemory() const {
  return errnum_ == ENOMEM && message_ == "out of memory";
}

void failedResultAccess() {
  std::abort();
}

}  // namespace platform

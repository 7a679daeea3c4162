// The error type: the one place where an errno becomes "OP PATH: cause".
#include "platform/result.h"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/quote.h"

namespace platform {

namespace {

/// The system's description of `errnum` in lower case, such as "file exists".
std::string errnoCause(int errnum) {
  const char* description = strerrordesc_np(errnum);
  std::string cause = description != nullptr ? description : strerror(errnum);
  std::ranges::transform(cause, cause.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return cause;
}

}  // namespace

Error::Error(std::string_view op, std::string_view path, int errnum)
    : Error(op, path, errnoCause(errnum)) {
  errnum_ = errnum;
}

Error::Error(std::string_view op, int errnum)
    : message_(std::string(op) + ": " + errnoCause(errnum)), errnum_(errnum) {}

Error::Error(std::string_view op, std::string_view path, std::string_view cause)
    : message_(std::string(op) + ' ' + escapeBytes(path) + ": " + std::string(cause)) {}

Error Error::outOfMemory() {
  Error error("out of memory");
  error.errnum_ = ENOMEM;
  error.outOfMemory_ = true;
  return error;
}

Error Error::prefixed(std::string_view context) const& {
  Error error = *this;
  error.message_.insert(0, context);
  return error;
}

Error Error::suffixed(std::string_view detail) const& {
  Error error = *this;
  error.message_ += detail;
  return error;
}

bool Error::isOutOfMemory() const {
  return outOfMemory_;
}

}  // namespace platform

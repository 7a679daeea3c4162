// The access control list and extended attributes a replaced file carries over.
#include "platform/store/file_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform::store {

namespace {

constexpr std::string_view kAccessList = "system.posix_acl_access";
constexpr std::string_view kUserPrefix = "user.";

/// Reads what `call` (flistxattr or fgetxattr) gives into a buffer of the size
/// it asks for, again when it grew meanwhile. Returns -1 with errno set.
template <typename Call>
ssize_t readGrowing(std::string& buffer, Call call) {
  for (;;) {
    const ssize_t size = call(nullptr, 0);
    if (size <= 0) {
      buffer.clear();
      return size;
    }
    buffer.resize(static_cast<std::size_t>(size));
    const ssize_t got = call(buffer.data(), buffer.size());
    if (got >= 0) {
      buffer.resize(static_cast<std::size_t>(got));
      return got;
    }
    if (errno != ERANGE) {
      return -1;
    }
  }
}

}  // namespace

// Not copied: "security.*" (the system labels a new file; only privilege may),
// "trusted.*" (privileged only) and the default list (folders only). A file
// system without extended attributes has none to copy, which is no failure.
Result<void> copyAttributes(int from, int to, std::string_view shown) {
  std::string names;
  if (readGrowing(names, [&](char* buffer, std::size_t size) {
        return ::flistxattr(from, buffer, size);
      }) < 0) {
    return errno == ENOTSUP ? Result<void>() : Error("listxattr", shown, errno);
  }
  std::string value;
  // The names follow each other, each ended by a NUL.
  for (const char* name = names.c_str(); name < names.c_str() + names.size();
       name += std::strlen(name) + 1) {
    if (name != kAccessList && !std::string_view(name).starts_with(kUserPrefix)) {
      continue;
    }
    if (readGrowing(value, [&](char* buffer, std::size_t size) {
          return ::fgetxattr(from, name, buffer, size);
        }) < 0) {
      // Removed since the listing: nothing to carry over.
      if (errno == ENODATA) {
        continue;
      }
      return Error("getxattr", shown, errno);
    }
    if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0) {
      return Error("setxattr", shown, errno);
    }
  }
  return {};
}

}  // namespace platform::store

// The files that OpenSSL and libcurl open from the environment, checked before they do.
#include "configloader/probe/library_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "platform/c_handle.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/store/owner_rule.h"

namespace configloader::probe {

namespace {

/// Whether OpenSSL's lookup in a hashed folder opens an entry of this name: eight lower-case hex
/// digits of a subject hash, ".", "r" for a revocation list, and a number.
bool isHashedName(std::string_view name) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto isHexDigit = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); };
  if (name.size() < 10 || name[8] != '.' ||
      !std::all_of(name.begin(), name.begin() + 8, isHexDigit)) {
    return false;
  }
  const std::string_view number = name.substr(name[9] == 'r' ? 10 : 9);
  return !number.empty() && std::all_of(number.begin(), number.end(), isDigit);
}

/// Fails where `dir` is no folder or holds an entry OpenSSL would open that is no regular
/// file, links followed: OpenSSL reads it to its end, and a FIFO or device might never end.
Result<void> checkRootsFolder(const std::string& dir) {
  Result<void> kind = refuseOtherKind(dir, S_IFDIR, "SSL_CERT_DIR");
  const platform::CHandle<DIR, &::closedir> listing(::opendir(dir.c_str()));
  while (const dirent* entry = kind && listing ? ::readdir(listing.get()) : nullptr) {
    if (isHashedName(entry->d_name)) {
      kind = refuseOtherKind(platform::joinPath(dir, entry->d_name), S_IFREG, "SSL_CERT_DIR");
    }
  }
  return kind;
}

/// Checks the key log curl appends to as a store checks its file. What cannot be looked up
/// passes: curl's open of it fails too, and then curl writes nothing.
Result<void> checkKeyLogOwners(const std::string& path) {
  platform::store::OwnerRule rule = platform::store::OwnerRule::forThisProcess();
  Result<platform::store::Walk> file = platform::store::walk(path, rule, true);
  if (!file) {
    // The rule's refusals are of its own wording, with no errno.
    return file.error().errnum() == 0 ? Result<void>(std::move(file).error()) : Result<void>();
  }
  return platform::store::checkTarget(*file, rule);
}

}  // namespace

Result<void> checkRootsFiles(std::string_view file, std::string_view dirs) {
  TRY(refuseOtherKind(file, S_IFREG, "SSL_CERT_FILE"));
  // OpenSSL takes SSL_CERT_DIR as a list, and curl passes it on so.
  while (!dirs.empty()) {
    const std::size_t end = std::min(dirs.find(':'), dirs.size());
    if (end > 0) {
      TRY(checkRootsFolder(std::string(dirs.substr(0, end))));
    }
    dirs.remove_prefix(std::min(end + 1, dirs.size()));
  }
  return {};
}

Result<void> checkLibraryFiles() {
  const std::string keyLog = std::string(platform::environmentValue("SSLKEYLOGFILE"));
  TRY(refuseOtherKind(std::string(platform::environmentValue("OPENSSL_CONF")), S_IFREG,
                      "OPENSSL_CONF"));
  TRY(refuseOtherKind(keyLog, S_IFREG, "SSLKEYLOGFILE"));
  if (keyLog.empty()) {
    return {};
  }
  Result<void> owners = checkKeyLogOwners(keyLog);
  return owners ? owners : owners.error().prefixed("SSLKEYLOGFILE ");
}

Result<void> refuseOtherKind(std::string_view path, mode_t type, std::string_view name) {
  const Result<struct stat> info = platform::statPath(path);
  if (!info || (info->st_mode & S_IFMT) == type) {
    return {};
  }
  return Error(std::string(name) + (name.empty() ? "" : " ") + std::string(path) + ": " +
               platform::fileKind(info->st_mode) +
               (type == S_IFDIR ? ", not a folder" : ", not a regular file"));
}

}  // namespace configloader::probe

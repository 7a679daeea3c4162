// The check of a typed upload folder, and its absolute form.
#include "configloader/ValidateUploadDir.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/fs.h"
#include "platform/out_of_memory.h"
#include "platform/path.h"
#include "platform/quote.h"

namespace configloader {

using platform::escapeBytes;
using platform::statPath;

namespace {

constexpr std::string_view kUploadDirectory = "The upload directory ";

/// The absolute, lexically cleaned form of the path.
Result<std::string> absoluteForm(std::string_view path) {
  if (platform::isAbsolutePath(path)) {
    return platform::cleanPath(path);
  }
  const Result<std::string> base = platform::workingDirectory();
  if (!base) {
    return Error("Invalid path");
  }
  return platform::joinPath(*base, path);
}

/// The refusal of a path whose cleaned form names another folder than the
/// system finds at the path itself.
Error otherFolder(std::string_view path, std::string_view cleaned) {
  TRY_ASSIGN(const std::string named, platform::realPath(path));
  return Error(std::string(kUploadDirectory) + escapeBytes(path) + " names " + escapeBytes(named) +
               ", not " + escapeBytes(cleaned) +
               ": \"..\" after a symbolic link goes up from where the link points; type the "
               "folder you mean without \"..\"");
}

}  // namespace

Result<std::string> ValidateUploadDir(std::string_view path) {
  return platform::catchOutOfMemory([&]() -> Result<std::string> {
    TRY_ASSIGN(const struct stat status, statPath(path));
    if (!S_ISDIR(status.st_mode)) {
      return Error(std::string(kUploadDirectory) + escapeBytes(path) + " is not a directory");
    }
    TRY_ASSIGN(std::string absolute, absoluteForm(path));
    // The system resolves ".." from where a symbolic link before it points,
    // the cleaning by the text before it; only a path under which both find
    // the same folder is stored, so the folder stored is the folder checked.
    Result<struct stat> cleaned = statPath(absolute);
    if (cleaned && platform::sameFile(status, *cleaned)) {
      return absolute;
    }
    if (!cleaned && cleaned.error().errnum() != ENOENT && cleaned.error().errnum() != ENOTDIR) {
      return std::move(cleaned).error();  // the cleaned path cannot be looked up at all
    }
    return otherFolder(path, absolute);
  });
}

}  // namespace configloader

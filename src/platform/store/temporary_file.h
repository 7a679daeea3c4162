// The new file of a replacement, made apart from the file it is to replace.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/result.h"

namespace platform::store {

/// A new file, mode 0600, made through the descriptor of the folder of the
/// file it is to replace (open while it lives): unnamed where the file system
/// allows, else "NAME.<16 random hex digits>.tmp" beside it, a name removed
/// again when it goes. Errors: "OP SHOWN: cause", `shown` the path the caller
/// names; "getrandom: cause" where no fresh name could be drawn.
class TemporaryFile {
 public:
  /// An unnamed file in `folder`. Its errnum() is EOPNOTSUPP where the file
  /// system or the system cannot make one: createNamed() is then the way.
  static Result<TemporaryFile> createUnnamed(int folder, std::string_view shown);
  /// A file of a fresh name beside the file `name` of `folder`, whose path
  /// is `target`.
  static Result<TemporaryFile> createNamed(int folder, std::string_view name,
                                           std::string_view target, std::string_view shown);
  /// Removes the temporary files of the file `name` of `folder` (path
  /// `target`) that killed stores left: regular files of the temporary name,
  /// owned by `user` or `fileOwner`, older than a minute. Nothing is removed
  /// where the folder cannot be read. Error: the first "unlink PATH: cause".
  static Result<void> removeStale(int folder, std::string_view name, std::string_view target,
                                  uid_t user, std::optional<uid_t> fileOwner);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  /// Gives the unnamed file the name `name` in the folder, which must be free
  /// ("link").
  Result<void> linkAs(std::string_view name, std::string_view shown);
  /// Gives the unnamed file a fresh name beside the file `name` of the folder
  /// (path `target`), which it then keeps until it is renamed or removed
  /// ("link").
  Result<void> linkBeside(std::string_view name, std::string_view target, std::string_view shown);
  /// Renames the named file over the file `name` of the folder, which it then
  /// is ("rename").
  Result<void> renameOver(std::string_view name, std::string_view shown);
  /// Removes the file's name now: "unlink PATH: cause" when it stays.
  Result<void> remove();

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] bool named() const { return !name_.empty(); }
  /// Closes the descriptor ("close").
  Result<void> close(std::string_view shown) { return fd_.close(shown); }

 private:
  TemporaryFile(int folder, Fd fd, std::string name, std::string path)
      : folder_(folder), fd_(std::move(fd)), name_(std::move(name)), path_(std::move(path)) {}

  int folder_;
  Fd fd_;
  std::string name_;  // in the folder; empty while the file has none
  std::string path_;  // the same, as errors name it
};

/// The error of a store that failed with `failure` and could not remove a
/// temporary file it made (`removal`, "unlink PATH: cause"): "FAILURE; the
/// temporary file stays behind: unlink PATH: cause".
Error withTemporaryLeft(const Error& failure, const Error& removal);

}  // namespace platform::store

// The new file of a replacement, made apart from the file it is to replace.
#pragma once

#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/result.h"

namespace platform {

/// A new file, mode 0600 (as masked by the umask), in the folder of the file
/// it is to replace: without a name where the file system allows, else under a
/// fresh name beside it, "NAME.<16 random hex digits>.tmp". A name it has is
/// removed again when it goes, unless keep() was called. Each error reads
/// "OP SHOWN: cause", `shown` being the path the caller names.
class TemporaryFile {
 public:
  /// An unnamed file in `folder`. Its errnum() is EOPNOTSUPP where the file
  /// system or the system cannot make one: createNamed() is then the way.
  static Result<TemporaryFile> createUnnamed(const std::string& folder, std::string_view shown);
  /// A file of a fresh name beside `target`.
  static Result<TemporaryFile> createNamed(const std::string& target, std::string_view shown);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  /// Gives the unnamed file the name `name`, which must be free ("link").
  Result<void> linkAs(const std::string& name, std::string_view shown);
  /// Gives the unnamed file a fresh name beside `target`, which it then keeps
  /// until it is renamed or removed ("link").
  Result<void> linkBeside(const std::string& target, std::string_view shown);

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] bool named() const { return !name_.empty(); }
  [[nodiscard]] const std::string& name() const { return name_; }
  /// Closes the descriptor ("close").
  Result<void> close(std::string_view shown) { return fd_.close(shown); }
  /// The file became the file it replaces and must stay under its name.
  void keep() { name_.clear(); }

 private:
  TemporaryFile(Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  void remove();

  Fd fd_;
  std::string name_;
};

}  // namespace platform

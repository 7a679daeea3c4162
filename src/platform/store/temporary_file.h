// The new file of a replacement, made apart from the file it is to replace.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fd.h"
#include "platform/result.h"
#include "platform/signals.h"

namespace platform::store {

/// The new file for `name` of an open folder (path `target`), mode 0600: unnamed
/// where possible, else "NAME.<16 hex digits>.tmp", signals held while so named.
/// Errors: "OP SHOWN: cause" (`shown` the caller's path), "getrandom: cause".
class TemporaryFile {
 public:
  TemporaryFile(int folder, std::string name, std::string target)
      : folder_(folder), name_(std::move(name)), target_(std::move(target)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  /// Makes the file ("open").
  Result<void> create(std::string_view shown);
  /// Puts the written file in the file's place: linked to the free name, else
  /// renamed over it ("link", "close", "rename").
  Result<void> putInPlace(bool replacing, std::string_view shown);
  /// Closes the file and removes its temporary name ("unlink PATH: cause").
  Result<void> remove();
  /// Removes regular files of the temporary name older than a minute, owned by
  /// this user or `fileOwner`, that killed stores left ("unlink PATH: cause").
  [[nodiscard]] Result<void> removeStale(std::optional<uid_t> fileOwner) const;

  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  /// Gives the file a fresh temporary name by `make` ("open" or "link").
  template <typename Make>
  Result<void> takeFreshName(Make make);
  [[nodiscard]] Result<void> unlinkName(const std::string& temporary) const;

  // Declared first, so that signals stay held back until the name is gone.
  std::optional<HeldSignals> held_;
  int folder_;
  std::string name_;    // of the file replaced, in the folder
  std::string target_;  // the same, as errors name it
  Fd fd_;
  std::string suffix_;  // of the temporary name; empty while the file has none
};

}  // namespace platform::store

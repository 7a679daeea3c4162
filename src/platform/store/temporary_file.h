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

/// The new file for the file `name` of an open folder (path `target`), mode
/// 0600, made through the folder's descriptor (open while it lives): unnamed
/// where the file system allows, else "NAME.<16 random hex digits>.tmp"
/// beside it. Signals are held back while it has such a name, and the name is
/// removed again when it goes. Errors: "OP SHOWN: cause", `shown` the path the
/// caller names; "getrandom: cause" where no fresh name could be drawn.
class TemporaryFile {
 public:
  TemporaryFile(int folder, std::string name, std::string target)
      : folder_(folder), name_(std::move(name)), target_(std::move(target)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  /// Makes the file ("open").
  Result<void> create(std::string_view shown);
  /// Puts the written file in the place of the file: linked to its name when
  /// that is free and `replacing` is false, else renamed over it, under a
  /// temporary name first where it has none ("link", "close", "rename").
  Result<void> putInPlace(bool replacing, std::string_view shown);
  /// Closes the file and removes its name now: "unlink PATH: cause" when it
  /// stays.
  Result<void> remove();
  /// Removes the temporary files of the file that killed stores left: regular
  /// files of the temporary name, owned by this user or `fileOwner`, older
  /// than a minute. Nothing is removed where the folder cannot be read.
  /// Error: the first "unlink PATH: cause".
  [[nodiscard]] Result<void> removeStale(std::optional<uid_t> fileOwner) const;

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] bool named() const { return !suffix_.empty(); }

 private:
  /// Gives the file a fresh temporary name by `make` ("open" or "link").
  template <typename Make>
  Result<void> takeFreshName(Make make);

  // Declared first, so that signals stay held back until the name is gone.
  std::optional<HeldSignals> held_;
  int folder_;
  std::string name_;    // of the file replaced, in the folder
  std::string target_;  // the same, as errors name it
  Fd fd_;
  std::string suffix_;  // of the temporary name; empty while the file has none
};

}  // namespace platform::store

#pragma once

namespace cli {

/// While alive, turns off echo on a terminal at `fd` (nothing happens when
/// `fd` is no terminal). The saved settings are restored on destruction and
/// when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrives meanwhile; the signal then
/// ends the process as it would have.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff();

  /// Whether echo was turned off (the fd is a terminal).
  bool active() const { return active_; }

 private:
  int fd_;
  bool active_ = false;
};

}  // namespace cli

// The line reader: lines of standard input, and lines typed on a terminal edited as it would.
#include "cli/line_reader.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"
#include "platform/signals.h"

namespace cli {

namespace {

/// Bytes asked of one read(2); a longer line takes several reads.
constexpr std::size_t kScratchSize = std::size_t{64} * 1024;

bool isLineEnd(char c) {
  return c == '\r' || c == '\n';
}

std::string nameOf(int fd) {
  return "/dev/fd/" + std::to_string(fd);
}

/// Waits until `fd` has something to read: input, its end or an error. With
/// `mask`, that mask is in place while it waits, and a signal handled
/// meanwhile ends the wait with EINTR.
platform::Result<void> waitForInput(int fd, const sigset_t* mask) {
  struct pollfd polled {};
  polled.fd = fd;
  polled.events = POLLIN;
  if (::ppoll(&polled, 1, nullptr, mask) < 0) {
    return platform::Error("poll", nameOf(fd), errno);
  }
  return {};
}

/// Lets in the signals that `mask` does not hold back while it lives; with
/// no mask, changes nothing.
class SignalsLetIn {
 public:
  explicit SignalsLetIn(const sigset_t* mask) { ::pthread_sigmask(SIG_SETMASK, mask, &held_); }
  SignalsLetIn(const SignalsLetIn&) = delete;
  SignalsLetIn& operator=(const SignalsLetIn&) = delete;
  ~SignalsLetIn() { ::pthread_sigmask(SIG_SETMASK, &held_, nullptr); }

 private:
  sigset_t held_{};
};

}  // namespace

LineReader::LineReader(int fd) : fd_(fd) {}

platform::Result<bool> LineReader::fill(const sigset_t* letIn) {
  begin_ = 0;
  // The wait comes first even where the read would wait: standard input may
  // have been left non-blocking by whoever started the program, and a signal
  // held back until now ends the wait at once.
  for (;;) {
    // Sized anew on each try: a failed one leaves the buffer empty, and a read
    // of no bytes would look like the end of input.
    buffer_.resize(kScratchSize);
    platform::Result<void> waited = waitForInput(fd_, letIn);
    int error = waited ? 0 : waited.error().errnum();
    ssize_t got = -1;
    if (waited) {
      // A read in the background stops the process (SIGTTIN) as the kernel decides.
      const SignalsLetIn in(letIn);
      got = ::read(fd_, buffer_.data(), buffer_.size());
      error = errno;
    }
    buffer_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    if (got >= 0) {
      return got > 0;
    }
    if (error == EINTR && letIn != nullptr) {
      return true;  // The caller looks for a stop.
    }
    if (!waited && error != EINTR) {
      return waited.error();
    }
    if (waited && error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
      return platform::Error("read", nameOf(fd_), error);
    }
    // Interrupted, or taken by another reader meanwhile: wait again.
  }
}

platform::Result<std::optional<std::string>> LineReader::next() {
  std::string line;
  for (;;) {
    const std::size_t found = buffer_.find('\n', begin_);
    if (found != std::string::npos) {
      line.append(buffer_, begin_, found + 1 - begin_);
      begin_ = found + 1;
      return std::optional(std::move(line));
    }
    line.append(buffer_, begin_);
    buffer_.clear();
    begin_ = 0;
    if (ended_) {
      ended_ = false;
      return std::optional<std::string>();
    }
    TRY_ASSIGN(const bool filled, fill(nullptr));
    if (!filled) {
      return std::optional<std::string>();
    }
  }
}

void LineReader::discardBuffered() {
  buffer_.clear();
  begin_ = 0;
  ended_ = false;
}

platform::Result<std::optional<std::string>> LineReader::nextTyped(const Typing& typing) {
  LineEditor editor(typing.keys);
  // Signals come only while the reader waits or reads, and a stop is looked
  // for after each: what was read after it belongs to no answer yet.
  const platform::HeldSignals held;
  for (;;) {
    if (typing.stopped != nullptr && typing.stopped()) {
      editor.clear();
      discardBuffered();
      if (typing.askAgain) {
        // With the signals let in: showing the question may wait for the
        // terminal (Ctrl-S).
        const SignalsLetIn letIn(&held.previous());
        typing.askAgain();
      }
      continue;
    }
    for (; begin_ < buffer_.size(); ++begin_) {
      editor.type(buffer_[begin_]);
    }
    discardBuffered();
    if (std::optional<std::string> line = editor.takeLine()) {
      // What was typed after the line waits for the next questions.
      buffer_ = editor.rest();
      ended_ = editor.ended();
      return line;
    }
    if (editor.ended()) {
      return std::optional<std::string>();
    }
    TRY_ASSIGN(const bool read, fill(&held.previous()));
    if (!read) {
      return std::optional<std::string>();
    }
  }
}

std::string trimLineEnd(std::string line) {
  std::size_t end = line.size();
  while (end > 0 && isLineEnd(line[end - 1])) {
    --end;
  }
  std::size_t begin = 0;
  while (begin < end && isLineEnd(line[begin])) {
    ++begin;
  }
  line.erase(end);
  line.erase(0, begin);
  return line;
}

}  // namespace cli

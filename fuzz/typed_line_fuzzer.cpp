// The typed token through LineReader::nextTyped, with the keys the program
// takes from any terminal settings (editingOf), and then the answers after it
// through next(), give the same lines as a model of the kernel's canonical
// mode followed by the reader's split at line feeds, for any keys (colliding
// ones included), with UTF-8 on or off; and so does LineEditor alone. The model keeps
// the kernel's own shape: one buffer with the head of the line handed over
// (canon_head) and the head of what is typed (read_head), and an eraser that
// walks back from the one to the other.

#include <fuzzer/FuzzedDataProvider.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/line_editor.h"
#include "cli/line_reader.h"
#include "cli/terminal.h"
#include "fuzz_check.h"
#include "platform/fd.h"

namespace {

using fuzzcheck::require;

/// The lines and the end that reading the terminal gives.
struct Read {
  std::vector<std::string> lines;
  bool ended = false;
  std::string rest;
};

class KernelModel {
 public:
  explicit KernelModel(const cli::LineEditing& keys) : keys_(keys) {}

  void type(unsigned char c) {
    if (read_.ended) {
      return;
    }
    if (lnext_) {
      lnext_ = false;
      buffer_.push_back(static_cast<char>(c));
    } else if (is(keys_.erase, c)) {
      eraser(Kind::Erase);
    } else if (is(keys_.kill, c)) {
      eraser(Kind::Kill);
    } else if (is(keys_.wordErase, c)) {
      eraser(Kind::WordErase);
    } else if (is(keys_.literalNext, c)) {
      lnext_ = true;
    } else if (is(keys_.reprint, c)) {
    } else if (c == '\n' || is(keys_.endOfLine, c) || is(keys_.endOfLine2, c)) {
      buffer_.push_back(static_cast<char>(c));
      commit();
    } else if (is(keys_.endOfInput, c)) {
      if (buffer_.size() == canonHead_) {
        read_.ended = true;
      }
      commit();
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
  }

  /// What a reader got; what is left is the unfinished line as it stands.
  Read result() {
    read_.rest = pending_ + buffer_.substr(canonHead_);
    return read_;
  }

 private:
  enum class Kind { Erase, WordErase, Kill };

  static bool is(int key, unsigned char c) { return key >= 0 && key == c; }

  bool continuation(unsigned char c) const { return keys_.utf8 && (c & 0xC0) == 0x80; }

  static bool alnum(unsigned char c) {
    if (c >= 0xC0) {
      return c != 0xD7 && c != 0xF7;
    }
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }

  void eraser(Kind kind) {
    if (kind == Kind::Kill && !keys_.killByCharacter) {
      buffer_.resize(canonHead_);
      return;
    }
    std::size_t seenAlnums = 0;
    while (buffer_.size() != canonHead_) {
      std::size_t head = buffer_.size();
      unsigned char c = 0;
      do {
        --head;
        c = static_cast<unsigned char>(buffer_[head]);
      } while (continuation(c) && head != canonHead_);
      if (continuation(c)) {
        break;
      }
      if (kind == Kind::WordErase) {
        if (alnum(c) || c == '_') {
          ++seenAlnums;
        } else if (seenAlnums != 0) {
          break;
        }
      }
      buffer_.resize(head);
      if (kind == Kind::Erase) {
        break;
      }
    }
  }

  /// The kernel hands the line over; the reader splits what it gets at line feeds.
  void commit() {
    pending_ += buffer_.substr(canonHead_);
    canonHead_ = buffer_.size();
    // Lines complete before an end of input are still read before it.
    std::size_t end = 0;
    while ((end = pending_.find('\n')) != std::string::npos) {
      read_.lines.push_back(pending_.substr(0, end + 1));
      pending_.erase(0, end + 1);
    }
  }

  cli::LineEditing keys_;
  std::string buffer_;
  std::size_t canonHead_ = 0;
  bool lnext_ = false;
  std::string pending_;
  Read read_;
};

/// A key from a small set of bytes, so that keys collide with each other and
/// with typed bytes often; or none (_POSIX_VDISABLE).
cc_t key(FuzzedDataProvider& data) {
  static constexpr cc_t kChoices[] = {
      _POSIX_VDISABLE, 0x01, 0x02, 0x04, 0x0a, 0x12, 0x15, 0x16, 0x17, 0x7f, 0x80, 0xc3};
  return kChoices[data.ConsumeIntegralInRange<std::size_t>(0, std::size(kChoices) - 1)];
}

/// Terminal settings with fuzzed editing keys and the flags that steer them.
struct termios settings(FuzzedDataProvider& data) {
  struct termios settings {};
  for (const int index : {VERASE, VKILL, VWERASE, VLNEXT, VREPRINT, VEOF, VEOL, VEOL2}) {
    settings.c_cc[index] = key(data);
  }
  for (const tcflag_t flag : {ICANON, ECHO, IEXTEN, ECHOE, ECHOK, ECHOKE}) {
    if (data.ConsumeBool()) {
      settings.c_lflag |= flag;
    }
  }
  if (data.ConsumeBool()) {
    settings.c_iflag |= IUTF8;
  }
  return settings;
}

/// What the program reads of `typed` as the token and then as the answers
/// after it: one nextTyped, then next() until the end.
Read readAsTheProgram(const cli::LineEditing& keys, const std::string& typed) {
  int ends[2];
  require(::pipe(ends) == 0, "pipe");
  const platform::Fd reading(ends[0]);
  platform::Fd writing(ends[1]);
  // A pipe holds 64 KiB, more than any input here: written whole, then read.
  require(static_cast<bool>(platform::writeAll(writing.get(), typed, "pipe")),
          "writing the typed bytes");
  require(static_cast<bool>(writing.close("pipe")), "closing the pipe");
  cli::LineReader reader(reading.get());
  Read read;
  platform::Result<std::optional<std::string>> line = reader.nextTyped(cli::Typing{keys, {}, {}});
  while (line && *line) {
    read.lines.push_back(std::move(**line));
    line = reader.next();
  }
  require(line.has_value(), "reading a pipe");
  return read;
}

Read edit(const cli::LineEditing& keys, const std::string& typed) {
  cli::LineEditor editor(keys);
  Read read;
  for (char c : typed) {
    editor.type(c);
    while (std::optional<std::string> line = editor.takeLine()) {
      read.lines.push_back(std::move(*line));
    }
  }
  read.ended = editor.ended();
  read.rest = editor.rest();
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) noexcept {
  FuzzedDataProvider data(bytes, size);
  const cli::LineEditing keys = cli::editingOf(settings(data));
  const std::string typed = data.ConsumeRemainingBytesAsString();
  if (typed.size() > 60000) {
    return 0;
  }

  KernelModel model(keys);
  for (char c : typed) {
    model.type(static_cast<unsigned char>(c));
  }
  const Read expected = model.result();
  const Read got = edit(keys, typed);
  require(got.lines == expected.lines, "the lines differ from the kernel's");
  require(got.ended == expected.ended, "the end of input differs from the kernel's");
  if (!got.ended) {
    require(got.rest == expected.rest, "the unfinished rest differs from the kernel's");
  }
  // Once the token is taken, the program holds what was typed after it, the
  // unfinished line included, and splits it at line feeds typed literally
  // even where input ends before the line is handed over.
  std::vector<std::string> wanted = expected.lines;
  if (!wanted.empty() && !expected.ended) {
    for (std::size_t start = 0, end = 0;
         (end = expected.rest.find('\n', start)) != std::string::npos; start = end + 1) {
      wanted.push_back(expected.rest.substr(start, end + 1 - start));
    }
  }
  require(readAsTheProgram(keys, typed).lines == wanted,
          "the lines read as token and answers differ from the kernel's");
  return 0;
}

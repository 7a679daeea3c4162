// LineReader splits any byte stream into the lines a plain split gives,
// whatever sizes the reads return, loses nothing between calls and reports
// an unfinished last line as "EOF". The stream comes once from a memfd, as
// one or a few large reads, and once from a SOCK_SEQPACKET socket, where
// every read returns exactly one of the chunks the input chose.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/line_reader.h"
#include "fuzz_check.h"

namespace {

using fuzzcheck::require;

/// Repeating the stream up to this often makes lines longer than the
/// reader's read size and its kept buffer capacity. Only a few inputs ask
/// for it, so that the rest run fast.
constexpr std::size_t kMaxRepeat = 128;
constexpr std::uint8_t kFirstRepeatingByte = 224;
constexpr std::size_t kMaxChunk = 64;

/// Owns a descriptor for the length of one run.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Split {
  std::vector<std::string> lines;  ///< each with its line feed
};

Split referenceSplit(std::string_view stream) {
  Split split;
  std::size_t start = 0;
  for (std::size_t end = stream.find('\n'); end != std::string_view::npos;
       end = stream.find('\n', start)) {
    split.lines.emplace_back(stream.substr(start, end + 1 - start));
    start = end + 1;
  }
  return split;  // an unfinished rest is not a line
}

std::string referenceTrim(std::string_view line) {
  while (!line.empty() && (line.front() == '\r' || line.front() == '\n')) {
    line.remove_prefix(1);
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
    line.remove_suffix(1);
  }
  return std::string(line);
}

void requireSameLines(int fd, const Split& expected) {
  cli::LineReader reader(fd);
  for (const std::string& wanted : expected.lines) {
    platform::Result<std::optional<std::string>> line = reader.next();
    require(line && *line, "every complete line is read");
    require(**line == wanted, "each line is the next piece of the stream up to its line feed");
    require(cli::trimLineEnd(**line) == referenceTrim(**line),
            "trimming removes carriage returns and line feeds at both ends only");
  }
  platform::Result<std::optional<std::string>> end = reader.next();
  require(end && !*end, "the end of the stream, or an unfinished line, is the end of input");
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    require(written > 0, "writing the test stream");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void checkThroughMemfd(const std::string& stream) {
  const OwnedFd fd(::memfd_create("line_reader_fuzzer", MFD_CLOEXEC));
  require(fd.get() >= 0, "memfd_create");
  writeAll(fd.get(), stream);
  require(::lseek(fd.get(), 0, SEEK_SET) == 0, "lseek");
  requireSameLines(fd.get(), referenceSplit(stream));
}

std::vector<std::string_view> chunksOf(std::string_view stream, std::uint32_t seed,
                                       std::size_t maxChunk) {
  std::vector<std::string_view> chunks;
  std::uint32_t state = seed | 1;
  while (!stream.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t length = std::min<std::size_t>(1 + state % maxChunk, stream.size());
    chunks.push_back(stream.substr(0, length));
    stream.remove_prefix(length);
  }
  return chunks;
}

void checkThroughPackets(const std::string& stream, std::uint32_t seed, std::size_t maxChunk) {
  int pair[2];
  require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
  const OwnedFd reading(pair[0]);
  const OwnedFd writing(pair[1]);
  const std::vector<std::string_view> chunks = chunksOf(stream, seed, maxChunk);
  // A separate writer, since all packets may not fit the socket's buffer.
  std::thread writer([&] {
    for (const std::string_view chunk : chunks) {
      require(::send(writing.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(chunk.size()),
              "sending one chunk");
    }
    require(::shutdown(writing.get(), SHUT_WR) == 0, "shutdown");
  });
  requireSameLines(reading.get(), referenceSplit(stream));
  writer.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) noexcept {
  FuzzedDataProvider provider(data, size);
  const auto repeatByte = provider.ConsumeIntegral<std::uint8_t>();
  const std::size_t repeat =
      repeatByte < kFirstRepeatingByte
          ? 1
          : kMaxRepeat * (repeatByte - kFirstRepeatingByte + 1) / (256 - kFirstRepeatingByte);
  const auto maxChunk = provider.ConsumeIntegralInRange<std::size_t>(1, kMaxChunk);
  const auto seed = provider.ConsumeIntegral<std::uint32_t>();
  const std::string stream = provider.ConsumeRemainingBytesAsString();

  checkThroughPackets(stream, seed, maxChunk);
  std::string repeated;
  repeated.reserve(stream.size() * repeat);
  for (std::size_t i = 0; i < repeat; ++i) {
    repeated += stream;
  }
  checkThroughMemfd(repeated);
  return 0;
}

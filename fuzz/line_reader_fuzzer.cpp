// LineReader splits any byte stream into the lines a plain split gives,
// whatever sizes the reads return, loses nothing between calls and reports
// an unfinished last line as the end of input; trimLineEnd removes carriage
// returns and line feeds at both ends only. The stream comes once from a
// memfd, as one or a few large reads, and once from a pipe in packet mode,
// where every read returns exactly one of the chunks the input chose.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cli/line_reader.h"
#include "fuzz_check.h"
#include "platform/fd.h"

namespace {

using fuzzcheck::require;

/// Repeating the stream up to this often makes lines longer than the
/// reader's read size and its kept buffer capacity. Only a few inputs ask
/// for it, so that the rest run fast.
constexpr std::size_t kMaxRepeat = 128;
constexpr std::uint8_t kFirstRepeatingByte = 224;
constexpr std::size_t kMaxChunk = 64;

/// Owns a descriptor and closes it when it goes.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

/// The lines a plain split gives, each with its line feed, as views into the
/// stream; an unfinished rest is not a line.
std::vector<std::string_view> referenceSplit(std::string_view stream) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t end = stream.find('\n'); end != std::string_view::npos;
       end = stream.find('\n', start)) {
    lines.push_back(stream.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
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

void requireTrimmedLikeReference(std::string_view line) {
  require(cli::trimLineEnd(std::string(line)) == referenceTrim(line),
          "trimming removes carriage returns and line feeds at both ends only");
}

void requireSameLines(int fd, const std::vector<std::string_view>& expected) {
  cli::LineReader reader(fd);
  for (const std::string_view wanted : expected) {
    platform::Result<std::optional<std::string>> line = reader.next();
    require(line && *line, "every complete line is read");
    require(**line == wanted, "each line is the next piece of the stream up to its line feed");
  }
  platform::Result<std::optional<std::string>> end = reader.next();
  require(end && !*end, "the end of the stream, or an unfinished line, is the end of input");
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written =
        platform::retryOnInterrupt([&] { return ::write(fd, bytes.data(), bytes.size()); });
    require(written > 0, "writing the test stream");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

/// One memfd for the whole run, emptied and refilled for each input.
int sharedMemfd() {
  static const OwnedFd fd(::memfd_create("line_reader_fuzzer", MFD_CLOEXEC));
  require(fd.get() >= 0, "memfd_create");
  return fd.get();
}

void checkThroughMemfd(std::string_view stream) {
  const int fd = sharedMemfd();
  require(::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0, "emptying the memfd");
  writeAll(fd, stream);
  require(::lseek(fd, 0, SEEK_SET) == 0, "lseek");
  requireSameLines(fd, referenceSplit(stream));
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

/// A pipe in packet mode: every write is one packet, and every read returns
/// at most one. Its buffer is made as large as an unprivileged process may,
/// for as many packets as there are pages in it.
struct PacketPipe {
  OwnedFd reading;
  OwnedFd writing;
  std::size_t packets;
};

PacketPipe packetPipe() {
  int ends[2];
  require(::pipe2(ends, O_DIRECT | O_CLOEXEC) == 0, "pipe2 with O_DIRECT");
  OwnedFd reading(ends[0]);
  OwnedFd writing(ends[1]);
  constexpr int kUnprivilegedPipeMax = 1 << 20;
  (void)::fcntl(writing.get(), F_SETPIPE_SZ, kUnprivilegedPipeMax);
  const int bytes = ::fcntl(writing.get(), F_GETPIPE_SZ);
  require(bytes > 0, "F_GETPIPE_SZ");
  const auto packets = static_cast<std::size_t>(bytes) / static_cast<std::size_t>(::getpagesize());
  return {std::move(reading), std::move(writing), packets};
}

void checkThroughPackets(std::string_view stream, std::uint32_t seed, std::size_t maxChunk) {
  PacketPipe pipe = packetPipe();
  const std::vector<std::string_view> chunks = chunksOf(stream, seed, maxChunk);
  const auto writeChunks = [&] {
    for (const std::string_view chunk : chunks) {
      // The reader's signals may interrupt the writer's thread as well.
      require(platform::retryOnInterrupt([&] {
                return ::write(pipe.writing.get(), chunk.data(), chunk.size());
              }) == static_cast<ssize_t>(chunk.size()),
              "writing one chunk");
    }
    pipe.writing.reset();
  };
  if (chunks.size() <= pipe.packets) {
    // All of them fit in the pipe: written first, then read, in one thread.
    writeChunks();
    requireSameLines(pipe.reading.get(), referenceSplit(stream));
    return;
  }
  std::thread writer(writeChunks);
  requireSameLines(pipe.reading.get(), referenceSplit(stream));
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

  // Trimming, once for each distinct line: the stream's own lines, and where
  // the stream repeats, the one line that joins two copies (its rest after the
  // last line feed and its start up to the first).
  for (const std::string_view line : referenceSplit(stream)) {
    requireTrimmedLikeReference(line);
  }
  const std::size_t first = stream.find('\n');
  if (repeat > 1 && first != std::string::npos) {
    const std::size_t last = stream.rfind('\n');
    requireTrimmedLikeReference(
        std::string_view(repeated).substr(last + 1, stream.size() + first - last));
  }
  return 0;
}

// The probe on the wire: HttpGetStatusCode against a server that answers
// each request with the next piece of the input, as it comes, in a network
// namespace of the fuzzer's own.
//
// The input is the answers, one piece per request, split at each "~~~\n".
// The server reads a request's head, sends the piece, and closes the
// connection; a piece that starts with "!" is sent without that byte and the
// connection is held open until the client goes, so that the probe's bounds
// are reached; an empty piece, or none left, closes at once.
//
// The probe asks for http://127.0.0.1/ (port 80 in the namespace). Every
// other host is reached through the proxy the environment names, which is
// the same server, so that whatever Location an answer gives, its request
// comes back to the server: nothing leaves the namespace, and no name is
// looked up but in a hosts file of two lines.
//
// For every input: at most ten requests reach the server; each is a GET (or
// a proxy's CONNECT) with the user agent "tessaral-uploader" once and no
// cookie, though answers may set some; a status is the code of the last
// answer's final response as curl reads its head (a status line first and
// after each 1xx response only, the head ended by a line that starts with a
// carriage return or a line feed), never a redirect's that carries a
// Location and never a CONNECT's; an error is one line, every byte printable
// ASCII or part of a character the program's escaping keeps, at most 1024
// bytes, and "stopped after 10 redirects" only after ten requests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "configloader/HttpGetStatusCode.h"
#include "configloader/probe/request_url.h"
#include "fuzz_check.h"
#include "platform/ascii.h"
#include "platform/quote.h"
#include "platform/utf8.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fuzzcheck::require;

constexpr std::string_view kSeparator = "~~~\n";
constexpr char kHoldMark = '!';
constexpr const char* kProbedUrl = "http://127.0.0.1/";
constexpr std::uint16_t kPort = 80;
constexpr const char* kProxy = "http://127.0.0.1:80";
constexpr std::size_t kMaxRequests = 10;
// The longest error line: at most three pieces a server sent (a Location, the
// URL it makes, a host a refusal quotes), each cut and escaped four bytes to
// one, a "... (N more bytes)" marker each, and the program's own words around.
constexpr std::size_t kMaxErrorBytes =
    3 * (4 * configloader::probe::kShownLocationBytes + 40) + 200;
// A request head longer than this is cut; a probe's is far shorter.
constexpr std::size_t kMaxHeadBytes = 1 << 20;

// Short bounds: a held connection costs the probe milliseconds.
constexpr configloader::ProbeLimits kLimits{1000ms, 25ms, 25ms};
// The server's own bounds: it ends by itself whatever the probe does.
constexpr auto kServerBound = 5s;
constexpr auto kConnectionBound = 2s;

/// Ends the run with the reason the target cannot run here, as no finding.
[[noreturn]] void skip(const char* what) {
  std::fprintf(stderr, "wire_fuzzer: skipped: %s: %s\n", what, std::strerror(errno));
  std::fflush(stderr);
  std::_Exit(0);
}

/// Makes `path` show `text` to this process only (a private mount namespace),
/// where there is a file of that name: whether it does, or there is none.
bool overlayFile(const char* path, std::string_view text) {
  // A fuzzer started by one (libFuzzer's -fork) finds its parent's file there.
  (void)::umount2(path, MNT_DETACH);
  if (::access(path, F_OK) != 0 && errno == ENOENT) {
    return true;
  }
  char name[] = "/tmp/wire_fuzzer.XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) {
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  const bool mounted = written && ::mount(name, path, nullptr, MS_BIND, nullptr) == 0;
  ::unlink(name);
  return mounted;
}

void writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
}

/// A network namespace with `lo` up and nothing else, and a private mount
/// namespace in which host names are looked up in a hosts file of two lines
/// only: name services that a socket file reaches (nscd, systemd-resolved,
/// avahi) would ask outside the namespace. Where there is no nsswitch.conf,
/// the C library asks DNS, which the namespace keeps in, and the hosts file.
void enterOwnNamespaces() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    // Not root: as root of a user namespace of its own, where the system allows one.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
      skip("no network namespace of its own, as root or in a user namespace: unshare");
    }
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      !overlayFile("/etc/nsswitch.conf", "hosts: files\n") ||
      !overlayFile("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n") ||
      !overlayFile("/run/nscd/socket", "")) {
    skip("cannot keep name lookups to a hosts file of its own");
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &lo) != 0) {
    skip("cannot read the flags of lo");
  }
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &lo) != 0) {
    skip("cannot bring lo up");
  }
  ::close(fd);
}

int listenOnLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    skip("cannot listen on 127.0.0.1:80 in its own namespace");
  }
  return fd;
}

/// Only the server's proxy and no_proxy reach the probe from the environment.
void setProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR",
                           "SSLKEYLOGFILE", "OPENSSL_CONF", "CURL_HOME"}) {
    ::unsetenv(name);
  }
  ::setenv("http_proxy", kProxy, 1);
  ::setenv("https_proxy", kProxy, 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
}

/// One request that reached the server.
struct Seen {
  std::string head;       ///< as read, up to its blank line
  bool complete = false;  ///< the blank line that ends a request head came
  std::size_t piece = 0;  ///< the piece it was answered with; none if beyond them
};

/// The server of one input: its pieces, and what came.
struct Server {
  int listener = -1;
  int stop = -1;  ///< an eventfd the prober writes once the probe has returned
  std::vector<std::string_view> pieces;
  std::vector<Seen> seen;
};

int millisLeft(Clock::time_point end) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
  return static_cast<int>(left > 0 ? left : 0);
}

/// Waits for `fd` (and the stop event) within `end`: whether `fd` is readable.
bool waitReadable(const Server& server, int fd, Clock::time_point end) {
  pollfd fds[] = {{fd, POLLIN, 0}, {server.stop, POLLIN, 0}};
  return ::poll(fds, 2, millisLeft(end)) > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
}

Seen readHead(const Server& server, int fd, Clock::time_point end) {
  Seen seen;
  char buffer[4096];
  while (seen.head.size() < kMaxHeadBytes && waitReadable(server, fd, end)) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    seen.head.append(buffer, static_cast<std::size_t>(got));
    if (const std::size_t blank = seen.head.find("\r\n\r\n"); blank != std::string::npos) {
      seen.head.resize(blank + 4);
      seen.complete = true;
      break;
    }
  }
  return seen;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

/// A piece as the server sends it: without its mark of a held connection.
std::string_view sent(std::string_view piece) {
  return piece.starts_with(kHoldMark) ? piece.substr(1) : piece;
}

void serveConnection(Server& server, int fd) {
  const Clock::time_point end = Clock::now() + kConnectionBound;
  const std::size_t index = server.seen.size();
  server.seen.push_back(readHead(server, fd, end));
  server.seen.back().piece = index;
  if (index < server.pieces.size()) {
    const std::string_view piece = server.pieces[index];
    const bool hold = piece.starts_with(kHoldMark);
    sendAll(fd, sent(piece));
    char sink[4096];
    while (hold && waitReadable(server, fd, end) &&
           ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  ::close(fd);
}

/// Serves connections one at a time until the probe has returned, one more
/// request than a probe may make has come, or its bound runs out; then counts
/// what is still queued.
void serve(Server& server) {
  const Clock::time_point end = Clock::now() + kServerBound;
  while (server.seen.size() <= kMaxRequests) {
    pollfd fds[] = {{server.listener, POLLIN, 0}, {server.stop, POLLIN, 0}};
    if (::poll(fds, 2, millisLeft(end)) <= 0 || fds[1].revents != 0) {
      break;
    }
    const int fd = ::accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      serveConnection(server, fd);
    }
  }
  for (int fd; (fd = ::accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    server.seen.push_back(Seen{.piece = server.seen.size()});
    ::close(fd);
  }
}

std::vector<std::string_view> piecesOf(std::string_view input) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t end = input.find(kSeparator, at);
    pieces.push_back(input.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) {
      return pieces;
    }
    at = end + kSeparator.size();
  }
}

/// The header lines of a request head, after its request line, without line ends.
std::vector<std::string_view> headerLines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    if (end == at + 2) {
      break;
    }
    lines.push_back(head.substr(at + 2, end - at - 2));
    at = end;
  }
  return lines;
}

bool isConnect(const Seen& seen) {
  return seen.head.starts_with("CONNECT ");
}

void checkRequest(const Seen& seen) {
  if (!seen.complete) {
    return;
  }
  require(seen.head.starts_with("GET ") || isConnect(seen), "each request is a GET or a CONNECT");
  int agents = 0;
  for (const std::string_view line : headerLines(seen.head)) {
    const std::string_view name = line.substr(0, line.find(':'));
    require(!platform::equalsIgnoringCase(name, "cookie"), "no request sends a cookie back");
    if (platform::equalsIgnoringCase(name, "user-agent")) {
      require(line == "User-Agent: tessaral-uploader",
              "the user agent is \"tessaral-uploader\" exactly");
      ++agents;
    }
  }
  require(agents == 1, "every request carries the user agent once");
}

/// The lines of an answer as a client reads them, each with its line end.
std::vector<std::string_view> answerLines(std::string_view answer) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < answer.size();) {
    const std::size_t end = answer.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? answer.size() : end + 1;
    lines.push_back(answer.substr(at, next - at));
    at = next;
  }
  return lines;
}

/// The code of a status line ("HTTP/1.1 302 Found"), or -1.
int statusOf(std::string_view line) {
  // curl 7.88 skips the spaces after the version.
  const std::size_t digits = line.find_first_not_of(' ', line.find(' '));
  if (!line.starts_with("HTTP/") || digits == std::string_view::npos || digits + 3 > line.size()) {
    return -1;
  }
  int code = 0;
  for (const char c : line.substr(digits, 3)) {
    if (c < '0' || c > '9') {
      return -1;
    }
    code = code * 10 + (c - '0');
  }
  return code;
}

/// The final response of an answer as a client reads its head: a status
/// line is the answer's first line, or the first after an informational
/// (1xx) response's empty line, a line that starts with a carriage return or
/// a line feed, as curl reads one; what follows a final response's empty line
/// is its body.
struct FinalResponse {
  int status = -1;  ///< -1 where the answer starts with no status line
  bool hasLocation = false;
};

FinalResponse finalResponseOf(std::string_view answer) {
  FinalResponse response;
  bool atStatusLine = true;
  for (const std::string_view line : answerLines(answer)) {
    if (atStatusLine) {
      response = FinalResponse{.status = statusOf(line)};
      if (response.status < 0) {
        break;
      }
      atStatusLine = false;
    } else if (line.starts_with('\r') || line.starts_with('\n')) {
      if (response.status >= 200) {
        break;
      }
      atStatusLine = true;
    } else if (platform::startsWithIgnoringCase(line, "location:") &&
               line.substr(9).find_first_not_of(" \t\r\n") != std::string_view::npos) {
      response.hasLocation = true;
    }
  }
  return response;
}

bool isFollowedCode(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

void checkStatus(const Server& server, int status) {
  require(!server.seen.empty(), "a status comes from an answer");
  const Seen& last = server.seen.back();
  require(last.piece < server.pieces.size(), "a status comes from an answer that was sent");
  require(!isConnect(last), "no status comes from a proxy's answer to CONNECT");
  const FinalResponse response = finalResponseOf(sent(server.pieces[last.piece]));
  require(status == response.status, "a status is the code of the last answer's final response");
  require(!(isFollowedCode(status) && response.hasLocation),
          "a redirect with a Location is followed, its code never the result");
}

/// Every byte printable ASCII, or part of a character escapeBytes keeps as it is.
bool isSafeLine(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        return false;
      }
      ++at;
      continue;
    }
    const std::size_t length = platform::utf8SequenceLength(text.substr(at));
    const std::string_view character = text.substr(at, length);
    if (length == 0 || platform::escapeBytes(character) != character) {
      return false;
    }
    at += length;
  }
  return true;
}

void checkError(const Server& server, const platform::Error& error) {
  const std::string& message = error.message();
  require(!error.isOutOfMemory(), "a probe of a few answers does not run out of memory");
  require(!message.empty(), "an error has a text");
  require(isSafeLine(message), "an error is one line of printable ASCII and kept characters");
  if (message.size() > kMaxErrorBytes) {
    std::fprintf(stderr, "error of %zu bytes: %s\n", message.size(), message.c_str());
    fuzzcheck::fail("an error line is at most 1024 bytes");
  }
  if (message.ends_with(": stopped after 10 redirects")) {
    require(server.seen.size() == kMaxRequests, "the redirect limit is reached at ten requests");
  }
}

int theListener = -1;

/// Runs one probe against `pieces`: the result, with what the server saw.
platform::Result<int> probe(Server& server) {
  server.listener = theListener;
  server.stop = ::eventfd(0, EFD_CLOEXEC);
  require(server.stop >= 0, "eventfd");
  // What an earlier probe left queued is no request of this one.
  for (int fd; (fd = ::accept4(theListener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    ::close(fd);
  }
  std::thread thread(serve, std::ref(server));
  platform::Result<int> result = configloader::HttpGetStatusCode(kProbedUrl, kLimits);
  const std::uint64_t one = 1;
  require(::write(server.stop, &one, sizeof one) == sizeof one, "waking the server");
  thread.join();
  ::close(server.stop);
  return result;
}

/// The probe works here: an answer straight away, and one through the proxy.
void checkSetUp() {
  Server direct;
  direct.pieces = {"HTTP/1.1 200 OK\r\n\r\n"};
  const platform::Result<int> plain = probe(direct);
  Server proxied;
  proxied.pieces = {"HTTP/1.1 302 Found\r\nLocation: http://museum.example/x\r\n\r\n",
                    "HTTP/1.1 204 No Content\r\n\r\n"};
  const platform::Result<int> viaProxy = probe(proxied);
  if (!plain || *plain != 200 || !viaProxy || *viaProxy != 204 || proxied.seen.size() != 2 ||
      !proxied.seen[1].head.starts_with("GET http://museum.example/x ")) {
    std::fprintf(stderr, "wire_fuzzer: the probe does not reach the server: %s / %s\n",
                 plain ? std::to_string(*plain).c_str() : plain.error().message().c_str(),
                 viaProxy ? std::to_string(*viaProxy).c_str() : viaProxy.error().message().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enterOwnNamespaces();
  theListener = listenOnLoopback();
  setProxyEnvironment();
  checkSetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) noexcept {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    Server server;
    server.pieces = piecesOf(input);
    const platform::Result<int> result = probe(server);
    require(server.seen.size() <= kMaxRequests, "at most ten requests reach the server");
    for (const Seen& seen : server.seen) {
      checkRequest(seen);
    }
    if (result) {
      checkStatus(server, *result);
    } else {
      checkError(server, result.error());
    }
  } catch (const std::bad_alloc&) {
    // An input too large for memory is no finding.
  }
  return 0;
}

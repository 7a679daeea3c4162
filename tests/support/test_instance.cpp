// The local HTTPS test instance, started for the tests and stopped with them.
#include "support/test_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

// Runs a Python script as a child process that serves HTTPS, HTTP and proxy ports, and lets tests
// steer and observe it. The child announces its ports and file paths as one JSON line on its
// standard output. From then on both sides talk through files: each setter changes script_ and
// rewrites the script file, and the log files are read back as one JSON object per line.
// useFromThisProcess points this process's environment at the proxy, and the destructor puts the
// environment back before it ends the child.
extern char** environ;

namespace testsupport {
namespace {

// Making the certificates takes well under a second; this only guards against a hang.
constexpr std::chrono::seconds kReadyTimeout{60};
// The instance stops by itself after this long, should the destructor never run.
constexpr const char* kLifetimeSeconds = "900";

// Must hold every name that useFromThisProcess sets or unsets, since only these are saved and
// restored. Names are case-sensitive, so both spellings are listed.
constexpr const char* kEnvironmentNames[] = {
    "HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy",    "ALL_PROXY",
    "all_proxy",   "NO_PROXY",   "no_proxy",    "SSL_CERT_FILE", "SSL_CERT_DIR"};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 may have,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    // Marks the descriptor as closed, so a second call does nothing and cannot close a number that
    // has since been reused.
    fd = -1;
  }
}

/// Reads one line from `fd`, waiting at most kReadyTimeout; empty on EOF, error or timeout.
std::string readLine(int fd) {
  // The deadline is fixed once, so slow bytes or interrupted calls do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left is cut to 0 and counts as a timeout. A negative value must not
    // reach poll, which would then wait without limit.
    if (left.count() <= 0) {
      return "";
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return "";
    }
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // At the end of the stream any text without its newline is dropped, so a child that dies
    // halfway through the line gives "".
    if (n <= 0) {
      return "";
    }
    if (c == '\n') {
      return line;
    }
    line.push_back(c);
  }
}

std::vector<nlohmann::json> readJsonLines(const std::string& path) {
  std::vector<nlohmann::json> entries;
  std::ifstream in(path);
  std::string line;
  // A file that cannot be opened ends the loop at once and gives an empty list without failing the
  // test.
  while (std::getline(in, line)) {
    if (line.empty()) {
      continue;
    }
    try {
      entries.push_back(nlohmann::json::parse(line));
    } catch (const nlohmann::json::exception& e) {
      // Records the failure and reads on, so one bad line does not hide the entries after it.
      ADD_FAILURE() << path << ": unreadable line " << line << ": " << e.what();
    }
  }
  return entries;
}

}  // namespace

Route answering(int status, std::string mode) {
  Route route;
  route.status = status;
  route.mode = std::move(mode);
  return route;
}

Route redirecting(int status, std::string location, std::string setCookie) {
  Route route;
  route.status = status;
  route.location = std::move(location);
  route.setCookie = std::move(setCookie);
  return route;
}

// Returns the first match in logged order; for a header sent twice, look through `headers` itself.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

// "http2" is an array because serveOverHttp2 appends to it; the other sections are objects keyed
// by host.
TestInstance::TestInstance()
    : script_({{"routes", nlohmann::json::object()},
               {"certs", nlohmann::json::object()},
               {"proxy", nlohmann::json::object()},
               {"http2", nlohmann::json::array()}}) {
  start();
}

void TestInstance::start() {
  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps the child from inheriting the write end of its own standard input, which
  // would stop it from ever seeing end of file there.
  if (::pipe2(toChild, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    ::close(toChild[0]);
    ::close(toChild[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so just these two ends survive
  // into the child.
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  // argv needs writable char pointers, so the arguments live in local strings that must stay
  // unchanged until posix_spawn returns.
  std::string python = TESSARAL_PYTHON;
  std::string script = TESSARAL_TEST_INSTANCE_SCRIPT;
  std::string dirFlag = "--dir";
  std::string lifetimeFlag = "--lifetime";
  std::string lifetime = kLifetimeSeconds;
  std::string dir = dir_.path();
  char* argv[] = {python.data(),       script.data(),   dirFlag.data(), dir.data(),
                  lifetimeFlag.data(), lifetime.data(), nullptr};
  // The child gets the environment as it is now; later changes by useFromThisProcess do not reach
  // it. The result is the error number itself, not -1 with errno set.
  const int spawned = ::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
  // The child's two pipe ends are closed next. If this process kept the write end of fromChild,
  // readLine would see no end of file when the child dies and would wait out the whole timeout.
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // Kept open while this object lives; closing it in the destructor gives the child end of file on
  // its standard input.
  stdinFd_ = toChild[1];
  if (spawned != 0) {
    // A failed spawn leaves pid_ unspecified, and the destructor must not signal whatever number
    // is in it.
    pid_ = -1;
    ::close(fromChild[0]);
    ADD_FAILURE() << "posix_spawn " << python << ": " << std::strerror(spawned);
    return;
  }
  const std::string line = readLine(fromChild[0]);
  ::close(fromChild[0]);
  // An empty line from readLine is not valid JSON, so a timeout or an early exit ends in the catch
  // below, as does a missing key or a value of the wrong type.
  try {
    const auto info = nlohmann::json::parse(line);
    httpsPort_ = info.at("https_port").get<int>();
    httpPort_ = info.at("http_port").get<int>();
    proxyPort_ = info.at("proxy_port").get<int>();
    tlsProxyPort_ = info.at("tls_proxy_port").get<int>();
    caFile_ = info.at("ca_file").get<std::string>();
    scriptFile_ = info.at("script_file").get<std::string>();
    logFile_ = info.at("log_file").get<std::string>();
    proxyLogFile_ = info.at("proxy_log_file").get<std::string>();
    connectionLogFile_ = info.at("connection_log_file").get<std::string>();
    http2Available_ = info.at("http2").get<bool>();
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << "the test instance did not get ready (got \"" << line << "\"): " << e.what();
    return;
  }
  writeScript();
}

TestInstance::~TestInstance() {
  // Comes first, so that the environment no longer names the proxy once the process behind it is
  // gone.
  restoreEnvironment();
  closeFd(stdinFd_);
  // The check matters: kill with pid -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Collects the child so that no zombie stays, and tries again when a signal interrupts the
    // wait. Members go after this body, so dir_ outlives the process that uses it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void TestInstance::writeScript() const {
  // The path is empty when the instance did not get ready; the setters then change script_ only.
  if (scriptFile_.empty()) {
    return;
  }
  // Replaced atomically: the instance reads the file on every request.
  const std::string temporary = scriptFile_ + ".tmp";
  writeFile(temporary, script_.dump());
  // The temporary name lies beside the target, so the rename stays within one file system.
  if (std::rename(temporary.c_str(), scriptFile_.c_str()) != 0) {
    ADD_FAILURE() << "rename " << temporary << ": " << std::strerror(errno);
  }
}

void TestInstance::setRoute(std::string_view host, std::string_view path, const Route& route) {
  nlohmann::json entry = {{"status", route.status}, {"mode", route.mode}};
  // Empty or zero settings are left out of the entry rather than written as empty values.
  if (!route.location.empty()) {
    entry["location"] = route.location;
  }
  if (!route.setCookie.empty()) {
    entry["set_cookie"] = route.setCookie;
  }
  if (route.delay.count() > 0) {
    // Written as seconds with a fraction: 250 ms becomes 0.25.
    entry["delay"] = std::chrono::duration<double>(route.delay).count();
  }
  // Replaces the whole entry for this host and path, keeping nothing of an earlier one; the host's
  // other paths stay.
  script_["routes"][std::string(host)][std::string(path)] = entry;
  writeScript();
}

void TestInstance::setCert(std::string_view host, std::string_view kind) {
  script_["certs"][std::string(host)] = std::string(kind);
  writeScript();
}

void TestInstance::delayHandshake(std::string_view host, std::chrono::milliseconds delay) {
  // The section is created on first use. Unlike in setRoute, a zero is written too and replaces an
  // earlier delay.
  script_["handshake_delays"][std::string(host)] = std::chrono::duration<double>(delay).count();
  writeScript();
}

void TestInstance::serveOverHttp2(std::string_view host) {
  script_["http2"].push_back(std::string(host));
  writeScript();
}

void TestInstance::setProxy(std::string_view targetHost, std::string_view behaviour) {
  script_["proxy"][std::string(targetHost)] = std::string(behaviour);
  writeScript();
}

std::vector<LoggedRequest> TestInstance::requests() const {
  std::vector<LoggedRequest> result;
  // Reads the whole log on each call, so the result covers all requests logged so far, not just
  // those since the last call.
  for (const auto& entry : readJsonLines(logFile_)) {
    try {
      LoggedRequest request;
      request.scheme = entry.at("scheme").get<std::string>();
      request.method = entry.at("method").get<std::string>();
      request.host = entry.at("host").get<std::string>();
      request.path = entry.at("path").get<std::string>();
      request.connection = entry.value("connection", 0);
      request.http2 = entry.value("http2", false);
      // Headers are kept as a list of pairs, which preserves their order and repeats.
      for (const auto& header : entry.at("headers")) {
        request.headers.emplace_back(header.at(0).get<std::string>(),
                                     header.at(1).get<std::string>());
      }
      // Reached only when each required field was read, so a malformed entry fails the test and
      // adds no half-filled request.
      result.push_back(std::move(request));
    } catch (const nlohmann::json::exception& e) {
      ADD_FAILURE() << logFile_ << ": unexpected entry " << entry.dump() << ": " << e.what();
    }
  }
  return result;
}

std::vector<std::string> TestInstance::proxyTargets() const {
  std::vector<std::string> result;
  for (const auto& entry : readJsonLines(proxyLogFile_)) {
    // An entry without a target still counts, as "".
    result.push_back(entry.value("target", ""));
  }
  return result;
}

std::vector<int> TestInstance::closedConnections() const {
  std::vector<int> result;
  for (const auto& entry : readJsonLines(connectionLogFile_)) {
    result.push_back(entry.value("connection", 0));
  }
  return result;
}

std::string TestInstance::proxyUrl() const {
  return "http://127.0.0.1:" + std::to_string(proxyPort_);
}

std::string TestInstance::tlsProxyUrl() const {
  return "https://127.0.0.1:" + std::to_string(tlsProxyPort_);
}

void TestInstance::useFromThisProcess() {
  // Saves only once: a second call would otherwise record the proxy settings made here as the
  // earlier values.
  if (savedEnvironment_.empty()) {
    for (const char* name : kEnvironmentNames) {
      const char* value = ::getenv(name);
      // nullopt marks a variable that was unset, as distinct from one set to "". The text is
      // copied because setenv may invalidate the pointer from getenv.
      savedEnvironment_.emplace_back(name,
                                     value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  const std::string proxy = proxyUrl();
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) {
    ::setenv(name, proxy.c_str(), 1);
  }
  ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
  // A NO_PROXY left in place could exempt hosts and send their requests past the proxy.
  for (const char* name : {"ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_DIR"}) {
    ::unsetenv(name);
  }
}

void TestInstance::restoreEnvironment() {
  for (const auto& [name, value] : savedEnvironment_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Makes a repeated call harmless, such as the destructor's, and lets the next useFromThisProcess
  // save afresh.
  savedEnvironment_.clear();
}

std::vector<LoggedRequest> TestInstance::requestsFor(std::string_view host) const {
  std::vector<LoggedRequest> found;
  for (LoggedRequest& request : requests()) {
    // The host must match exactly, case included, unlike the names in LoggedRequest::header.
    // Moving out is fine because requests() returned a fresh list.
    if (request.host == host) {
      found.push_back(std::move(request));
    }
  }
  return found;
}

}  // namespace testsupport

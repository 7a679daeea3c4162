// The local HTTPS test instance, started for the tests and stopped with them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace testsupport {

/// How the test instance answers one host and path.
struct Route {
  int status = 200;
  std::string location;   ///< Location header; none when empty
  std::string setCookie;  ///< Set-Cookie header; none when empty
  /// "normal", "endless_body", "no_answer", "informational_once" (one 103 head, then nothing),
  /// "folded_header" (a folded header line holding a colon right after the status line),
  /// "endless_headers", "informational_flood" (103 heads
  /// without end, a few milliseconds apart, and no final one), "informational_burst" (the same
  /// as fast as the client takes them) or "keep_alive" (the answer keeps the connection open for
  /// further requests, until the client closes it); over HTTP/2 "oversized_headers" (more header
  /// bytes than libcurl takes) and the two informational ones, any other is "normal".
  std::string mode = "normal";
  /// How long the server waits, once it has read the request, before it answers.
  std::chrono::milliseconds delay{0};
};

/// A route answering `status` in `mode`, without Location.
Route answering(int status, std::string mode = "normal");
/// A route answering `status` with a Location header (and a Set-Cookie one when not empty).
Route redirecting(int status, std::string location, std::string setCookie = "");

/// One request as the test instance received it.
struct LoggedRequest {
  std::string scheme, method, host, path;
  std::vector<std::pair<std::string, std::string>> headers;
  int connection = 0;  ///< the number of the connection it came on, counted from 1
  bool http2 = false;  ///< it came over HTTP/2
  /// first value of a header, case-insensitive name; nullopt if absent
  std::optional<std::string> header(std::string_view name) const;
};

/// The local test instance (tests/support/testinstance.py) in a process of its
/// own: an HTTPS server, a plain HTTP server and a proxy on 127.0.0.1. Started
/// in the constructor, which waits until it is ready (ADD_FAILURE on error);
/// stopped in the destructor. It also stops by itself when this process goes.
class TestInstance {
 public:
  TestInstance();
  TestInstance(const TestInstance&) = delete;
  TestInstance& operator=(const TestInstance&) = delete;
  ~TestInstance();

  void setRoute(std::string_view host, std::string_view path, const Route& route);
  /// `kind`: "expired", "wronghost", "selfsigned", "untrusted", "intermediate" (a leaf of an
  /// intermediate CA below the test CA, sent with the intermediate) or "clientonly" (the test
  /// CA's, for client authentication only), chosen by SNI.
  void setCert(std::string_view host, std::string_view kind);
  /// Holds the TLS handshake of connections to `host` (by SNI) back by `delay`.
  void delayHandshake(std::string_view host, std::chrono::milliseconds delay);
  /// Serves `host` over HTTP/2 where the client offers it (by SNI), with an empty answer per
  /// route (see Route::mode); each connection stays open until the client closes it. Needs
  /// Python's h2 package (python3-h2): see http2Available().
  void serveOverHttp2(std::string_view host);
  /// `behaviour`: "refuse" (403 to CONNECT), "close" (drops the connection) or "stall" (never
  /// answers, until the client goes).
  void setProxy(std::string_view targetHost, std::string_view behaviour);

  /// Every request the HTTPS and HTTP servers received, in order.
  std::vector<LoggedRequest> requests() const;
  /// The requests whose Host header is `host`, in order.
  std::vector<LoggedRequest> requestsFor(std::string_view host) const;
  /// "host:port" per CONNECT, "http://host/path" per forwarded request.
  std::vector<std::string> proxyTargets() const;
  /// The numbers of the connections kept alive by a "keep_alive" route that the client
  /// closed, in the order the closes were seen.
  std::vector<int> closedConnections() const;

  const std::string& caFile() const { return caFile_; }
  std::string proxyUrl() const;  ///< "http://127.0.0.1:<proxy_port>"
  /// The same proxy behind TLS, with a certificate of the test CA: "https://127.0.0.1:<port>".
  /// Reached by a name instead ("https://localhost:<port>"), it serves the certificate setCert
  /// chose for that name.
  std::string tlsProxyUrl() const;
  int httpsPort() const { return httpsPort_; }
  int httpPort() const { return httpPort_; }
  bool http2Available() const { return http2Available_; }

  /// Points this process at the instance: sets HTTPS_PROXY, HTTP_PROXY, https_proxy, http_proxy
  /// to proxyUrl(), SSL_CERT_FILE to caFile(); unsets ALL_PROXY, all_proxy, NO_PROXY, no_proxy,
  /// SSL_CERT_DIR.
  /// Restores the previous values in the destructor.
  void useFromThisProcess();

 private:
  void start();
  void writeScript() const;
  void restoreEnvironment();

  TempDir dir_;  // first member: outlives the process, which writes into it
  pid_t pid_ = -1;
  int stdinFd_ = -1;  // write end of the child's stdin; closing it stops the child
  int httpsPort_ = 0;
  int httpPort_ = 0;
  int proxyPort_ = 0;
  int tlsProxyPort_ = 0;
  bool http2Available_ = false;
  std::string caFile_;
  std::string scriptFile_;
  std::string logFile_;
  std::string proxyLogFile_;
  std::string connectionLogFile_;
  nlohmann::json script_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
};

}  // namespace testsupport

// How long each phase of one request of a probe may take.
#pragma once

#include <chrono>

namespace configloader::probe {

/// How long each phase of one request may take. A probe has no bound of its
/// own beyond these: its ten requests at most, each within the sum of the three.
struct ProbeLimits {
  /// name lookup and connect, an HTTPS proxy's handshake and a proxy tunnel included
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds tls{10'000};       ///< the server's TLS handshake
  std::chrono::milliseconds response{60'000};  ///< request sent until the final headers end
};

}  // namespace configloader::probe

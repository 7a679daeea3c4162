// How long each phase of a probe's request may take, and the whole probe.
#pragma once

#include <chrono>

namespace configloader::probe {

/// How long each phase of one request may take, and the whole probe.
struct ProbeLimits {
  /// name lookup and connect, an HTTPS proxy's handshake and a proxy tunnel included
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds tls{10'000};       ///< the server's TLS handshake
  std::chrono::milliseconds response{60'000};  ///< request sent until headers end
  /// every request of a probe, its redirects included; each gets what is left
  std::chrono::milliseconds whole{120'000};
};

// The whole bound holds the worst first request that keeps each of its own
// bounds, so that it never cuts short an answer those allow, with room for
// the redirects that usually follow within a second each.
static_assert(ProbeLimits{}.whole >= ProbeLimits{}.connect + ProbeLimits{}.tls +
                                         ProbeLimits{}.response + std::chrono::seconds(20));
// A check the user waits for ends within two minutes, redirects included.
static_assert(ProbeLimits{}.whole <= std::chrono::minutes(2));

}  // namespace configloader::probe

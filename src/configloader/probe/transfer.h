// One request of a probe: its curl options, its callbacks, and the bounds of its phases.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "configloader/probe/probe_limits.h"
#include "configloader/probe/response_head.h"
#include "configloader/probe/trusted_roots.h"
#include "platform/result.h"

namespace configloader::probe {

using Clock = std::chrono::steady_clock;

/// What every request of a probe sends and trusts, and the bounds of its phases.
struct ProbeRun {
  const ProbeLimits* limits = nullptr;
  curl_slist* headers = nullptr;  ///< sent besides the user agent
  TrustedRoots roots;             ///< for the server and an HTTPS proxy
};

/// Where one request goes, and through which proxy.
struct Request {
  CURLU* url = nullptr;
  std::string referer{};  ///< "" for none
  std::string proxy{};    ///< "" to go direct
  std::string noProxy{};  ///< the hosts reached without a proxy
  bool httpsProxy = false;
};

/// Runs one request on handles of its own, with `run`'s headers and roots and
/// no redirect of curl's own, within the bounds of its phases, and ends it once
/// the headers of its final response are in: that head. Error, bytes as they
/// came for the caller to escape, any proxy password hidden: the bound that ran
/// out, curl's cause (curlFailureCause), at a proxy "via proxy PROXY: cause".
Result<ResponseHead> performRequest(const Request& request, const ProbeRun& run);

}  // namespace configloader::probe

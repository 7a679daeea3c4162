// The status probe: one GET and its redirects, reporting the final status code.
#include "configloader/HttpGetStatusCode.h"

#include <curl/curl.h>

#include <string>
#include <utility>

#include "configloader/probe/curl_handle.h"
#include "configloader/probe/proxy.h"
#include "configloader/probe/request_url.h"
#include "configloader/probe/response_head.h"
#include "configloader/probe/transfer.h"
#include "platform/quote.h"

namespace configloader {

namespace {

// Ten requests in a row at most: nine redirects are followed, a tenth fails.
constexpr int kMaxRequests = 10;

/// "GET URL: cause", the cause, bytes from outside, escaped for the terminal;
/// running out of memory stays as it is.
Error requestError(std::string_view url, const Error& cause) {
  if (cause.isOutOfMemory()) {
    return cause;
  }
  return Error("GET", url, platform::escapeBytes(cause.message()));
}

/// One request of a chain, through the environment's proxy unless no_proxy names its host.
Result<probe::ResponseHead> requestOne(CURLU* url, std::string_view shownUrl, std::string referer,
                                       const probe::ProbeRun& run) {
  const std::string scheme = probe::urlPart(url, CURLUPART_SCHEME).text;
  if (scheme != "http" && scheme != "https") {
    return requestError(shownUrl, Error("unsupported protocol scheme \"" + scheme + "\""));
  }
  probe::Request request{
      .url = url, .referer = std::move(referer), .noProxy = probe::noProxyList()};
  const std::string proxy = probe::proxyFor(scheme);
  // A host of no_proxy goes direct by our reading of the list as well, so that
  // a proxy we would refuse never reaches curl, whatever curl reads in it.
  if (!proxy.empty() &&
      !probe::isInNoProxyList(probe::urlPart(url, CURLUPART_HOST).text, request.noProxy)) {
    const Result<std::string> checked = probe::checkProxy(proxy);
    if (!checked) {
      const Error& refused = checked.error();
      return requestError(shownUrl, refused.isOutOfMemory()
                                        ? refused
                                        : Error(probe::proxyFailure(proxy, refused.message())));
    }
    request.proxy = proxy;
    request.httpsProxy = *checked == "https";
  }
  Result<probe::ResponseHead> head = probe::performRequest(request, run);
  if (!head) {
    return requestError(shownUrl, head.error());
  }
  return head;
}

/// The URL as a Referer names it: without user info and fragment.
std::string refererOf(CURLU* url) {
  const probe::CurlUrl copy(curl_url_dup(url));
  if (!copy) {
    return "";
  }
  for (CURLUPart part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_FRAGMENT}) {
    curl_url_set(copy.get(), part, nullptr, 0);
  }
  return probe::urlPart(copy.get(), CURLUPART_URL).text;
}

bool isFollowedRedirect(const probe::ResponseHead& head) {
  const long status = head.status;
  return !head.location.empty() &&
         (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

/// Requests `current` and follows its redirects: the final status, or the error.
Result<int> followRedirects(probe::CurlUrl current, std::string_view url,
                            const probe::ProbeRun& run) {
  std::string shownUrl(url);
  std::string referer;
  for (int request = 1;; ++request) {
    TRY_ASSIGN(const probe::ResponseHead head,
               requestOne(current.get(), shownUrl, std::move(referer), run));
    if (!isFollowedRedirect(head)) {
      return static_cast<int>(head.status);
    }
    if (request == kMaxRequests) {
      return Error("GET", probe::shownLocation(head.location), "stopped after 10 redirects");
    }
    probe::CurlUrl next(curl_url_dup(current.get()));
    if (!next) {
      return Error::outOfMemory();
    }
    if (const Result<void> parsed = probe::parseUrlInto(next.get(), head.location); !parsed) {
      // A parser's cause is already safe for the terminal.
      return Error("GET", probe::shownLocation(head.location), parsed.error().message());
    }
    const bool downgrade = probe::urlPart(current.get(), CURLUPART_SCHEME).text == "https" &&
                           probe::urlPart(next.get(), CURLUPART_SCHEME).text == "http";
    referer = downgrade ? "" : refererOf(current.get());
    current = std::move(next);
    shownUrl = probe::shownLocation(probe::urlPart(current.get(), CURLUPART_URL).text);
  }
}

}  // namespace

// Each host is contacted in its ASCII form, and one without such a form fails,
// so that curl converts none.
Result<int> HttpGetStatusCode(std::string_view url, const ProbeLimits& limits) {
  probe::CurlUrl current(curl_url());
  // An empty "Accept:" removes curl's default header; the user agent is our only one.
  const probe::CurlSlist headers(curl_slist_append(nullptr, "Accept:"));
  if (!current || !headers) {
    return Error::outOfMemory();
  }
  if (const Result<void> parsed = probe::parseUrlInto(current.get(), url); !parsed) {
    return Error("GET", url, parsed.error().message());
  }
  Result<probe::TrustedRoots> roots = probe::trustedRoots();
  if (!roots) {
    return requestError(url, roots.error());
  }
  const probe::ProbeRun run{
      .limits = &limits, .headers = headers.get(), .roots = std::move(*roots)};
  return followRedirects(std::move(current), url, run);
}

}  // namespace configloader

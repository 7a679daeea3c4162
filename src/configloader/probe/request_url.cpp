// The URL of each request of a probe: parsed from what was typed or what a
// Location said, and shown in errors.
#include "configloader/probe/request_url.h"

#include <algorithm>

#include "configloader/probe/curl_handle.h"
#include "configloader/probe/host_name.h"
#include "platform/utf8.h"

namespace configloader::probe {
namespace {

// Parsing flags for URLs and Location values: other schemes parse, so that they
// are refused by the probe's own scheme check with one clear text.
constexpr unsigned int kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;

/// Gives `url` its host in ASCII form, as curl's own conversion is sent unchecked,
/// delimiters included. Error: asciiHostName's, or curl's text.
Result<void> useAsciiHost(CURLU* url) {
  const std::string host = urlPart(url, CURLUPART_HOST).text;
  TRY_ASSIGN(const std::string ascii, asciiHostName(host));
  if (ascii != host) {
    if (const CURLUcode set = curl_url_set(url, CURLUPART_HOST, ascii.c_str(), 0);
        set != CURLUE_OK) {
      return Error(curl_url_strerror(set));
    }
  }
  return {};
}

}  // namespace

UrlPart urlPart(CURLU* url, CURLUPart part, unsigned int flags) {
  char* raw = nullptr;
  const CURLUcode code = curl_url_get(url, part, &raw, flags);
  const CurlString owned(raw);
  return {code, code == CURLUE_OK && raw != nullptr ? raw : ""};
}

Result<void> parseUrlInto(CURLU* url, std::string_view text) {
  // Some libcurl versions refuse these bytes and later ones send them encoded: refused alike here.
  if (std::any_of(text.begin(), text.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return Error(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  const CURLUcode parsed = curl_url_set(url, CURLUPART_URL, std::string(text).c_str(), kUrlFlags);
  if (parsed != CURLUE_OK) {
    return Error(curl_url_strerror(parsed));
  }
  return useAsciiHost(url);
}

// A server may send a Location of any length (curl takes 8 MB); its first bytes
// recognise it and keep the error one line. The cut goes before a UTF-8 character
// it would split, as an error shows such characters as they are.
std::string shownLocation(std::string_view location) {
  if (location.size() <= kShownLocationBytes) {
    return std::string(location);
  }
  std::size_t end = kShownLocationBytes;
  for (int back = 0; back < 3 && end > 0 && platform::isUtf8Continuation(location[end]); ++back) {
    --end;
  }
  const std::size_t left = location.size() - end;
  return std::string(location.substr(0, end)) + "... (" + std::to_string(left) +
         (left == 1 ? " more byte)" : " more bytes)");
}

}  // namespace configloader::probe

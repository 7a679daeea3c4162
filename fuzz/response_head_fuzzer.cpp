// What a server sends as the head of a response, and the Location in it, as
// the probe reads them. The input is the head, split into lines after each
// line feed as curl hands them over. The head read from it keeps a status of
// at most three digits and a trimmed Location of one line (a carriage return
// inside a line is the line's, as curl passes it on); the Location as an
// error shows it holds no control byte and has a bounded length, its start
// and the number of bytes left out; a Location the probe refuses is named in
// an error line of bounded length; and a Location the probe follows becomes a
// URL whose scheme, host, port, path and query are printable ASCII without
// spaces, so that
// nothing a server sends can break the next request line, its Host header or
// its Referer.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "configloader/probe/curl_handle.h"
#include "configloader/probe/request_url.h"
#include "configloader/probe/response_head.h"
#include "fuzz_check.h"
#include "platform/result.h"

namespace {

using configloader::probe::addHeadLine;
using configloader::probe::CurlUrl;
using configloader::probe::kShownLocationBytes;
using configloader::probe::ResponseHead;
using configloader::probe::urlPart;
using fuzzcheck::isPrintableAscii;
using fuzzcheck::require;

// The URL a redirect is read against, as if a probe had asked for it.
constexpr const char* kCurrentUrl = "https://probe.tessaral.org/a/b?q=1";
// "... (N more bytes)" with N of at most 20 digits.
constexpr std::size_t kMarkerBytes = 40;
// A refused Location's error line: three pieces a server sent, each cut and escaped, and the
// program's own words around them.
constexpr std::size_t kMostRefusalBytes = 3 * (4 * kShownLocationBytes + kMarkerBytes) + 200;

/// Whether `text` holds nothing that steers a terminal or breaks a line: no
/// control byte, no DEL, no C1 control written in UTF-8.
bool isSafeForTerminal(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1) {
      return false;
    }
  }
  return true;
}

bool isGraphicAscii(std::string_view text) {
  return isPrintableAscii(text) && text.find(' ') == std::string_view::npos;
}

void checkHead(const ResponseHead& head) {
  require(head.status >= 0 && head.status <= 999, "a status has at most three digits");
  require(!head.complete || head.status >= 200, "only a final response completes the head");
  const std::string& location = head.location;
  require(location.find('\n') == std::string::npos, "a Location holds no line feed");
  require(location.empty() || (location.front() != ' ' && location.front() != '\t' &&
                               location.back() != ' ' && location.back() != '\t'),
          "a Location is trimmed");
}

void checkLocation(std::string_view location) {
  const std::string shown = configloader::probe::shownLocation(location);
  // As an error names it: every byte escaped, four at most for one.
  const std::string error = platform::Error("GET", shown, "cause").message();
  require(isSafeForTerminal(error), "a Location is shown without control bytes");
  require(error.size() <=
              std::string_view("GET : cause").size() + 4 * kShownLocationBytes + kMarkerBytes,
          "a Location is shown in a bounded length");
  if (location.size() <= kShownLocationBytes) {
    require(shown == location, "a short Location is shown whole");
  } else {
    const std::size_t kept = shown.find("... (", kShownLocationBytes - 3);
    require(kept != std::string::npos && kept + 3 >= kShownLocationBytes &&
                location.starts_with(shown.substr(0, kept)),
            "a long Location is shown from its start, up to 200 bytes");
    const std::size_t left = location.size() - kept;
    require(
        shown.ends_with(" (" + std::to_string(left) + (left == 1 ? " more byte)" : " more bytes)")),
        "a long Location is shown with the number of bytes left out");
  }

  const CurlUrl next(curl_url());
  if (!next || curl_url_set(next.get(), CURLUPART_URL, kCurrentUrl, 0) != CURLUE_OK) {
    return;
  }
  const auto parsed = configloader::probe::parseUrlInto(next.get(), location);
  if (!parsed) {
    const std::string& message = parsed.error().message();
    require(!message.empty() && isSafeForTerminal(message), "a refusal is one safe line");
    // As the probe names it: the Location, then the refusal, which quotes a host at most twice
    // (as sent and in ASCII), each cut as the Location is.
    require(platform::Error("GET", shown, message).message().size() <= kMostRefusalBytes,
            "a refused Location is shown in a bounded length");
    return;
  }
  // What goes into the request line, the Host header and the next Referer.
  for (const CURLUPart part :
       {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT, CURLUPART_PATH, CURLUPART_QUERY}) {
    require(isGraphicAscii(urlPart(next.get(), part).text),
            "a followed Location's scheme, host, port, path and query are printable ASCII "
            "without spaces");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) noexcept {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    ResponseHead head;
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t end = input.find('\n', at);
      const std::size_t next = end == std::string_view::npos ? input.size() : end + 1;
      head = addHeadLine(std::move(head), input.substr(at, next - at));
      checkHead(head);
      at = next;
    }
    if (!head.location.empty()) {
      checkLocation(head.location);
    }
  } catch (const std::bad_alloc&) {
    // A head too large for memory is no finding.
  }
  return 0;
}

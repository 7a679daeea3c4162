// The URL of each request of a probe: parsed from what was typed or what a
// Location said, and shown in errors.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace configloader::probe {

/// The most bytes of a URL from a server that an error shows.
constexpr std::size_t kShownLocationBytes = 200;

using platform::Result;

/// A part of a URL as curl gives it.
struct UrlPart {
  CURLUcode code = CURLUE_OK;  ///< curl's answer: CURLUE_OK, or why there is no text
  std::string text;            ///< the part; "" where curl gives none
};

/// The part of `url` as curl writes it with `flags` (such as CURLU_URLDECODE).
UrlPart urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0);

/// Parses a URL, or a Location relative to `url`, into `url`, its host in ASCII
/// form (asciiHostName) so that curl converts none; any scheme parses, a control
/// byte does not. Error: curl's text or the host's, safe for the terminal.
Result<void> parseUrlInto(CURLU* url, std::string_view text);

/// A URL or Location a server sent, as an error names it: past its first 200
/// bytes (fewer, so as not to split a UTF-8 character) only their number, "...
/// (N more bytes)". Its bytes are as sent, for the error to escape.
std::string shownLocation(std::string_view location);

}  // namespace configloader::probe

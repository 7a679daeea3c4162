// The cause of a failed transfer in curl's words, made one line that names what the probe knows.
#pragma once

#include <curl/curl.h>

#include <string_view>

#include "platform/result.h"

namespace configloader::probe {

using platform::Error;

/// What a transfer that curl ended with an error left to tell why.
struct CurlFailure {
  CURLcode code = CURLE_OK;
  std::string_view text;  ///< curl's error buffer; "" where it wrote none
  /// why a socket or a file of roots could not be opened (EMFILE, ENFILE), else 0
  int fileErrno = 0;
  bool http2 = false;  ///< the server's handshake chose HTTP/2, and no head was complete
};

/// The cause, one line: curl's text (or curl_easy_strerror where it wrote none
/// or stopped at a colon), bytes as they are for the error to escape; "HTTP/2
/// response headers too large"; a limit on open files named, with its errno.
Error curlFailureCause(const CurlFailure& failure);

}  // namespace configloader::probe

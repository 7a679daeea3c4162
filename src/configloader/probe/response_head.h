// The status and Location of a response, gathered from its header lines.
#pragma once

#include <string>
#include <string_view>

namespace configloader::probe {

/// What the header lines of one request told about its final response.
struct ResponseHead {
  long status = 0;           ///< of the last status line seen; 0 before the first
  std::string location;      ///< the first Location of that response, trimmed; "" for none
  bool complete = false;     ///< the blank line that ends a final (not 1xx) response was seen
  int informational = 0;     ///< the informational (1xx) responses that ended before it
  bool awaitsStatus = true;  ///< whether the next line starts a response (none has, or one ended)
};

/// The head after one more header line as curl hands them over, line end
/// included: a status line counts only as a response's first line, and a line
/// starting with CR or LF ends the response (a 1xx one leaves room for the next).
ResponseHead addHeadLine(ResponseHead head, std::string_view line);

}  // namespace configloader::probe

// The status and Location of a response, gathered from its header lines.
#include "configloader/probe/response_head.h"

#include <utility>

#include "platform/ascii.h"

namespace configloader::probe {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  // Text of nothing but spaces or line ends has no first byte to keep, and substr at npos would
  // throw; the empty result is how addHeadLine knows the blank line.
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

/// "HTTP/1.1 302 Found" -> 302, spaces after the version skipped as curl does; else 0.
long parseStatusLine(std::string_view line) {
  const auto code = line.find_first_not_of(' ', line.find(' '));
  if (!line.starts_with("HTTP/") || code == std::string_view::npos || code + 3 > line.size()) {
    return 0;
  }
  long status = 0;
  for (char c : line.substr(code, 3)) {
    if (c < '0' || c > '9') {
      return 0;
    }
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

ResponseHead addHeadLine(ResponseHead head, std::string_view line) {
  const bool first = std::exchange(head.awaitsStatus, false);
  if (const long status = first ? parseStatusLine(line) : 0; status != 0) {
    return ResponseHead{status, "", false, head.informational, false};
  }
  // A line of blanks alone continues the line before it; it ends nothing.
  if (line.empty() || line.front() == '\r' || line.front() == '\n') {
    head.awaitsStatus = true;
    head.complete = head.status >= 200;
    head.informational += head.status >= 100 && head.status < 200 ? 1 : 0;
    return head;
  }
  constexpr std::string_view kLocation = "location:";
  if (head.location.empty() && platform::startsWithIgnoringCase(line, kLocation)) {
    head.location = std::string(trim(line.substr(kLocation.size())));
  }
  return head;
}

}  // namespace configloader::probe

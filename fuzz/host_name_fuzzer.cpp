// Whatever asciiHostName accepts is the host itself when that is ASCII
// without escapes, and otherwise a name of letters, digits, hyphens and dots
// only, so that no delimiter can reach the HTTP client; what it refuses comes
// with one line of printable ASCII. Converting the result again changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "configloader/probe/host_name.h"
#include "fuzz_check.h"

namespace {

using fuzzcheck::isPrintableAscii;
using fuzzcheck::require;

bool isPlainAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '%') {
      return false;
    }
  }
  return true;
}

bool isHostName(std::string_view text) {
  for (const char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '.') {
      return false;
    }
  }
  return !text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view host(reinterpret_cast<const char*>(data), size);
  const platform::Result<std::string> ascii = configloader::probe::asciiHostName(host);
  if (!ascii) {
    require(isPrintableAscii(ascii.error().message()), "an error is one line of printable ASCII");
    return 0;
  }
  if (isPlainAscii(host)) {
    require(*ascii == host, "a host of plain ASCII is returned as it is");
    return 0;
  }
  require(isHostName(*ascii), "a converted host is letters, digits, hyphens and dots");
  const platform::Result<std::string> again = configloader::probe::asciiHostName(*ascii);
  require(again && *again == *ascii, "the converted host is final");
  return 0;
}

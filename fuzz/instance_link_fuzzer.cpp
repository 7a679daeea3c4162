// Whatever normalizeInstanceLink accepts must be "https://" and a bare host
// under one of the service domains, with nothing in it that could smuggle in
// a path, a query, user information or another host once decoded, and the
// link must come back unchanged when it is checked again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "configloader/ValidateInstanceLink.h"
#include "configloader/service_domains.h"
#include "fuzz_check.h"

namespace {

using fuzzcheck::require;

constexpr std::string_view kScheme = "https://";

bool isUnderDomain(std::string_view host, std::string_view domain) {
  if (host == domain) {
    return true;
  }
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// "%" and two hex digits whose first digit is below 8 encodes a byte of
/// 0x00..0x7F.
bool hasAsciiEscape(std::string_view host) {
  for (std::size_t i = 0; i + 2 < host.size(); ++i) {
    if (host[i] == '%' && isHexDigit(host[i + 1]) && isHexDigit(host[i + 2]) &&
        host[i + 1] >= '0' && host[i + 1] <= '7') {
      return true;
    }
  }
  return false;
}

bool hasForbiddenByte(std::string_view host) {
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F ||
        std::string_view("/?#@\\ ").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) noexcept {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const configloader::Result<std::string> link = configloader::normalizeInstanceLink(input);
  if (!link) {
    require(link.error().message().find('\n') == std::string::npos, "an error is one line");
    return 0;
  }

  require(link->starts_with(kScheme), "the link starts with https://");
  const std::string_view host = std::string_view(*link).substr(kScheme.size());
  require(isUnderDomain(host, configloader::kFirstServiceDomain) ||
              isUnderDomain(host, configloader::kSecondServiceDomain),
          "the host is a service domain or a name under one");
  require(!hasForbiddenByte(host),
          "the host holds no /, ?, #, @, backslash, space, control byte or non-ASCII byte");
  require(!hasAsciiEscape(host), "the host holds no percent-escape of an ASCII byte");

  const configloader::Result<std::string> again = configloader::normalizeInstanceLink(*link);
  require(again.has_value(), "the returned link is accepted again");
  require(*again == *link, "the returned link is returned unchanged");
  return 0;
}

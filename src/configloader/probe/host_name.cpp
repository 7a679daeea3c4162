// Hosts as they are contacted: percent-escapes decoded and names in their ASCII form.
#include "configloader/probe/host_name.h"

#include <idn2.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ascii.h"
#include "platform/c_handle.h"
#include "platform/quote.h"

namespace configloader::probe {

using platform::isAscii;
using platform::quoteBytes;
namespace {

// libcurl's conversion: Unicode's nontransitional processing of the NFC form,
// and the transitional one for a name that the first one disallows.
constexpr int kIdnaFlags = IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL;
constexpr int kIdnaFallbackFlags = IDN2_TRANSITIONAL;

using IdnString = platform::CHandle<char, &idn2_free>;

Error escapeError(std::string_view what, std::string_view escape) {
  return Error(std::string(kUrlErrorPrefix) + std::string(what) + quoteBytes(escape) + " in host");
}

/// `host` with each "%XX" replaced by its byte; every escape must stand for
/// a byte outside ASCII.
Result<std::string> decodeEscapes(std::string_view host) {
  std::string decoded;
  decoded.reserve(host.size());
  std::optional<Error> refused;
  walkPercentEscapes(
      host, [&](char c) { decoded += c; },
      [&](const PercentEscape& escape) {
        if (escape.byte >= 0x80) {
          decoded += static_cast<char>(escape.byte);
          return true;
        }
        refused = escapeError(escape.byte < 0 ? "broken percent-escape " : "percent-escape ",
                              host.substr(escape.at, 3));
        return false;
      });
  if (refused) {
    return std::move(*refused);
  }
  return decoded;
}

bool isHostNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

/// The A-label form of a UTF-8 name, as libcurl's conversion makes it.
Result<std::string> toALabels(const std::string& name, std::string_view shownHost) {
  const std::string noForm =
      std::string(kUrlErrorPrefix) + "host " + quoteBytes(shownHost) + " has no ASCII form: ";
  // libidn2 reads up to a NUL: the name after it would vanish unseen.
  if (name.find('\0') != std::string::npos) {
    return Error(noForm + "NUL byte");
  }
  char* raw = nullptr;
  int code = idn2_to_ascii_8z(name.c_str(), &raw, kIdnaFlags);
  if (code == IDN2_DISALLOWED) {
    idn2_free(raw);
    raw = nullptr;
    code = idn2_to_ascii_8z(name.c_str(), &raw, kIdnaFallbackFlags);
  }
  const IdnString converted(raw);
  if (code != IDN2_OK || converted == nullptr) {
    return Error(noForm + idn2_strerror(code));
  }
  return std::string(converted.get());
}

}  // namespace

Result<void> refuseAsciiEscapes(std::string_view host) {
  std::optional<Error> refused;
  walkPercentEscapes(
      host, [](char) {},
      [&](const PercentEscape& escape) {
        if (escape.byte < 0 || escape.byte >= 0x80) {
          return true;
        }
        refused = escapeError("percent-escape ", host.substr(escape.at, 3));
        return false;
      });
  if (refused) {
    return std::move(*refused);
  }
  return {};
}

Result<std::string> asciiHostName(std::string_view host) {
  if (std::all_of(host.begin(), host.end(), [](char c) { return isAscii(c) && c != '%'; })) {
    return std::string(host);
  }
  Result<std::string> decoded = decodeEscapes(host);
  if (!decoded) {
    return decoded;
  }
  Result<std::string> converted = toALabels(*decoded, host);
  if (!converted) {
    return converted;
  }
  if (converted->empty() || !std::all_of(converted->begin(), converted->end(), isHostNameByte)) {
    return Error(std::string(kUrlErrorPrefix) + "host " + quoteBytes(host) + " is " +
                 quoteBytes(*converted) + " in ASCII, which is no host name");
  }
  return converted;
}

}  // namespace configloader::probe

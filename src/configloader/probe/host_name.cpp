// Hosts as they are contacted: percent-escapes decoded and names in their ASCII form.
#include "configloader/probe/host_name.h"

#include <idn2.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "configloader/probe/request_url.h"
#include "platform/c_handle.h"
#include "platform/hex.h"
#include "platform/quote.h"

namespace configloader::probe {

using platform::quoteBytes;
namespace {

// libcurl's conversion: Unicode's nontransitional processing of the NFC form,
// and the transitional one for a name that the first one disallows.
constexpr int kIdnaFlags = IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL;
constexpr int kIdnaFallbackFlags = IDN2_TRANSITIONAL;

using IdnString = platform::CHandle<char, &idn2_free>;

/// A host as a refusal quotes it: cut as a Location is (shownLocation), so
/// that a server's Location of any length gives an error line of bounded length.
std::string quotedHost(std::string_view host) {
  return quoteBytes(shownLocation(host));
}

bool isHostNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

/// The A-label form of a UTF-8 name, as libcurl's conversion makes it.
Result<std::string> toALabels(const std::string& name, std::string_view shownHost) {
  const std::string noForm =
      std::string(kUrlErrorPrefix) + "host " + quotedHost(shownHost) + " has no ASCII form: ";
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

Result<std::string> decodeHostEscapes(std::string_view host) {
  std::string decoded;
  decoded.reserve(host.size());
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%') {
      decoded += host[i];
      continue;
    }
    const int byte = platform::percentEscapeValue(host, i);
    if (byte < 0x80) {
      return Error(std::string(kUrlErrorPrefix) + (byte < 0 ? "broken " : "") + "percent-escape " +
                   quoteBytes(host.substr(i, 3)) + " in host");
    }
    decoded += static_cast<char>(byte);
    i += 2;
  }
  return decoded;
}

Result<std::string> asciiHostName(std::string_view host) {
  // curl decodes a host's escapes as it parses, so a control byte or a space may stand here
  // raw; those go the long way, where they are refused.
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return c > ' ' && c < 0x7f && c != '%'; })) {
    return std::string(host);
  }
  TRY_ASSIGN(const std::string decoded, decodeHostEscapes(host));
  TRY_ASSIGN(std::string converted, toALabels(decoded, host));
  if (converted.empty() || !std::all_of(converted.begin(), converted.end(), isHostNameByte)) {
    return Error(std::string(kUrlErrorPrefix) + "host " + quotedHost(host) + " is " +
                 quotedHost(converted) + " in ASCII, which is no host name");
  }
  return converted;
}

}  // namespace configloader::probe

// The check of a typed instance link: its domain, and a probe of its ledgera area.
#include "configloader/ValidateInstanceLink.h"

#include <uriparser/Uri.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "configloader/HttpGetStatusCode.h"
#include "configloader/probe/host_name.h"
#include "configloader/service_domains.h"
#include "platform/ascii.h"
#include "platform/c_handle.h"
#include "platform/hex.h"
#include "platform/out_of_memory.h"
#include "platform/quote.h"

namespace configloader {

using platform::isAscii;
using probe::asciiHostName;
using probe::kUrlErrorPrefix;
namespace {

constexpr std::string_view kLinkScheme = "https://";
constexpr std::string_view kLedgeraPath = "/ledgera";

/// RFC 3986 allows no raw bytes outside ASCII, so each one is written as
/// "%XX" before parsing; the host then keeps this form in the link.
std::string escapeNonAscii(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (isAscii(c)) {
      escaped += c;
    } else {
      escaped += '%';
      platform::appendHexByte(escaped, static_cast<unsigned char>(c));
    }
  }
  return escaped;
}

/// The offset in `text` of the byte that became `escapedOffset` in
/// escapeNonAscii(text); an offset inside an inserted "%XX" maps to its byte.
std::size_t originalOffset(std::string_view text, std::size_t escapedOffset) {
  std::size_t escaped = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    escaped += isAscii(text[i]) ? 1 : 3;
    if (escaped > escapedOffset) {
      return i;
    }
  }
  return text.size();
}

Error describeParseFailure(int code, std::string_view text, std::string_view escaped,
                           const char* errorPos) {
  if (code == URI_ERROR_MALLOC) {
    return Error::outOfMemory();
  }
  if (code != URI_ERROR_SYNTAX || errorPos == nullptr) {
    return Error(std::string(kUrlErrorPrefix) + "uriparser error " + std::to_string(code));
  }
  const std::size_t at = originalOffset(text, static_cast<std::size_t>(errorPos - escaped.data()));
  if (at >= text.size()) {
    return Error(std::string(kUrlErrorPrefix) + "unexpected end of text at position " +
                 std::to_string(at));
  }
  return Error(std::string(kUrlErrorPrefix) + "unexpected character " +
               platform::quoteBytes(text.substr(at, 1)) + " at position " + std::to_string(at));
}

/// The host as typed, IP literals with brackets, the port with its colon where
/// given, no user information; empty for a reference without authority.
std::string_view hostComponent(const UriUriA& uri) {
  if (uri.hostText.first == nullptr) {
    return {};
  }
  const char* begin = uri.hostText.first;
  const char* end = uri.hostText.afterLast;
  if (uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr) {
    --begin;  // uriparser leaves out the brackets of an IP literal
    ++end;
  }
  if (uri.portText.first != nullptr) {
    end = uri.portText.afterLast;
  }
  return {begin, static_cast<std::size_t>(end - begin)};
}

/// True when `host` is `domain` itself or ends with "." and `domain`.
bool isUnderDomain(std::string_view host, std::string_view domain) {
  if (!host.ends_with(domain)) {
    return false;
  }
  const std::size_t before = host.size() - domain.size();
  return before == 0 || host[before - 1] == '.';
}

bool isUnderAServiceDomain(std::string_view host) {
  return isUnderDomain(host, kFirstServiceDomain) || isUnderDomain(host, kSecondServiceDomain);
}

Error domainError() {
  return Error("This tool only supports uploading to XYZ." + std::string(kFirstServiceDomain) +
               " or XYZ." + std::string(kSecondServiceDomain));
}

Result<std::string> validateInstanceLink(std::string_view instanceUrl) {
  TRY_ASSIGN(const std::string link, normalizeInstanceLink(instanceUrl));
  // The host as it is contacted, converted as the check above converted it.
  TRY_ASSIGN(const std::string ascii,
             asciiHostName(std::string_view(link).substr(kLinkScheme.size())));
  TRY_ASSIGN(const int status,
             HttpGetStatusCode(std::string(kLinkScheme) + ascii + std::string(kLedgeraPath)));
  if (status >= 400) {
    return Error("The tessaral subdomain does not contain a ledgera path");
  }
  return link;
}

}  // namespace

// The domain test holds for the host as typed and for the host that is
// contacted, which differ when the typed one has letters outside ASCII.
Result<std::string> normalizeInstanceLink(std::string_view instanceUrl) {
  const std::string escaped = escapeNonAscii(instanceUrl);
  UriUriA uri{};
  const char* errorPos = nullptr;
  // On failure uriparser has already freed what it allocated.
  if (const int code =
          uriParseSingleUriExA(&uri, escaped.data(), escaped.data() + escaped.size(), &errorPos);
      code != URI_SUCCESS) {
    return describeParseFailure(code, instanceUrl, escaped, errorPos);
  }
  const platform::CHandle<UriUriA, &uriFreeUriMembersA> members(&uri);
  // Decoded and escaped again, so that every escape is written as a raw byte typed is.
  TRY_ASSIGN(const std::string decoded, probe::decodeHostEscapes(hostComponent(uri)));
  const std::string host = escapeNonAscii(decoded);
  if (!isUnderAServiceDomain(host)) {
    return domainError();
  }
  TRY_ASSIGN(const std::string ascii, asciiHostName(host));
  if (!isUnderAServiceDomain(ascii)) {
    return domainError();
  }
  return std::string(kLinkScheme) + host;
}

Result<std::string> ValidateInstanceLink(std::string_view instanceUrl) {
  return platform::catchOutOfMemory([&] { return validateInstanceLink(instanceUrl); });
}

}  // namespace configloader

// Whatever parseSingleMailbox accepts holds exactly one "@" outside quoted
// strings, comments and domain literals, and closes every one of them. The
// scanner here knows only how those three are delimited, nothing of the rest
// of the grammar.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "configloader/mailbox_parser.h"
#include "fuzz_check.h"

namespace {

using fuzzcheck::require;

/// The number of "@" outside quoted strings, comments and domain literals,
/// or nullopt when one of them is left open at the end. A backslash quotes
/// the next byte inside each of them.
std::optional<std::size_t> countBareAtSigns(std::string_view text) {
  enum class In { Text, Quoted, Comment, Literal };
  In in = In::Text;
  std::size_t commentDepth = 0;
  std::size_t atSigns = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in != In::Text && c == '\\') {
      ++i;  // quoted pair
      continue;
    }
    switch (in) {
      case In::Text:
        if (c == '@') {
          ++atSigns;
        } else if (c == '"') {
          in = In::Quoted;
        } else if (c == '(') {
          in = In::Comment;
          commentDepth = 1;
        } else if (c == '[') {
          in = In::Literal;
        }
        break;
      case In::Quoted:
        if (c == '"') {
          in = In::Text;
        }
        break;
      case In::Comment:
        if (c == '(') {
          ++commentDepth;
        } else if (c == ')' && --commentDepth == 0) {
          in = In::Text;
        }
        break;
      case In::Literal:
        if (c == ']') {
          in = In::Text;
        }
        break;
    }
  }
  if (in != In::Text) {
    return std::nullopt;
  }
  return atSigns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) noexcept {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const platform::Result<void> parsed = configloader::parseSingleMailbox(input);
  if (!parsed) {
    require(parsed.error().message().find('\n') == std::string::npos, "an error is one line");
    return 0;
  }
  const std::optional<std::size_t> atSigns = countBareAtSigns(input);
  require(atSigns.has_value(),
          "an accepted address closes its quoted strings, comments and domain literals");
  require(*atSigns == 1, "an accepted address holds exactly one bare @");
  return 0;
}

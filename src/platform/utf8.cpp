// The one check of a well-formed UTF-8 sequence.
#include "platform/utf8.h"

#include <algorithm>
#include <iterator>

#include "platform/ascii.h"

namespace platform {

namespace {

/// Lead bytes from `first` to `last` start a sequence of `length` bytes whose
/// second byte lies from `low` to `high`.
struct Lead {
  unsigned char first, last, length, low, high;
};

// The narrower second bytes leave out overlong forms (E0, F0), the UTF-16
// surrogates (ED) and values above U+10FFFF (F4).
constexpr Lead kLeads[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

}  // namespace

std::size_t utf8SequenceLength(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const Lead* lead = std::ranges::find_if(
      kLeads, [&](const Lead& l) { return byte(0) >= l.first && byte(0) <= l.last; });
  if (lead == std::end(kLeads) || text.size() < lead->length || byte(1) < lead->low ||
      byte(1) > lead->high) {
    return 0;
  }
  return std::all_of(text.begin() + 2, text.begin() + lead->length, isUtf8Continuation)
             ? lead->length
             : 0;
}

std::size_t firstInvalidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = isAscii(text[at]) ? 1 : utf8SequenceLength(text.substr(at));
    if (length == 0) {
      return at;
    }
    at += length;
  }
  return std::string_view::npos;
}

}  // namespace platform

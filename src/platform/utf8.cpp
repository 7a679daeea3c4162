// The one check of a well-formed UTF-8 sequence.
#include "platform/utf8.h"

namespace platform {

namespace {

// Sizes one UTF-8 sequence from its lead byte and uses that to walk a whole text up to its first
// bad byte. The lead byte fixes the length and may narrow the range of the second byte; later
// bytes need only be 80 to BF.
bool inRange(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (inRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (inRange(lead, 0xE0, 0xEF)) {
    length = 3;
    secondLow = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    secondHigh = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (inRange(lead, 0xF0, 0xF4)) {
    length = 4;
    secondLow = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
    secondHigh = lead == 0xF4 ? 0x8F : 0xBF;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  // The size is tested first, so byte(1) is read only where it exists: "\xC3" alone gives 0.
  if (text.size() < length || !inRange(byte(1), secondLow, secondHigh)) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!inRange(byte(i), 0x80, 0xBF)) {
      return 0;
    }
  }
  return length;
}

std::size_t firstInvalidUtf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    // ASCII was stepped over above, so a 0 here can only mean a malformed sequence. For
    // "a\xC3\xBC\xFF" `at` goes 0, 1, 3, and 3 is returned.
    const std::size_t length = utf8SequenceLength(text.substr(at));
    if (length == 0) {
      return at;
    }
    at += length;
  }
  return std::string_view::npos;
}

}  // namespace platform

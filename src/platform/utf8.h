// The one check of a well-formed UTF-8 sequence.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

/// Whether `c` is a UTF-8 continuation byte (10xxxxxx), one that starts nothing.
constexpr bool isUtf8Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

/// The length of the well-formed UTF-8 sequence of two to four bytes that
/// `text` starts with, or 0 for ASCII and anything else: overlong forms,
/// surrogates, values above U+10FFFF and cut sequences are not well formed.
std::size_t utf8SequenceLength(std::string_view text);

/// The offset of the first byte of `text` that is neither ASCII nor the start of a
/// well-formed sequence, or std::string_view::npos for valid UTF-8.
std::size_t firstInvalidUtf8(std::string_view text);

}  // namespace platform

// The one check of a well-formed UTF-8 sequence.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

/// Whether `c` is a UTF-8 continuation byte (10xxxxxx), one that never
/// starts a character.
constexpr bool isUtf8Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

/// The length of the well-formed UTF-8 sequence of two to four bytes that
/// `text` starts with, or 0 when it starts with ASCII or with no such
/// sequence. Only shortest forms of scalar values count: overlong forms (C0,
/// C1, E0 80..9F, F0 80..8F), UTF-16 surrogates (ED A0..BF), values above
/// U+10FFFF (F4 90.., F5..FF) and sequences cut short are not well formed.
std::size_t utf8SequenceLength(std::string_view text);

/// The offset of the first byte of `text` that is neither ASCII nor the start
/// of a well-formed sequence (see utf8SequenceLength), or std::string_view::npos
/// when the whole text is valid UTF-8.
std::size_t firstInvalidUtf8(std::string_view text);

}  // namespace platform

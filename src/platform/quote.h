// Outside bytes made safe for an error line.
#pragma once

#include <string>
#include <string_view>

namespace platform {

/// Outside text made safe for an error line: printable ASCII, the space
/// included, and characters of well-formed UTF-8 ("Bestände", a Persian word
/// with its ZWNJ) stay as they are; every other byte (controls, DEL, bytes not
/// well formed, characters that break the line, reorder text or show
/// nothing) becomes "\xNN". A backslash stays as it is ("C:\data"), but is
/// written "\x5C" where "x" and two hexadecimal digits follow it and, in a
/// text that holds any "\xNN", everywhere: so each "\xNN" of the result
/// stands for one byte, and every other backslash for itself.
std::string escapeBytes(std::string_view bytes);

/// A short piece of outside text between double quotes, for naming a
/// character inside an error: like escapeBytes, but the space, the double
/// quote, the backslash and every byte beyond ASCII are written as "\xNN",
/// so the quotes show exactly which bytes are meant ("unexpected character
/// \"\x20\"").
std::string quoteBytes(std::string_view bytes);

}  // namespace platform

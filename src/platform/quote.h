// Outside bytes made safe for an error line.
#pragma once

#include <string>
#include <string_view>

namespace platform {

/// Outside text made safe for an error line: printable ASCII and well-formed
/// UTF-8 ("Bestände") stay as they are, every other byte (controls, bytes not
/// well formed, characters that break the line, reorder text or show nothing)
/// becomes "\xNN". A backslash is written "\x5C" where it would read as such an
/// escape and, in a text holding any "\xNN", everywhere.
std::string escapeBytes(std::string_view bytes);

/// A short piece of outside text in double quotes, for naming a character in an
/// error: like escapeBytes, but the space, the quote, the backslash and every
/// byte beyond ASCII are written as "\xNN" ("unexpected character \"\x20\"").
std::string quoteBytes(std::string_view bytes);

}  // namespace platform

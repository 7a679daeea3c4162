// Outside bytes made safe for an error line.
#pragma once

#include <string>
#include <string_view>

namespace platform {

/// Outside text made safe for an error line: printable ASCII, the space
/// included, and visible characters of well-formed UTF-8 ("Bestände") stay as
/// they are; every other byte (controls, DEL, the backslash, bytes not well
/// formed, invisible characters that reorder or hide text) becomes "\xNN".
std::string escapeBytes(std::string_view bytes);

/// A short piece of outside text between double quotes, for naming a
/// character inside an error: like escapeBytes, but the space, the double
/// quote and every byte beyond ASCII are written as "\xNN" too, so the
/// quotes show exactly which bytes are meant ("unexpected character
/// \"\x20\"").
std::string quoteBytes(std::string_view bytes);

}  // namespace platform

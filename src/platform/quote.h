// Outside bytes made safe for an error line.
#pragma once

#include <string>
#include <string_view>

namespace platform {

/// Outside text made safe for an error line: printable ASCII, the space
/// included, stays as it is, except the backslash; every other byte (control
/// bytes, DEL, bytes beyond ASCII) and the backslash are written as "\xNN".
/// So no byte that came from a user or a server can steer the terminal or
/// break the line, and the form can't be mistaken for a byte that was sent.
std::string escapeBytes(std::string_view bytes);

/// A short piece of outside text between double quotes, for naming a
/// character inside an error: like escapeBytes, but the space and the double
/// quote are written as "\xNN" too, so the quotes show exactly what is
/// meant ("unexpected character \"\x20\"").
std::string quoteBytes(std::string_view bytes);

}  // namespace platform

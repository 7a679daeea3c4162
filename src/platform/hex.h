#pragma once

#include <string>

namespace platform {

/// Upper-case hexadecimal digits by value, for "%XX" and "\xNN" forms.
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

/// Lower-case hexadecimal digits by value, for JSON's "\uXXXX" form.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

/// The value of a hexadecimal digit in either case, or -1 for any other character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

/// Appends the byte as two hexadecimal digits from `digits`, high one first.
inline void appendHexByte(std::string& out, unsigned char byte,
                          const char (&digits)[17] = kUpperHexDigits) {
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

}  // namespace platform

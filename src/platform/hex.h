// Hexadecimal digits: their values, "%XX" escapes, and bytes written as two digits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

/// Upper-case hexadecimal digits by value, for "%XX" and "\xNN" forms.
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

/// Lower-case hexadecimal digits by value, for JSON's "\uXXXX" form.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

/// The value of a hexadecimal digit in either case, or -1 for any other character.
constexpr int hexDigitValue(char c) {
  const char upper = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  const std::size_t value = std::string_view(kUpperHexDigits).find(upper);
  return value == std::string_view::npos ? -1 : static_cast<int>(value);
}

/// The byte the escape "%XX" at `text[i]` stands for; -1 where no two hex digits follow.
constexpr int percentEscapeValue(std::string_view text, std::size_t i) {
  if (text.size() - i < 3) {
    return -1;
  }
  const int high = hexDigitValue(text[i + 1]);
  const int low = hexDigitValue(text[i + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

/// Appends the byte as two hexadecimal digits from `digits`, high one first.
inline void appendHexByte(std::string& out, unsigned char byte,
                          const char (&digits)[17] = kUpperHexDigits) {
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

}  // namespace platform

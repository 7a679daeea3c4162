// ASCII facts about bytes of text: what is ASCII, and comparing without letter case.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace platform {

inline bool isAscii(char c) {
  return static_cast<unsigned char>(c) < 0x80;
}

/// Whether the texts are equal but for the case of ASCII letters.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

/// Whether `text` starts with `prefix` but for the case of ASCII letters.
inline bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace platform

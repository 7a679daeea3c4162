// The quick reader of parser catalogue text in its plain form.
#include "configloader/catalogue_reader.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/hex.h"
#include "platform/utf8.h"

namespace configloader {
namespace {

// The catalogue is decoded afresh on every call, three times in a setup; a general JSON decoder
// spends some eighty instructions on each of its 29 kB, nearly all of them in the long
// descriptions. This reader knows the one form the catalogue has, copies the runs of plain bytes
// between escapes at once, and gives up on everything else, so that it never has to decide a
// case differently from the general decoder: text it refuses is read by that decoder.

constexpr char32_t kHighSurrogateFirst = 0xD800;
constexpr char32_t kLowSurrogateFirst = 0xDC00;
constexpr char32_t kLowSurrogateLast = 0xDFFF;
constexpr char32_t kSurrogateBase = 0x10000;

/// The bytes that end a run of plain text in a string: the quote, the
/// backslash, control bytes (which JSON does not allow raw) and the bytes of
/// multi-byte characters (which are checked one character at a time).
constexpr std::array<bool, 256> kEndsRun = [] {
  std::array<bool, 256> ends{};
  for (std::size_t byte = 0; byte < ends.size(); ++byte) {
    ends[byte] = byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\';
  }
  return ends;
}();

void appendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < kSurrogateBase) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : text_(text) {}

  std::optional<std::vector<ParserListItem>> catalogue() {
    std::vector<ParserListItem> entries;
    if (!take('[')) {
      return std::nullopt;
    }
    if (!take(']')) {
      do {
        if (!entry(entries.emplace_back())) {
          return std::nullopt;
        }
      } while (take(','));
      if (!take(']')) {
        return std::nullopt;
      }
    }
    skipSpace();
    if (at_ != text_.size()) {
      return std::nullopt;
    }
    return entries;
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }

  /// Takes `c` after white space, or nothing.
  bool take(char c) {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool entry(ParserListItem& item) {
    if (!take('{')) {
      return false;
    }
    if (take('}')) {
      return true;
    }
    bool seen[4] = {false, false, false, false};
    do {
      std::string key;
      if (!string(key) || !take(':')) {
        return false;
      }
      const int index = key == "title"     ? 0
                        : key == "comment" ? 1
                        : key == "authors" ? 2
                        : key == "links"   ? 3
                                           : -1;
      // Other keys, and a key given twice, are left to the general decoder.
      if (index < 0 || seen[index]) {
        return false;
      }
      seen[index] = true;
      const bool read = index == 0   ? string(item.Title)
                        : index == 1 ? string(item.Comment)
                        : index == 2 ? stringList(item.Authors)
                                     : stringList(item.Links);
      if (!read) {
        return false;
      }
    } while (take(','));
    return take('}');
  }

  bool stringList(std::vector<std::string>& list) {
    if (!take('[')) {
      return false;
    }
    if (take(']')) {
      return true;
    }
    do {
      if (!string(list.emplace_back())) {
        return false;
      }
    } while (take(','));
    return take(']');
  }

  /// A string literal after white space, decoded into `out`.
  bool string(std::string& out) {
    if (!take('"')) {
      return false;
    }
    for (;;) {
      // A quote ahead ends every run at the latest, so the run needs no
      // bound of its own; a string is read in a few calls of memchr and
      // one look-up per byte.
      if (quote_ < at_) {
        const void* found = std::memchr(text_.data() + at_, '"', text_.size() - at_);
        if (found == nullptr) {
          return false;
        }
        quote_ = static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
      }
      const char* const begin = text_.data() + at_;
      const char* end = begin;
      while (!kEndsRun[static_cast<unsigned char>(*end)]) {
        ++end;
      }
      out.append(begin, end);
      at_ += static_cast<std::size_t>(end - begin);
      const auto byte = static_cast<unsigned char>(*end);
      if (byte >= 0x80) {
        const std::size_t length = platform::utf8SequenceLength(text_.substr(at_));
        if (length == 0) {
          return false;
        }
        out.append(text_.substr(at_, length));
        at_ += length;
      } else if (byte == '"') {
        ++at_;
        return true;
      } else if (byte != '\\' || !escape(out)) {
        return false;
      }
    }
  }

  /// The escape at a backslash.
  bool escape(std::string& out) {
    ++at_;
    if (at_ == text_.size()) {
      return false;
    }
    switch (text_[at_++]) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return unicodeEscape(out);
      default:
        return false;
    }
  }

  /// Four hexadecimal digits, or nullopt.
  std::optional<char32_t> hex4() {
    if (text_.size() - at_ < 4) {
      return std::nullopt;
    }
    char32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = platform::hexDigitValue(text_[at_ + i]);
      if (digit < 0) {
        return std::nullopt;
      }
      value = value * 16 + static_cast<char32_t>(digit);
    }
    at_ += 4;
    return value;
  }

  /// "\uXXXX" after its "\u", a surrogate pair as one character; a lone surrogate is no text.
  bool unicodeEscape(std::string& out) {
    const std::optional<char32_t> first = hex4();
    if (!first || (*first >= kLowSurrogateFirst && *first <= kLowSurrogateLast)) {
      return false;
    }
    if (*first < kHighSurrogateFirst || *first > kLowSurrogateLast) {
      appendUtf8(out, *first);
      return true;
    }
    if (text_.substr(at_, 2) != "\\u") {
      return false;
    }
    at_ += 2;
    const std::optional<char32_t> second = hex4();
    if (!second || *second < kLowSurrogateFirst || *second > kLowSurrogateLast) {
      return false;
    }
    appendUtf8(out, kSurrogateBase + ((*first - kHighSurrogateFirst) << 10) +
                        (*second - kLowSurrogateFirst));
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t quote_ = 0;  ///< where a quote is known to stand, when not before at_
};

}  // namespace

std::optional<std::vector<ParserListItem>> readPlainCatalogue(std::string_view json) {
  return PlainReader(json).catalogue();
}

}  // namespace configloader

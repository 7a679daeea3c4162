// The terminal's line editing (canonical mode), done by the program on bytes handed over as typed.
#include "cli/line_editor.h"

#include "platform/utf8.h"

namespace cli {

namespace {

bool isKey(int key, char c) {
  return key >= 0 && static_cast<unsigned char>(c) == key;
}

/// Whether the word-erase key counts the byte as part of a word: Linux's
/// terminals ask isalnum() of their own Latin-1 table, so ASCII letters, digits
/// and '_', and the bytes from 0xC0 on except 0xD7 and 0xF7 (which start
/// most UTF-8 characters, but no UTF-8 continuation byte).
bool inWord(char c) {
  const auto byte = static_cast<unsigned char>(c);
  const auto lower = static_cast<unsigned char>(byte | 0x20);
  if (byte >= 0xC0) {
    return byte != 0xD7 && byte != 0xF7;
  }
  return (byte >= '0' && byte <= '9') || (lower >= 'a' && lower <= 'z') || byte == '_';
}

}  // namespace

void LineEditor::type(char c) {
  if (ended_) {
    return;
  }
  // In the order in which the kernel looks at a byte in canonical mode.
  if (literal_) {
    literal_ = false;
    typing_ += c;
  } else if (isKey(keys_.erase, c)) {
    eraseCharacter();
  } else if (isKey(keys_.kill, c)) {
    kill();
  } else if (isKey(keys_.wordErase, c)) {
    eraseWord();
  } else if (isKey(keys_.literalNext, c)) {
    literal_ = true;
  } else if (isKey(keys_.reprint, c)) {
    // Shows the line again where echo is on; nothing is shown here.
  } else if (c == '\n' || isKey(keys_.endOfLine, c) || isKey(keys_.endOfLine2, c)) {
    typing_ += c;
    handOver();
  } else if (isKey(keys_.endOfInput, c)) {
    // The key itself is not kept. On an empty line the read returns nothing,
    // which is the end of the input.
    ended_ = typing_.empty();
    handOver();
  } else {
    typing_ += c;
  }
}

std::optional<std::size_t> LineEditor::lastCharacter() const {
  if (typing_.empty()) {
    return std::nullopt;
  }
  std::size_t start = typing_.size() - 1;
  while (keys_.utf8 && start > 0 && platform::isUtf8Continuation(typing_[start])) {
    --start;
  }
  // Only continuation bytes are left: the kernel erases no part of a character.
  if (keys_.utf8 && platform::isUtf8Continuation(typing_[start])) {
    return std::nullopt;
  }
  return start;
}

bool LineEditor::eraseCharacter() {
  const std::optional<std::size_t> start = lastCharacter();
  if (start) {
    typing_.erase(*start);
  }
  return start.has_value();
}

void LineEditor::eraseWord() {
  bool seenWord = false;
  while (const std::optional<std::size_t> start = lastCharacter()) {
    const bool word = inWord(typing_[*start]);
    if (seenWord && !word) {
      return;
    }
    seenWord = seenWord || word;
    typing_.erase(*start);
  }
}

void LineEditor::kill() {
  if (!keys_.killByCharacter) {
    typing_.clear();
    return;
  }
  // With the echo settings that erase a killed line on the screen character
  // by character, the kernel erases it character by character too.
  while (eraseCharacter()) {
  }
}

void LineEditor::handOver() {
  handedOver_ += typing_;
  typing_.clear();
}

std::optional<std::string> LineEditor::takeLine() {
  const std::size_t end = handedOver_.find('\n');
  if (end == std::string::npos) {
    return std::nullopt;
  }
  std::string line = handedOver_.substr(0, end + 1);
  handedOver_.erase(0, end + 1);
  return line;
}

void LineEditor::clear() {
  handedOver_.clear();
  typing_.clear();
  literal_ = false;
  ended_ = false;
}

}  // namespace cli

// The terminal's line editing (canonical mode), done by the program on bytes handed over as typed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace cli {

/// The special characters of a terminal's line editing under its settings,
/// for the program to apply; -1 where the settings give a key no meaning.
struct LineEditing {
  int erase = -1;                ///< deletes the last character (whole, in UTF-8)
  int kill = -1;                 ///< deletes the line being typed
  int wordErase = -1;            ///< deletes the last word and what follows it
  int literalNext = -1;          ///< takes the next byte as it is
  int reprint = -1;              ///< shows the line again; nothing is stored
  int endOfInput = -1;           ///< hands the line over; on an empty line, ends the input
  int endOfLine = -1;            ///< kept in the line, and hands it over
  int endOfLine2 = -1;           ///< the same as endOfLine
  bool utf8 = false;             ///< whether a character is a UTF-8 sequence, not a byte
  bool killByCharacter = false;  ///< whether the kill key stops at a cut UTF-8 character
};

/// Edits typed bytes as the kernel's canonical mode does with `keys`, and
/// splits what it hands over into lines at each line feed, as LineReader::next
/// does with what the kernel hands over. What has been handed over can no
/// longer be erased.
class LineEditor {
 public:
  explicit LineEditor(const LineEditing& keys) : keys_(keys) {}

  /// Takes one typed byte. Bytes after an end of input are ignored.
  void type(char c);

  /// The first line handed over, with its line feed, taken out of the editor;
  /// nothing while no line is complete.
  std::optional<std::string> takeLine();

  /// Whether the end-of-input key came on an empty line before any complete
  /// line: a read of the terminal would have returned nothing.
  bool ended() const { return ended_; }

  /// What is left once the lines are taken: the bytes handed over without a
  /// line feed yet, then the line still being typed, as it stands.
  std::string rest() const { return handedOver_ + typing_; }

  /// Forgets everything typed (a stop threw it away).
  void clear();

 private:
  /// Where the last character of the line being typed starts; nothing when
  /// there is none that may be erased.
  std::optional<std::size_t> lastCharacter() const;
  bool eraseCharacter();
  void eraseWord();
  void kill();
  void handOver();

  LineEditing keys_;
  std::string handedOver_;  ///< what a read of the terminal would have returned
  std::string typing_;      ///< the line being typed, which the keys can still edit
  bool literal_ = false;    ///< whether the byte before was the literal-next key
  bool ended_ = false;
};

}  // namespace cli

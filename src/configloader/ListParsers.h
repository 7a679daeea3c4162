// The built-in parser catalogue and the check of a typed parser name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// The built-in catalogue as JSON text, embedded from parsers.json.
extern const std::string_view rawParserList;

/// One catalogue entry.
struct ParserListItem {
  std::string Title;
  std::string Comment;
  std::vector<std::string> Authors;
  std::vector<std::string> Links;
};

/// The built-in catalogue, decoded afresh on each call; std::bad_alloc may leave.
std::vector<ParserListItem> ListParsers();

/// Decodes a catalogue text, a JSON array of entry objects, in its order; a
/// missing or mistyped key leaves its field empty, and text that is no JSON array
/// gives an empty list. Running out of memory throws std::bad_alloc.
std::vector<ParserListItem> decodeParserList(std::string_view json);

/// The input where it is a title, else its rest after six bytes where that is
/// one; otherwise "Invalid parser selected" (or Error::outOfMemory()).
Result<std::string> ValidateParser(std::string_view inputParser);

}  // namespace configloader

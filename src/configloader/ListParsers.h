#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "configloader/result.h"

namespace configloader {

/// The built-in catalogue as JSON text, embedded from parsers.json.
extern const std::string_view rawParserList;

/// One catalogue entry.
struct ParserListItem {
  std::string Title;
  std::string Comment;
  std::vector<std::string> Authors;
  std::vector<std::string> Links;
};

/// Decodes the built-in catalogue afresh on each call, in catalogue order.
std::vector<ParserListItem> ListParsers();

/// Returns the input when it is a title, else the rest after its first six
/// bytes when that is a title; otherwise "Invalid parser selected".
Result<std::string> ValidateParser(std::string_view inputParser);

}  // namespace configloader

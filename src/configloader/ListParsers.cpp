// The built-in parser catalogue and the check of a typed parser name.
#include "configloader/ListParsers.h"

#include <algorithm>
#include <cstddef>

#include <nlohmann/json.hpp>

#include "platform/out_of_memory.h"

namespace configloader {
namespace {

constexpr std::string_view kInvalidParserError = "Invalid parser selected";

// Users sometimes paste a title together with a six-byte prefix (such as a
// list marker copied from another tool); such input is accepted without it.
constexpr std::size_t kIgnoredPrefixBytes = 6;

using Json = nlohmann::json;

std::string stringMember(const Json& entry, const char* key) {
  const auto member = entry.find(key);
  if (member == entry.end() || !member->is_string()) {
    return {};
  }
  return member->get<std::string>();
}

std::vector<std::string> stringListMember(const Json& entry, const char* key) {
  const auto member = entry.find(key);
  if (member == entry.end() || !member->is_array()) {
    return {};
  }
  const bool allStrings = std::all_of(member->begin(), member->end(),
                                      [](const Json& item) { return item.is_string(); });
  if (!allStrings) {
    return {};
  }
  return member->get<std::vector<std::string>>();
}

ParserListItem decodeEntry(const Json& entry) {
  if (!entry.is_object()) {
    return {};
  }
  return ParserListItem{
      .Title = stringMember(entry, "title"),
      .Comment = stringMember(entry, "comment"),
      .Authors = stringListMember(entry, "authors"),
      .Links = stringListMember(entry, "links"),
  };
}

bool isTitle(const std::vector<ParserListItem>& parsers, std::string_view name) {
  return std::any_of(parsers.begin(), parsers.end(),
                     [name](const ParserListItem& parser) { return parser.Title == name; });
}

}  // namespace

std::vector<ParserListItem> decodeParserList(std::string_view json) {
  try {
    const Json document = Json::parse(json);
    if (!document.is_array()) {
      return {};
    }
    std::vector<ParserListItem> parsers;
    parsers.reserve(document.size());
    for (const Json& entry : document) {
      parsers.push_back(decodeEntry(entry));
    }
    return parsers;
  } catch (const Json::exception&) {
    // Malformed text: the catalogue stays empty. Running out of memory is
    // no decoding error; it goes on as std::bad_alloc.
    return {};
  }
}

std::vector<ParserListItem> ListParsers() {
  return decodeParserList(rawParserList);
}

namespace {

Result<std::string> validateParser(std::string_view inputParser) {
  const std::vector<ParserListItem> parsers = ListParsers();
  if (isTitle(parsers, inputParser)) {
    return std::string(inputParser);
  }
  if (inputParser.size() >= kIgnoredPrefixBytes) {
    const std::string_view rest = inputParser.substr(kIgnoredPrefixBytes);
    if (isTitle(parsers, rest)) {
      return std::string(rest);
    }
  }
  return Error(kInvalidParserError);
}

}  // namespace

Result<std::string> ValidateParser(std::string_view inputParser) {
  return platform::catchOutOfMemory([&] { return validateParser(inputParser); });
}

}  // namespace configloader

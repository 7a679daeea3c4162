// The built-in parser catalogue and the check of a typed parser name.
#include "configloader/ListParsers.h"

#include <algorithm>
#include <cstddef>

#include <nlohmann/json.hpp>

#include "platform/out_of_memory.h"

namespace configloader {
namespace {

// Users sometimes paste a title together with a six-byte prefix (such as a
// list marker copied from another tool); such input is accepted without it.
constexpr std::size_t kIgnoredPrefixBytes = 6;

using Json = nlohmann::json;

/// The member `key` of an entry as a T; empty where the entry is no object,
/// lacks the key or holds another type there.
template <typename T>
T member(const Json& entry, const char* key) {
  try {
    return entry.value(key, T());
  } catch (const Json::type_error&) {
    return {};
  }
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
    for (const Json& entry : document) {
      parsers.push_back({member<std::string>(entry, "title"), member<std::string>(entry, "comment"),
                         member<std::vector<std::string>>(entry, "authors"),
                         member<std::vector<std::string>>(entry, "links")});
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

Result<std::string> ValidateParser(std::string_view inputParser) {
  return platform::catchOutOfMemory([&]() -> Result<std::string> {
    const std::vector<ParserListItem> parsers = ListParsers();
    if (isTitle(parsers, inputParser)) {
      return std::string(inputParser);
    }
    if (inputParser.size() >= kIgnoredPrefixBytes &&
        isTitle(parsers, inputParser.substr(kIgnoredPrefixBytes))) {
      return std::string(inputParser.substr(kIgnoredPrefixBytes));
    }
    return Error("Invalid parser selected");
  });
}

}  // namespace configloader

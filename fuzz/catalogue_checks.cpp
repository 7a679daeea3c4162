// The check of the catalogue reader's fuzz target: the text read again with nlohmann::json.
#include "catalogue_checks.h"

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"

namespace cataloguecheck {
namespace {

using configloader::ParserListItem;
using fuzzcheck::require;
using Json = nlohmann::json;

// The type is checked before get<std::string>(), which throws on any other kind, null included, so
// a mismatch ends the run with this reason.
std::string text(const Json& value) {
  require(value.is_string(), "a title or comment the quick reader takes is a JSON string");
  return value.get<std::string>();
}

// An empty array gives an empty list; one element that is not a string ends the run in text().
std::vector<std::string> texts(const Json& value) {
  require(value.is_array(), "authors or links the quick reader takes are a JSON array");
  std::vector<std::string> list;
  for (const Json& item : value) {
    list.push_back(text(item));
  }
  return list;
}

// Builds the expected entry from the parsed object. A missing key leaves its field as a new
// ParserListItem has it, so {"title":"a"} sets Title alone. Where a key comes twice, Json::parse
// has kept the last value, and the quick reader must match that.
ParserListItem entryOf(const Json& entry) {
  require(entry.is_object(), "an entry the quick reader takes is a JSON object");
  ParserListItem item;
  for (const auto& [key, value] : entry.items()) {
    if (key == "title") {
      item.Title = text(value);
    } else if (key == "comment") {
      item.Comment = text(value);
    } else if (key == "authors") {
      item.Authors = texts(value);
    } else if (key == "links") {
      item.Links = texts(value);
    } else {
      fuzzcheck::fail("the quick reader takes no key but the four");
    }
  }
  return item;
}

}  // namespace

void requireJsonReaderAgrees(std::string_view text,
                             const std::vector<configloader::ParserListItem>& read) {
  Json document;
  try {
    // A parse error is caught here because the fuzz target is noexcept: an exception leaving it
    // would end the run without the reason.
    document = Json::parse(text);
  } catch (const std::exception&) {
    fuzzcheck::fail("text the quick reader takes is valid JSON");
  }
  require(document.is_array(), "text the quick reader takes is a JSON array");
  // The sizes must match before the loop, which indexes both lists with the same i. For "[]" both
  // are empty and the loop does nothing.
  require(document.size() == read.size(), "the quick reader reads every entry");
  for (std::size_t i = 0; i < read.size(); ++i) {
    const ParserListItem expected = entryOf(document[i]);
    require(read[i].Title == expected.Title && read[i].Comment == expected.Comment &&
                read[i].Authors == expected.Authors && read[i].Links == expected.Links,
            "the quick reader decodes each entry as nlohmann::json does");
  }
}

}  // namespace cataloguecheck

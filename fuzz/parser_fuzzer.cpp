// ValidateParser accepts an input exactly when it is a catalogue title, or
// six bytes followed by one, and then returns that title (the input itself
// when it is a title).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "configloader/ListParsers.h"
#include "fuzz_check.h"

namespace {

using fuzzcheck::require;

constexpr std::size_t kDroppedPrefix = 6;

const std::vector<std::string>& catalogueTitles() {
  static const std::vector<std::string> titles = [] {
    std::vector<std::string> collected;
    for (const configloader::ParserListItem& item : configloader::ListParsers()) {
      collected.push_back(item.Title);
    }
    return collected;
  }();
  return titles;
}

bool isTitle(std::string_view text) {
  const std::vector<std::string>& titles = catalogueTitles();
  return std::find(titles.begin(), titles.end(), text) != titles.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) noexcept {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const configloader::Result<std::string> got = configloader::ValidateParser(input);

  std::string expected;
  bool accepted = false;
  if (isTitle(input)) {
    expected = std::string(input);
    accepted = true;
  } else if (input.size() >= kDroppedPrefix && isTitle(input.substr(kDroppedPrefix))) {
    expected = std::string(input.substr(kDroppedPrefix));
    accepted = true;
  }

  require(got.has_value() == accepted,
          "accepted exactly when it is a title or six bytes and a title");
  if (accepted) {
    require(*got == expected, "returns the title, the input itself when that is one");
    require(isTitle(*got), "returns a catalogue title");
  } else {
    require(got.error().message() == "Invalid parser selected",
            "the refusal says \"Invalid parser selected\"");
  }
  return 0;
}

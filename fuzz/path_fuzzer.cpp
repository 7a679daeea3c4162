// cleanPath and joinPath give clean paths: cleaning them again changes
// nothing, and they hold no empty element, no "." element, no trailing "/"
// (the root aside), no ".." right after the root and no ".." after a name.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/path.h"

namespace {

using fuzzcheck::require;

std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> elements;
  std::size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    elements.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return elements;
}

void requireClean(const std::string& path, bool absolute) {
  require(!path.empty(), "a cleaned path is never empty");
  require(platform::cleanPath(path) == path, "cleaning a clean path changes nothing");
  require(platform::isAbsolutePath(path) == absolute, "cleaning keeps a path absolute or relative");
  require(path.find("//") == std::string::npos, "no \"//\"");
  require(path.find("/./") == std::string::npos, "no \"/./\"");
  require(path == "/" || !path.ends_with('/'), "no trailing \"/\" except the root");
  require(path != "/.." && !path.starts_with("/../"), "no \"..\" right after the root");
  if (path == "/" || path == ".") {
    return;
  }
  bool nameSeen = false;
  for (const std::string_view element : elementsOf(path)) {
    require(!element.empty(), "no empty element");
    require(element != ".", "no \".\" element");
    if (element == "..") {
      require(!nameSeen, "\"..\" only at the start of a relative path");
    } else {
      nameSeen = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) noexcept {
  FuzzedDataProvider provider(data, size);
  const std::string first = provider.ConsumeRandomLengthString();
  const std::string second = provider.ConsumeRemainingBytesAsString();

  requireClean(platform::cleanPath(first), platform::isAbsolutePath(first));
  requireClean(platform::cleanPath(second), platform::isAbsolutePath(second));

  const std::string joined = platform::joinPath(first, second);
  if (first.empty() && second.empty()) {
    require(joined.empty(), "joining two empty parts gives \"\"");
    return 0;
  }
  requireClean(joined, platform::isAbsolutePath(first.empty() ? second : first));
  if (!first.empty() && !second.empty()) {
    require(joined == platform::cleanPath(first + "/" + second),
            "joining is cleaning the parts put together with \"/\"");
  }
  return 0;
}

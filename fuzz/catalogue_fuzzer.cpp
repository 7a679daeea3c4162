// The quick catalogue reader takes only text that nlohmann::json reads as a
// catalogue in the plain form, and reads it to the same entries, so that the
// general decoder it stands in for would give the same list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "catalogue_checks.h"
#include "configloader/catalogue_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) noexcept {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::vector<configloader::ParserListItem>> read =
      configloader::readPlainCatalogue(text);
  if (read) {
    cataloguecheck::requireJsonReaderAgrees(text, *read);
  }
  return 0;
}

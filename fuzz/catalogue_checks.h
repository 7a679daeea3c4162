// The check of the catalogue reader's fuzz target, in a library of its own that the fuzzer's
// coverage hooks leave out (the sanitizers stay).
#pragma once

#include <string_view>
#include <vector>

#include "configloader/ListParsers.h"

namespace cataloguecheck {

/// Ends the run with the reason unless nlohmann::json reads `text` as a catalogue of exactly
/// the entries in `read`: an array of objects with no keys but the four, each of its type.
void requireJsonReaderAgrees(std::string_view text,
                             const std::vector<configloader::ParserListItem>& read);

}  // namespace cataloguecheck

// The checks of the JSON writer's fuzz target, in a library of their own that the fuzzer's
// coverage hooks leave out (the sanitizers stay).
#pragma once

#include <string_view>

#include "configloader/TessaralWebDavUploaderConfig.h"

namespace jsonwritercheck {

/// Ends the run with the reason unless `json` is the compact JSON of `conf` (encodeConfig) and
/// `literal` the JSON string literal of `text` (appendJsonString), each in the writer's documented
/// layout and reading back to the values given, each byte that is not valid UTF-8 as U+FFFD.
void requireOutputs(const configloader::TessaralWebDavUploaderConfig& conf, std::string_view json,
                    std::string_view text, std::string_view literal);

}  // namespace jsonwritercheck

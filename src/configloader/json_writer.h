// The record's JSON form, written by hand to the file's exact layout.
#pragma once

#include <string>
#include <string_view>

#include "configloader/TessaralWebDavUploaderConfig.h"

namespace configloader {

/// The record's file form: one compact JSON object with the ten keys in
/// record order and no final line break. Cannot fail.
std::string encodeConfig(const TessaralWebDavUploaderConfig& conf);

/// Appends `text` as a JSON string literal: "<", ">", "&", U+2028 and U+2029
/// as \u escapes, the short escapes for \b \f \n \r \t, \u00xx (lower-case
/// hex) for other control bytes, \ufffd for each byte that is not valid
/// UTF-8; "/" and 0x7F as they are.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace configloader

// The record's JSON form, written by hand to the file's exact layout.
#pragma once

#include <string>
#include <string_view>

#include "configloader/TessaralWebDavUploaderConfig.h"

namespace configloader {

/// The record's file form: one compact JSON object with the ten keys in
/// record order and no final line break. Cannot fail.
std::string encodeConfig(const TessaralWebDavUploaderConfig& conf);

/// Appends `text` as a JSON string literal: "<", ">", "&", U+2028, U+2029 and
/// control bytes as \u escapes (lower-case hex) or short ones, \ufffd for each byte
/// not valid UTF-8; "/" and 0x7F as they are.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace configloader

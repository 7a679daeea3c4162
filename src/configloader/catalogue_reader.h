// The quick reader of parser catalogue text in its plain form, which the build checks the
// built-in catalogue to have.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "configloader/ListParsers.h"

namespace configloader {

/// Reads catalogue text in the plain form: one JSON array of objects whose members are only
/// "title" and "comment" holding a text and "authors" and "links" holding a list of texts, each
/// at most once. For such text it returns what the general decoder returns; for any other text,
/// nullopt.
std::optional<std::vector<ParserListItem>> readPlainCatalogue(std::string_view json);

}  // namespace configloader

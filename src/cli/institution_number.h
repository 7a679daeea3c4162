// The reading of a typed institution ID as a signed 64-bit number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cli {

/// An optional "+" or "-" followed by one or more ASCII digits and nothing
/// else, within the signed 64-bit range; nullopt otherwise.
std::optional<std::int64_t> parseInstitutionNumber(std::string_view text);

}  // namespace cli

// The configuration file's location and the store: the whole record validated, encoded and written.
#pragma once

#include <string>
#include <string_view>

#include "configloader/TessaralWebDavUploaderConfig.h"
#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// The path of config.json in the program's folder under XDG_CONFIG_HOME (else
/// HOME/.config), that folder made 0700 first (makeFolder) unless it is there.
Result<std::string> getConfigFilepath();

/// The folder and "config.json", joined and cleaned lexically.
std::string getConfigFileNameByDir(std::string_view folder);

/// A non-empty override is returned unchanged without touching the file
/// system; an empty one yields getConfigFilepath().
Result<std::string> getConfigFilepathOrOverride(std::string_view overridePath);

/// Runs the six validators in the dialogue's order and returns the record with
/// their fields normalised, or the first error unchanged.
Result<TessaralWebDavUploaderConfig> ValidateConfig(TessaralWebDavUploaderConfig conf);

/// Validates the record and replaces the file (the override, or
/// getConfigFilepath()) with its JSON (writeFileAtomically). The first error is
/// returned; the previous file then stays as it was, unless it was written in place.
Result<void> StoreConfigToFile(TessaralWebDavUploaderConfig conf, std::string_view overridePath);

}  // namespace configloader

// The configuration file's location and the store: the whole record validated, encoded and written.
#pragma once

#include <string>
#include <string_view>

#include "configloader/TessaralWebDavUploaderConfig.h"
#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// Finds the user's configuration directory (XDG_CONFIG_HOME, else
/// HOME/.config), creates the program's folder in it (one level, 0700 exactly,
/// see makeFolder) unless a directory is already there, and returns the path
/// of config.json in it.
Result<std::string> getConfigFilepath();

/// The folder and "config.json", joined and cleaned lexically.
std::string getConfigFileNameByDir(std::string_view folder);

/// A non-empty override is returned unchanged without touching the file
/// system; an empty one yields getConfigFilepath().
Result<std::string> getConfigFilepathOrOverride(std::string_view overridePath);

/// Runs the validators in the order instance link, mail, institution ID,
/// parser, metadata folder, media folder, and returns the record with those
/// six fields normalised. The first error is returned unchanged.
Result<TessaralWebDavUploaderConfig> ValidateConfig(TessaralWebDavUploaderConfig conf);

/// Validates the record, finds (or, with an empty override, prepares) the file
/// location and replaces the file with the validated record's JSON (see
/// writeFileAtomically). Returns the first error; the previous file is then
/// left as it was, unless no new file could take its place and it was being
/// written in place.
Result<void> StoreConfigToFile(TessaralWebDavUploaderConfig conf, std::string_view overridePath);

}  // namespace configloader

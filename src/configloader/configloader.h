#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "configloader/result.h"

namespace configloader {

/// Everything the upload client needs. A fresh record has empty texts,
/// InstitutionId 0, PublishOnImport false and no Settings.
struct TessaralWebDavUploaderConfig {
  std::string InstanceLink;
  std::string Username;
  std::string Mail;
  std::string WebDavAuthToken;
  std::int64_t InstitutionId = 0;
  std::string Parser;
  std::string MetadataFolder;
  std::string MediaFolder;
  bool PublishOnImport = false;
  /// Parser-specific settings by name; std::map keeps them in byte order.
  std::optional<std::map<std::string, std::string>> Settings;

  bool operator==(const TessaralWebDavUploaderConfig&) const = default;
};

/// Finds the user's configuration directory (XDG_CONFIG_HOME, else
/// HOME/.config), creates the program's folder in it (one level, 0700) unless
/// a directory is already there, and returns the path of config.json in it.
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

/// Validates the record, finds (or, with an empty override, prepares) the
/// file location, and replaces the file with the validated record's JSON.
/// Returns the first error; on error the previous file is left as it was.
Error StoreConfigToFile(TessaralWebDavUploaderConfig conf, std::string_view overridePath);

}  // namespace configloader

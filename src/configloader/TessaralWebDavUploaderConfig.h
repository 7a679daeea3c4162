// The configuration record the dialogue fills and the store writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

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

}  // namespace configloader

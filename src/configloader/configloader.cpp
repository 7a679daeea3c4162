// The configuration file's location and the store: the whole record validated, encoded and written.
#include "configloader/configloader.h"

#include <cerrno>
#include <string>

#include "configloader/ListParsers.h"
#include "configloader/ValidateInstanceLink.h"
#include "configloader/ValidateInstitutionId.h"
#include "configloader/ValidateMail.h"
#include "configloader/ValidateUploadDir.h"
#include "configloader/json_writer.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/out_of_memory.h"
#include "platform/path.h"
#include "platform/store/atomic_file.h"
#include "platform/store/new_folder.h"

namespace configloader {

using platform::environmentValue;
using platform::isAbsolutePath;
using platform::joinPath;
using platform::statPath;
using platform::store::makeFolder;
using platform::store::removeEmptyFolder;
using platform::store::writeFileAtomically;

namespace {

constexpr std::string_view kProgramFolder = "tessaral-uploader";
constexpr std::string_view kConfigFileName = "config.json";
constexpr std::string_view kHomeConfigFolder = "/.config";
constexpr mode_t kProgramFolderMode = 0700;
constexpr std::string_view kRelativeXdgError = "path in $XDG_CONFIG_HOME is relative";
constexpr std::string_view kNoConfigHomeError = "neither $XDG_CONFIG_HOME nor $HOME are defined";

/// XDG_CONFIG_HOME when set and not empty (it must be absolute), else HOME
/// and "/.config", HOME taken as it is.
Result<std::string> userConfigDirectory() {
  if (const std::string_view xdg = environmentValue("XDG_CONFIG_HOME"); !xdg.empty()) {
    if (!isAbsolutePath(xdg)) {
      return Error(kRelativeXdgError);
    }
    return std::string(xdg);
  }
  const std::string_view home = environmentValue("HOME");
  if (home.empty()) {
    return Error(kNoConfigHomeError);
  }
  return std::string(home) + std::string(kHomeConfigFolder);
}

/// Creates the program's folder, one level only; a directory (or a link to
/// one) already there is used as it is. True when this run made it.
Result<bool> prepareProgramFolder(const std::string& folder) {
  Result<void> created = makeFolder(folder, kProgramFolderMode);
  if (created || created.error().errnum() != EEXIST) {
    return created ? Result<bool>(true) : std::move(created).error();
  }
  Result<struct stat> existing = statPath(folder);
  if (!existing) {
    return std::move(existing).error();
  }
  return S_ISDIR(existing->st_mode) ? Result<bool>(false) : std::move(created).error();
}

/// Where the configuration file goes: its path, its folder, and whether this
/// run made the folder.
struct ConfigLocation {
  std::string file;
  std::string folder;
  bool madeFolder = false;
};

Result<ConfigLocation> findConfigLocation() {
  Result<std::string> directory = userConfigDirectory();
  if (!directory) {
    return std::move(directory).error();
  }
  std::string folder = joinPath(*directory, kProgramFolder);
  Result<bool> made = prepareProgramFolder(folder);
  if (!made) {
    return std::move(made).error();
  }
  return ConfigLocation{getConfigFileNameByDir(folder), std::move(folder), *made};
}

Result<std::string> findConfigFilepath() {
  Result<ConfigLocation> location = findConfigLocation();
  if (!location) {
    return std::move(location).error();
  }
  return std::move(location->file);
}

/// Writes the bytes to the override path, or to the default file; a program
/// folder this run made is removed again when nothing could be put in it.
Result<void> writeConfigFile(std::string_view overridePath, std::string_view bytes) {
  if (!overridePath.empty()) {
    return writeFileAtomically(overridePath, bytes);
  }
  Result<ConfigLocation> location = findConfigLocation();
  if (!location) {
    return std::move(location).error();
  }
  Result<void> written = writeFileAtomically(location->file, bytes);
  if (!written && location->madeFolder) {
    removeEmptyFolder(location->folder);
  }
  return written;
}

Result<TessaralWebDavUploaderConfig> validateConfig(TessaralWebDavUploaderConfig conf) {
  Result<std::string> link = ValidateInstanceLink(conf.InstanceLink);
  if (!link) {
    return std::move(link).error();
  }
  Result<std::string> mail = ValidateMail(conf.Mail);
  if (!mail) {
    return std::move(mail).error();
  }
  // The institution page is asked for under the normalised link.
  Result<std::int64_t> institution = ValidateInstitutionId(conf.InstitutionId, *link);
  if (!institution) {
    return std::move(institution).error();
  }
  Result<std::string> parser = ValidateParser(conf.Parser);
  if (!parser) {
    return std::move(parser).error();
  }
  Result<std::string> metadata = ValidateUploadDir(conf.MetadataFolder);
  if (!metadata) {
    return std::move(metadata).error();
  }
  Result<std::string> media = ValidateUploadDir(conf.MediaFolder);
  if (!media) {
    return std::move(media).error();
  }

  conf.InstanceLink = std::move(*link);
  conf.Mail = std::move(*mail);
  conf.InstitutionId = *institution;
  conf.Parser = std::move(*parser);
  conf.MetadataFolder = std::move(*metadata);
  conf.MediaFolder = std::move(*media);
  return conf;
}

Result<void> storeConfigToFile(TessaralWebDavUploaderConfig conf, std::string_view overridePath) {
  Result<TessaralWebDavUploaderConfig> validated = validateConfig(std::move(conf));
  if (!validated) {
    return std::move(validated).error();
  }
  return writeConfigFile(overridePath, encodeConfig(*validated));
}

}  // namespace

// Each operation below runs out of memory as an error, not an exception.

Result<std::string> getConfigFilepath() {
  return platform::catchOutOfMemory(findConfigFilepath);
}

std::string getConfigFileNameByDir(std::string_view folder) {
  return joinPath(folder, kConfigFileName);
}

Result<std::string> getConfigFilepathOrOverride(std::string_view overridePath) {
  if (!overridePath.empty()) {
    return platform::catchOutOfMemory(
        [&]() -> Result<std::string> { return std::string(overridePath); });
  }
  return getConfigFilepath();
}

Result<TessaralWebDavUploaderConfig> ValidateConfig(TessaralWebDavUploaderConfig conf) {
  return platform::catchOutOfMemory([&] { return validateConfig(std::move(conf)); });
}

Result<void> StoreConfigToFile(TessaralWebDavUploaderConfig conf, std::string_view overridePath) {
  return platform::catchOutOfMemory(
      [&] { return storeConfigToFile(std::move(conf), overridePath); });
}

}  // namespace configloader

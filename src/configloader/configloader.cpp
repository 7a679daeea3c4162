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
using platform::folderOf;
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

/// The program's folder in XDG_CONFIG_HOME when that is set and not empty (it
/// must be absolute), else in HOME and "/.config", HOME taken as it is.
Result<std::string> programFolder() {
  if (const std::string_view xdg = environmentValue("XDG_CONFIG_HOME"); !xdg.empty()) {
    if (!isAbsolutePath(xdg)) {
      return Error(kRelativeXdgError);
    }
    return joinPath(xdg, kProgramFolder);
  }
  const std::string_view home = environmentValue("HOME");
  if (home.empty()) {
    return Error(kNoConfigHomeError);
  }
  return joinPath(std::string(home) + std::string(kHomeConfigFolder), kProgramFolder);
}

/// Where the configuration file goes: its path, its folder, and whether this
/// run made the folder.
struct ConfigLocation {
  std::string file;
  std::string folder;
  bool madeFolder = false;
};

/// Creates the program's folder, one level only; a directory (or a link to
/// one) already there is used as it is.
Result<ConfigLocation> prepareConfigLocation() {
  Result<std::string> folder = programFolder();
  if (!folder) {
    return std::move(folder).error();
  }
  ConfigLocation location{getConfigFileNameByDir(*folder), *folder, true};
  Result<void> created = makeFolder(*folder, kProgramFolderMode);
  if (created) {
    return location;
  }
  if (created.error().errnum() != EEXIST) {
    return std::move(created).error();
  }
  Result<struct stat> existing = statPath(*folder);
  if (!existing) {
    return std::move(existing).error();
  }
  if (!S_ISDIR(existing->st_mode)) {
    return std::move(created).error();
  }
  location.madeFolder = false;
  return location;
}

// Only looks up; the store checks everything again when it makes the folder.
Result<void> checkConfigLocation() {
  Result<std::string> folder = programFolder();
  if (!folder) {
    return std::move(folder).error();
  }
  const Result<struct stat> existing = statPath(*folder);
  if (existing) {
    return S_ISDIR(existing->st_mode) ? Result<void>() : Error("mkdir", *folder, EEXIST);
  }
  // Where the folder is missing, its creation will fail as the lookup of its
  // parent does when that parent is missing or no folder; a lookup of the
  // folder that failed with ENOTDIR has said so already.
  const Result<struct stat> parent =
      existing.error().errnum() == ENOENT ? statPath(folderOf(*folder)) : existing;
  const int errnum = parent ? 0 : parent.error().errnum();
  if (errnum == ENOENT || errnum == ENOTDIR) {
    return Error("mkdir", *folder, errnum);
  }
  return {};  // anything else the store will find and report itself
}

/// Writes the bytes to the override path, or to the default file; a program
/// folder this run made is removed again when nothing could be put in it.
Result<void> writeConfigFile(std::string_view overridePath, std::string_view bytes) {
  if (!overridePath.empty()) {
    return writeFileAtomically(overridePath, bytes);
  }
  Result<ConfigLocation> location = prepareConfigLocation();
  if (!location) {
    return std::move(location).error();
  }
  Result<void> written = writeFileAtomically(location->file, bytes);
  if (!written && location->madeFolder) {
    removeEmptyFolder(location->folder);
  }
  return written;
}

/// Puts a validator's result into its field, or passes its error on.
template <typename T>
Result<void> normalise(T& field, Result<T> checked) {
  if (!checked) {
    return std::move(checked).error();
  }
  field = std::move(*checked);
  return {};
}

/// One validator applied to its field of the record.
using ValidationStep = Result<void> (*)(TessaralWebDavUploaderConfig&);

// In the order the header gives; the institution page is asked for under the
// link the first step normalised.
constexpr ValidationStep kValidationSteps[] = {
    [](TessaralWebDavUploaderConfig& c) {
      return normalise(c.InstanceLink, ValidateInstanceLink(c.InstanceLink));
    },
    [](TessaralWebDavUploaderConfig& c) { return normalise(c.Mail, ValidateMail(c.Mail)); },
    [](TessaralWebDavUploaderConfig& c) {
      return normalise(c.InstitutionId, ValidateInstitutionId(c.InstitutionId, c.InstanceLink));
    },
    [](TessaralWebDavUploaderConfig& c) { return normalise(c.Parser, ValidateParser(c.Parser)); },
    [](TessaralWebDavUploaderConfig& c) {
      return normalise(c.MetadataFolder, ValidateUploadDir(c.MetadataFolder));
    },
    [](TessaralWebDavUploaderConfig& c) {
      return normalise(c.MediaFolder, ValidateUploadDir(c.MediaFolder));
    },
};

Result<TessaralWebDavUploaderConfig> validateConfig(TessaralWebDavUploaderConfig conf) {
  for (const ValidationStep step : kValidationSteps) {
    if (Result<void> checked = step(conf); !checked) {
      return std::move(checked).error();
    }
  }
  return conf;
}

}  // namespace

// Each operation below runs out of memory as an error, not an exception.

Result<std::string> getConfigFilepath() {
  return platform::catchOutOfMemory([]() -> Result<std::string> {
    Result<ConfigLocation> location = prepareConfigLocation();
    if (!location) {
      return std::move(location).error();
    }
    return std::move(location->file);
  });
}

std::string getConfigFileNameByDir(std::string_view folder) {
  return joinPath(folder, kConfigFileName);
}

Result<void> CheckConfigLocation() {
  return platform::catchOutOfMemory(checkConfigLocation);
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
  return platform::catchOutOfMemory([&]() -> Result<void> {
    Result<TessaralWebDavUploaderConfig> validated = validateConfig(std::move(conf));
    if (!validated) {
      return std::move(validated).error();
    }
    return writeConfigFile(overridePath, encodeConfig(*validated));
  });
}

}  // namespace configloader

// The configuration file's location and the store: the whole record validated, encoded and written.
#include "configloader/configloader.h"

#include <string>

#include "configloader/ListParsers.h"
#include "configloader/ValidateInstanceLink.h"
#include "configloader/ValidateInstitutionId.h"
#include "configloader/ValidateMail.h"
#include "configloader/ValidateUploadDir.h"
#include "configloader/json_writer.h"
#include "platform/env.h"
#include "platform/out_of_memory.h"
#include "platform/path.h"
#include "platform/store/atomic_file.h"
#include "platform/store/new_folder.h"

namespace configloader {

using platform::environmentValue;
using platform::joinPath;

namespace {

constexpr std::string_view kProgramFolder = "tessaral-uploader";
constexpr std::string_view kConfigFileName = "config.json";
constexpr std::string_view kHomeConfigFolder = "/.config";
constexpr mode_t kProgramFolderMode = 0700;

/// The program's folder in XDG_CONFIG_HOME when that is set and not empty (it
/// must be absolute), else in HOME and "/.config", HOME taken as it is.
Result<std::string> programFolder() {
  if (const std::string_view xdg = environmentValue("XDG_CONFIG_HOME"); !xdg.empty()) {
    if (!platform::isAbsolutePath(xdg)) {
      return Error("path in $XDG_CONFIG_HOME is relative");
    }
    return joinPath(xdg, kProgramFolder);
  }
  const std::string_view home = environmentValue("HOME");
  if (home.empty()) {
    return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return joinPath(std::string(home) + std::string(kHomeConfigFolder), kProgramFolder);
}

/// Puts a validator's result into its field, or passes its error on.
template <typename T>
Result<void> normalise(T& field, Result<T> checked) {
  TRY_ASSIGN(field, std::move(checked));
  return {};
}

/// Checks the field `member` with `validate`, which takes that field alone.
template <auto member, auto validate>
Result<void> normaliseField(TessaralWebDavUploaderConfig& conf) {
  return normalise(conf.*member, validate(conf.*member));
}

using Config = TessaralWebDavUploaderConfig;
using ValidationStep = Result<void> (*)(Config&);

// In the order the header gives; the institution page is asked for under the
// link the first step normalised.
constexpr ValidationStep kValidationSteps[] = {
    normaliseField<&Config::InstanceLink, ValidateInstanceLink>,
    normaliseField<&Config::Mail, ValidateMail>,
    [](Config& c) {
      return normalise(c.InstitutionId, ValidateInstitutionId(c.InstitutionId, c.InstanceLink));
    },
    normaliseField<&Config::Parser, ValidateParser>,
    normaliseField<&Config::MetadataFolder, ValidateUploadDir>,
    normaliseField<&Config::MediaFolder, ValidateUploadDir>,
};

Result<TessaralWebDavUploaderConfig> validateConfig(TessaralWebDavUploaderConfig conf) {
  for (const ValidationStep step : kValidationSteps) {
    TRY(step(conf));
  }
  return conf;
}

}  // namespace

Result<std::string> getConfigFilepath() {
  TRY_ASSIGN(const std::string folder, programFolder());
  TRY(platform::store::makeFolder(folder, kProgramFolderMode));
  return getConfigFileNameByDir(folder);
}

std::string getConfigFileNameByDir(std::string_view folder) {
  return joinPath(folder, kConfigFileName);
}

Result<std::string> getConfigFilepathOrOverride(std::string_view overridePath) {
  if (!overridePath.empty()) {
    return std::string(overridePath);
  }
  return getConfigFilepath();
}

// The dialogue's ways into this module: each runs out of memory as an error,
// not an exception.

Result<TessaralWebDavUploaderConfig> ValidateConfig(TessaralWebDavUploaderConfig conf) {
  return platform::catchOutOfMemory([&] { return validateConfig(std::move(conf)); });
}

Result<void> StoreConfigToFile(TessaralWebDavUploaderConfig conf, std::string_view overridePath) {
  return platform::catchOutOfMemory([&]() -> Result<void> {
    TRY_ASSIGN(const TessaralWebDavUploaderConfig validated, validateConfig(std::move(conf)));
    TRY_ASSIGN(const std::string path, getConfigFilepathOrOverride(overridePath));
    return platform::store::writeFileAtomically(path, encodeConfig(validated));
  });
}

}  // namespace configloader

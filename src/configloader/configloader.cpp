#include "configloader/configloader.h"

#include <cerrno>
#include <string>

#include "configloader/ListParsers.h"
#include "configloader/ValidateInstanceLink.h"
#include "configloader/ValidateInstitutionId.h"
#include "configloader/ValidateMail.h"
#include "configloader/ValidateUploadDir.h"
#include "platform/atomic_file.h"
#include "configloader/json_writer.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace configloader {

using platform::getEnv;
using platform::isAbsolutePath;
using platform::joinPath;
using platform::makeDirectory;
using platform::statPath;
using platform::writeFileAtomically;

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
  const char* xdg = getEnv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (!isAbsolutePath(xdg)) {
      return {{}, Error(kRelativeXdgError)};
    }
    return {xdg, {}};
  }
  const char* home = getEnv("HOME");
  if (home == nullptr || *home == '\0') {
    return {{}, Error(kNoConfigHomeError)};
  }
  return {std::string(home) + std::string(kHomeConfigFolder), {}};
}

/// Creates the program's folder, one level only; a directory (or a link to
/// one) already there is used as it is.
Error prepareProgramFolder(const std::string& folder) {
  int errnum = 0;
  Error created = makeDirectory(folder, kProgramFolderMode, &errnum);
  if (created.empty() || errnum != EEXIST) {
    return created;
  }
  const Result<struct stat> existing = statPath(folder);
  if (!existing.error.empty()) {
    return existing.error;
  }
  return S_ISDIR(existing.value.st_mode) ? Error() : created;
}

}  // namespace

Result<std::string> getConfigFilepath() {
  Result<std::string> directory = userConfigDirectory();
  if (!directory.error.empty()) {
    return directory;
  }
  const std::string folder = joinPath(directory.value, kProgramFolder);
  if (Error error = prepareProgramFolder(folder); !error.empty()) {
    return {{}, std::move(error)};
  }
  return {getConfigFileNameByDir(folder), {}};
}

std::string getConfigFileNameByDir(std::string_view folder) {
  return joinPath(folder, kConfigFileName);
}

Result<std::string> getConfigFilepathOrOverride(std::string_view overridePath) {
  if (!overridePath.empty()) {
    return {std::string(overridePath), {}};
  }
  return getConfigFilepath();
}

Result<TessaralWebDavUploaderConfig> ValidateConfig(TessaralWebDavUploaderConfig conf) {
  const Result<std::string> link = ValidateInstanceLink(conf.InstanceLink);
  if (!link.error.empty()) {
    return {{}, link.error};
  }
  const Result<std::string> mail = ValidateMail(conf.Mail);
  if (!mail.error.empty()) {
    return {{}, mail.error};
  }
  // The institution page is asked for under the normalised link.
  const Result<std::int64_t> institution = ValidateInstitutionId(conf.InstitutionId, link.value);
  if (!institution.error.empty()) {
    return {{}, institution.error};
  }
  const Result<std::string> parser = ValidateParser(conf.Parser);
  if (!parser.error.empty()) {
    return {{}, parser.error};
  }
  const Result<std::string> metadata = ValidateUploadDir(conf.MetadataFolder);
  if (!metadata.error.empty()) {
    return {{}, metadata.error};
  }
  const Result<std::string> media = ValidateUploadDir(conf.MediaFolder);
  if (!media.error.empty()) {
    return {{}, media.error};
  }

  conf.InstanceLink = link.value;
  conf.Mail = mail.value;
  conf.InstitutionId = institution.value;
  conf.Parser = parser.value;
  conf.MetadataFolder = metadata.value;
  conf.MediaFolder = media.value;
  return {std::move(conf), {}};
}

Error StoreConfigToFile(TessaralWebDavUploaderConfig conf, std::string_view overridePath) {
  const Result<TessaralWebDavUploaderConfig> validated = ValidateConfig(std::move(conf));
  if (!validated.error.empty()) {
    return validated.error;
  }
  const Result<std::string> path = getConfigFilepathOrOverride(overridePath);
  if (!path.error.empty()) {
    return path.error;
  }
  return writeFileAtomically(path.value, encodeConfig(validated.value));
}

}  // namespace configloader

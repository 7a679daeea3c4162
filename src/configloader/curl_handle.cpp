#include "configloader/curl_handle.h"

#include <dlfcn.h>

#include <initializer_list>
#include <string>

namespace configloader {
namespace {

// Debian's libcurl4 ships the OpenSSL flavour under this name.
constexpr const char* kLibraryName = "libcurl.so.4";
// CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR came with 7.85.0.
constexpr unsigned int kMinimumVersion = 0x075500;
constexpr const char* kMinimumVersionText = "7.85.0";
static_assert(LIBCURL_VERSION_NUM >= kMinimumVersion, "the curl headers are older than 7.85.0");

constexpr const char* kLoadFailure = "cannot load libcurl: ";
constexpr const char* kInitFailure = "the HTTP client could not be initialised";

/// A library opened with dlopen, closed again unless kept open.
class Library {
 public:
  explicit Library(void* handle) : handle_(handle) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    if (handle_ != nullptr) {
      dlclose(handle_);
    }
  }

  void* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  /// Leaves the library mapped until the process ends.
  void keepOpen() { handle_ = nullptr; }

 private:
  void* handle_;
};

/// The loader's text for the last failure of dlopen or dlsym.
std::string loaderError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

template <typename Function>
Error lookUp(const Library& library, const char* name, Function*& slot) {
  dlerror();  // a null address alone does not tell a failure
  void* address = dlsym(library.get(), name);
  if (address == nullptr) {
    return loaderError();
  }
  slot = reinterpret_cast<Function*>(address);
  return "";
}

/// Fills `api` from `library`; the first lookup's error, or "".
Error lookUpAll(const Library& library, CurlApi& api) {
  for (const Error& error : {
           lookUp(library, "curl_global_init", api.globalInit),
           lookUp(library, "curl_version_info", api.versionInfo),
           lookUp(library, "curl_easy_init", api.easyInit),
           lookUp(library, "curl_easy_setopt", api.easySetopt),
           lookUp(library, "curl_easy_perform", api.easyPerform),
           lookUp(library, "curl_easy_getinfo", api.easyGetinfo),
           lookUp(library, "curl_easy_cleanup", api.easyCleanup),
           lookUp(library, "curl_easy_reset", api.easyReset),
           lookUp(library, "curl_easy_strerror", api.easyStrerror),
           lookUp(library, "curl_slist_append", api.slistAppend),
           lookUp(library, "curl_slist_free_all", api.slistFreeAll),
           lookUp(library, "curl_url", api.url),
           lookUp(library, "curl_url_dup", api.urlDup),
           lookUp(library, "curl_url_set", api.urlSet),
           lookUp(library, "curl_url_get", api.urlGet),
           lookUp(library, "curl_url_cleanup", api.urlCleanup),
           lookUp(library, "curl_url_strerror", api.urlStrerror),
           lookUp(library, "curl_free", api.free),
       }) {
    if (!error.empty()) {
      return error;
    }
  }
  return "";
}

/// "" when the loaded library is new enough for the options this program sets.
Error checkVersion(const CurlApi& api) {
  const curl_version_info_data* info = api.versionInfo(CURLVERSION_NOW);
  if (info == nullptr) {
    return "its version is unknown";
  }
  if (info->version_num < kMinimumVersion) {
    return std::string("version ") + info->version + " is older than " + kMinimumVersionText;
  }
  return "";
}

struct LoadedCurl {
  CurlApi api;
  Error error;
};

// Symbols are bound when first called, as they would be had the program been linked
// against libcurl; binding all of them up front costs about a millisecond per run.
LoadedCurl loadCurl() {
  Library library(dlopen(kLibraryName, RTLD_LAZY | RTLD_LOCAL));
  if (!library) {
    return {{}, kLoadFailure + loaderError()};
  }
  CurlApi api;
  if (Error error = lookUpAll(library, api); !error.empty()) {
    return {{}, kLoadFailure + error};
  }
  if (Error error = checkVersion(api); !error.empty()) {
    return {{}, kLoadFailure + error};
  }
  if (api.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return {{}, kInitFailure};
  }
  // Kept open, never closed: the table is handed out for the rest of the run,
  // and the process's exit unmaps the library anyway. Closing it would only
  // add an order to get right against curl's and OpenSSL's own exit work.
  library.keepOpen();
  return {api, ""};
}

}  // namespace

Result<const CurlApi*> curlApi() {
  // A function-local static: loaded once, on the first probe, and never by a
  // run that does not probe. The same answer for every later call.
  static const LoadedCurl loaded = loadCurl();
  if (!loaded.error.empty()) {
    return {nullptr, loaded.error};
  }
  return {&loaded.api, ""};
}

CURL* resetProbeHandle(const CurlApi& api) {
  // Made after libcurl and OpenSSL were initialised, so it is released before
  // their own exit handlers run.
  static const CurlEasy handle = own<CurlEasy>(api, api.easyInit());
  if (handle) {
    api.easyReset(handle.get());
  }
  return handle.get();
}

}  // namespace configloader

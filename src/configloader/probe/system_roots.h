// The system's hashed folder of roots with its bundle behind it, for the chains the folder cannot
// verify.
#pragma once

#include <openssl/types.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <utility>

#include "platform/c_handle.h"
#include "platform/result.h"

namespace configloader::probe {

using RootStore = platform::CHandle<X509_STORE, &X509_STORE_free>;

/// The system's trusted roots behind a TLS context that trusts its hashed
/// folder: a chain the folder cannot verify is verified again against the
/// folder and the bundle together, as curl does given both. The bundle is
/// read for the first such chain and kept, with the folder, in one store for
/// this object's life; a chain the folder verifies never reads it.
class SystemRoots {
 public:
  SystemRoots(std::string folder, std::string bundle)
      : folder_(std::move(folder)), bundle_(std::move(bundle)) {}
  // The contexts it verifies in hold its address.
  SystemRoots(const SystemRoots&) = delete;
  SystemRoots& operator=(const SystemRoots&) = delete;

  /// Verifies `chain`, made on a store that holds the folder, this way;
  /// returns OpenSSL's verdict (1: verified), the outcome left in `chain`.
  int verify(X509_STORE_CTX* chain) noexcept;

  /// Whether the bundle was read where a chain needed it. Error: "PATH: KIND,
  /// not a regular file", "open PATH: cause", "read PATH: cause", "PATH:
  /// cause" for what OpenSSL could not take from it, or Error::outOfMemory().
  const platform::Result<void>& bundleRead() const noexcept { return bundleRead_; }

 private:
  std::string folder_;
  std::string bundle_;
  RootStore store_;  ///< null until the bundle was read
  platform::Result<void> bundleRead_;
};

}  // namespace configloader::probe

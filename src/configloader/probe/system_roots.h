// The system's hashed folder of roots with its bundle behind it, for the chains the folder cannot
// verify.
#pragma once

#include <openssl/types.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

namespace configloader::probe {

/// Releases one kind of OpenSSL object with the function OpenSSL gives for it.
template <auto release>
struct OpenSslRelease {
  template <typename Object>
  void operator()(Object* object) const noexcept {
    release(object);
  }
};

/// The system's trusted roots behind a TLS context that trusts its hashed
/// folder: a chain the folder cannot verify is verified again against the
/// folder and the bundle together, as curl does given both. The bundle is
/// read for the first such chain and kept, with the folder, in one store for
/// this object's life; a chain the folder verifies never reads it.
class SystemRoots {
 public:
  SystemRoots(std::string folder, std::string bundle);
  // The contexts it verifies in hold its address.
  SystemRoots(const SystemRoots&) = delete;
  SystemRoots& operator=(const SystemRoots&) = delete;

  /// Verifies `chain`, made on a store that holds the folder, this way;
  /// returns OpenSSL's verdict (1: verified), the outcome left in `chain`.
  int verify(X509_STORE_CTX* chain) noexcept;

  /// Why the bundle could not be read; "" where it was or was not needed:
  /// "PATH: KIND, not a regular file", "open PATH: cause", "read PATH:
  /// cause", or "PATH: cause" for what OpenSSL could not take from it.
  const std::string& bundleError() const noexcept { return bundleError_; }

 private:
  X509_STORE* bundleStore();

  std::string folder_;
  std::string bundle_;
  std::unique_ptr<X509_STORE, OpenSslRelease<&X509_STORE_free>> store_;
  bool read_ = false;
  std::string bundleError_;
};

}  // namespace configloader::probe

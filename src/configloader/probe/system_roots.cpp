// The system's hashed folder of roots with its bundle behind it, for the chains the folder cannot
// verify.
#include "configloader/probe/system_roots.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "configloader/probe/probe_environment.h"
#include "platform/fd.h"
#include "platform/fs.h"

namespace configloader::probe {
namespace {

using platform::Error;
using platform::Result;
using StoreContext = platform::CHandle<X509_STORE_CTX, &X509_STORE_CTX_free>;
using Bio = platform::CHandle<BIO, &BIO_free>;

void freeInfos(STACK_OF(X509_INFO) * infos) noexcept {
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}
using Infos = platform::CHandle<STACK_OF(X509_INFO), &freeInfos>;

/// OpenSSL's reason for the last error it queued, or `fallback`.
std::string openSslReason(const char* fallback) {
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  return reason != nullptr ? reason : fallback;
}

/// Adds each certificate and revocation list of the PEM text to `store`, as
/// OpenSSL's loader of a roots file does for curl. Error: "PATH: cause", or
/// Error::outOfMemory().
Result<void> addRoots(X509_STORE* store, const std::string& pem, const std::string& path) {
  const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    return Error::outOfMemory();
  }
  const Infos infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) {
    return Error(path + ": " + openSslReason("no PEM certificates"));
  }
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if ((info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) != 1) ||
        (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) != 1)) {
      return Error(path + ": " + openSslReason("cannot keep a root"));
    }
    added += (info->x509 != nullptr ? 1 : 0) + (info->crl != nullptr ? 1 : 0);
  }
  if (added == 0) {
    return Error(path + ": no certificate in it");
  }
  return {};
}

/// One store of the hashed `folder` and the roots of `bundle`. Error: as
/// SystemRoots::bundleRead() gives it.
Result<RootStore> loadBundleStore(const std::string& folder, const std::string& bundle) {
  // Looked at before it is opened: opening a FIFO waits for a writer.
  if (Result<void> kind = refuseOtherKind(bundle, S_IFREG); !kind) {
    return std::move(kind).error();
  }
  Result<platform::OpenFile> file = platform::openRegularFile(AT_FDCWD, bundle, O_RDONLY, bundle);
  if (!file) {
    return std::move(file).error();
  }
  Result<std::string> pem = platform::readAll(file->fd.get(), bundle);
  if (!pem) {
    return std::move(pem).error();
  }
  RootStore store(X509_STORE_new());
  // Adding a folder to a store fails only where an allocation does.
  if (!store || X509_STORE_load_path(store.get(), folder.c_str()) != 1) {
    return Error::outOfMemory();
  }
  if (Result<void> added = addRoots(store.get(), *pem, bundle); !added) {
    return std::move(added).error();
  }
  return store;
}

/// Verifies the chain of `chain` again against `store`, with all else as it
/// was for `chain` (its parameters: purpose, flags, depth, host; its callback;
/// its connection), and leaves the outcome in `chain`: the error, the chain
/// built, the name matched. Returns the verdict (1: verified); 0 with `chain`
/// untouched where the second verification cannot be set up.
int verifyAgainst(X509_STORE* store, X509_STORE_CTX* chain) {
  const StoreContext again(X509_STORE_CTX_new());
  if (!again || X509_STORE_CTX_init(again.get(), store, X509_STORE_CTX_get0_cert(chain),
                                    X509_STORE_CTX_get0_untrusted(chain)) != 1) {
    return 0;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(again.get());
  X509_VERIFY_PARAM_set_inh_flags(param, X509_VP_FLAG_OVERWRITE | X509_VP_FLAG_RESET_FLAGS);
  const int connection = SSL_get_ex_data_X509_STORE_CTX_idx();
  if (X509_VERIFY_PARAM_inherit(param, X509_STORE_CTX_get0_param(chain)) != 1 || connection < 0 ||
      X509_STORE_CTX_set_ex_data(again.get(), connection,
                                 X509_STORE_CTX_get_ex_data(chain, connection)) != 1) {
    return 0;
  }
  X509_STORE_CTX_set_verify_cb(again.get(), X509_STORE_CTX_get_verify_cb(chain));
  const int verdict = X509_verify_cert(again.get());
  X509_STORE_CTX_set_error(chain, X509_STORE_CTX_get_error(again.get()));
  X509_STORE_CTX_set_error_depth(chain, X509_STORE_CTX_get_error_depth(again.get()));
  X509_STORE_CTX_set0_verified_chain(chain, X509_STORE_CTX_get1_chain(again.get()));
  X509_VERIFY_PARAM_move_peername(X509_STORE_CTX_get0_param(chain), param);
  return verdict;
}

}  // namespace

// The folder alone first, which reads one file per issuer; only a chain that
// fails there is verified again with the bundle. A lookup behind the folder's
// would read the bundle for nearly every chain, as OpenSSL looks up the issuer
// of each certificate the server sent before the root's.
int SystemRoots::verify(X509_STORE_CTX* chain) noexcept {
  const int verdict = X509_verify_cert(chain);
  if (verdict != 0) {
    return verdict;
  }
  // curl names a failed handshake by the first error queued: what the second
  // verification queues is dropped.
  ERR_set_mark();
  int again = 0;
  try {
    if (!store_ && bundleRead_) {
      Result<RootStore> store = loadBundleStore(folder_, bundle_);
      if (store) {
        store_ = std::move(*store);
      } else {
        bundleRead_ = std::move(store).error();
      }
    }
    again = store_ ? verifyAgainst(store_.get(), chain) : 0;
  } catch (...) {
    // Out of memory, the only exception here: the first verdict stands, and
    // bundleRead() says why.
    bundleRead_ = Error::outOfMemory();
  }
  ERR_pop_to_mark();
  return again;
}

}  // namespace configloader::probe

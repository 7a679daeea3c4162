// Tests of the second verification of a chain on the system's folder and bundle together.
#include "configloader/probe/system_roots.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "platform/c_handle.h"
#include "support/result_text.h"
#include "support/temp_dir.h"

namespace configloader::probe {
namespace {

using Certificate = platform::CHandle<X509, &X509_free>;
using Store = platform::CHandle<X509_STORE, &X509_STORE_free>;
using StoreContext = platform::CHandle<X509_STORE_CTX, &X509_STORE_CTX_free>;

/// Makes a root, an intermediate it signed and a leaf the intermediate signed
/// in `dir`, as root.pem, intermediate.pem and leaf.pem; false on failure.
bool makeChain(const testsupport::TempDir& dir) {
  testsupport::writeFile(dir / "ca.ext",
                         "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  const std::string script =
      "cd " + dir.path() + " && openssl req -x509 " + key +
      " -keyout root.key -out root.pem -subj /CN=root -days 2"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
      " && openssl req " +
      key +
      " -keyout intermediate.key -out intermediate.csr -subj /CN=intermediate"
      " && openssl x509 -req -in intermediate.csr -CA root.pem -CAkey root.key"
      " -out intermediate.pem -days 2 -extfile ca.ext"
      " && openssl req " +
      key +
      " -keyout leaf.key -out leaf.csr -subj /CN=leaf"
      " && openssl x509 -req -in leaf.csr -CA intermediate.pem -CAkey intermediate.key"
      " -out leaf.pem -days 2";
  return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

/// A hashed folder of roots holding `files` of `dir`, as OpenSSL's rehash lays it out.
std::string hashedFolder(const testsupport::TempDir& dir, const std::string& name,
                         std::initializer_list<const char*> files) {
  std::string folder = dir / name;
  std::filesystem::create_directory(folder);
  for (const char* file : files) {
    std::filesystem::copy_file(dir / file, folder + "/" + file);
  }
  EXPECT_EQ(0, std::system(("openssl rehash " + folder + " >/dev/null 2>&1").c_str()));
  return folder;
}

Certificate readCertificate(const std::string& path) {
  const platform::CHandle<FILE, &std::fclose> file(std::fopen(path.c_str(), "r"));
  return Certificate(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

TEST(SystemRootsTest, VerifiesAgainstTheFolderAndTheBundleTogether) {
  testsupport::TempDir dir;
  ASSERT_TRUE(makeChain(dir)) << "openssl could not make the certificates";
  const std::string rootOnly = hashedFolder(dir, "root-only", {"root.pem"});
  const std::string wholeChain = hashedFolder(dir, "whole-chain", {"root.pem", "intermediate.pem"});
  const Certificate leaf = readCertificate(dir / "leaf.pem");
  ASSERT_TRUE(leaf);

  struct Case {
    const char* name;
    std::string folder;
    std::string bundle;
    int verdict;
    std::string bundleError;  ///< "" where it was read or not needed
  };
  const Case cases[] = {
      // The leaf's issuer only in the bundle, the root only in the folder: neither verifies
      // the chain alone.
      {"the root in the folder, the intermediate in the bundle", rootOnly, dir / "intermediate.pem",
       1, ""},
      {"the whole chain in the folder, the bundle not needed", wholeChain, dir / "none.pem", 1, ""},
      {"the intermediate in neither", rootOnly, dir / "root.pem", 0, ""},
      {"a bundle that is not there", rootOnly, dir / "none.pem", 0,
       "open " + dir.path() + "/none.pem: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As curl sets a TLS context up: its own store trusts the folder alone.
    const Store folderStore(X509_STORE_new());
    ASSERT_TRUE(folderStore);
    ASSERT_EQ(1, X509_STORE_load_path(folderStore.get(), c.folder.c_str()));
    const StoreContext chain(X509_STORE_CTX_new());
    ASSERT_TRUE(chain);
    ASSERT_EQ(1, X509_STORE_CTX_init(chain.get(), folderStore.get(), leaf.get(), nullptr));
    SystemRoots roots(c.folder, c.bundle);
    EXPECT_EQ(c.verdict, roots.verify(chain.get()));
    EXPECT_EQ(c.verdict == 1 ? X509_V_OK : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
              X509_STORE_CTX_get_error(chain.get()));
    EXPECT_EQ(c.bundleError, testsupport::errorText(roots.bundleRead()));
  }
}

}  // namespace
}  // namespace configloader::probe

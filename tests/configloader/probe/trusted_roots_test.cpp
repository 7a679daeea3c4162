// Tests of where the probe's trusted roots are, and of the folders of them the environment names.
#include "configloader/probe/trusted_roots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/process_state.h"
#include "support/result_text.h"
#include "support/temp_dir.h"

namespace configloader::probe {
namespace {

TEST(TrustedRootsTest, RefusesAnEntryOfTheRootsFolderThatOpenSslOpensAndIsNoFile) {
  struct Case {
    const char* name;
    const char* entry;  ///< a link to /dev/zero, beside a root, a folder and a FIFO
    bool refused;
  };
  const Case cases[] = {
      {"a root's name", "0a1b2c3d.1", true},
      {"a revocation list's name", "0a1b2c3d.r0", true},
      {"upper-case hex digits", "0A1B2C3D.0", false},
      {"seven hex digits", "0a1b2c3.0", false},
      {"no number", "0a1b2c3d.", false},
      {"another name", "zero", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir / "java");
    ASSERT_EQ(0, ::mkfifo((dir / "named-otherwise").c_str(), 0600));
    testsupport::writeFile(dir / "0a1b2c3d.0", "");
    std::filesystem::create_symlink("/dev/zero", dir / c.entry);
    testsupport::ScopedEnv env;
    env.unset("SSL_CERT_FILE");
    env.set("SSL_CERT_DIR", "/nonexistent:" + dir.path());
    EXPECT_EQ(c.refused
                  ? "SSL_CERT_DIR " + (dir / c.entry) + ": a character device, not a regular file"
                  : "",
              testsupport::errorText(trustedRoots()));
  }
}

TEST(TrustedRootsTest, TrustsTheRootsOfTheEnvironmentAlone) {
  testsupport::ScopedEnv env;
  env.set("SSL_CERT_FILE", "/roots.pem");
  env.unset("SSL_CERT_DIR");
  EXPECT_EQ("/roots.pem", trustedRoots()->file);
  EXPECT_EQ("", trustedRoots()->dir);
  env.unset("SSL_CERT_FILE");
  env.set("SSL_CERT_DIR", "/roots");
  EXPECT_EQ("", trustedRoots()->file);
  EXPECT_EQ("/roots", trustedRoots()->dir);
}

}  // namespace
}  // namespace configloader::probe

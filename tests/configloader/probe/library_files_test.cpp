// Tests of the checks of the files that OpenSSL and libcurl open from the environment.
#include "configloader/probe/library_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/c_handle.h"
#include "platform/fd.h"
#include "platform/store/owner_rule.h"
#include "support/process_state.h"
#include "support/result_text.h"
#include "support/temp_dir.h"
#include "support/test_instance.h"

namespace configloader::probe {
namespace {

using platform::Fd;

constexpr const char* kHost = "probe.tessaral.org";
constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = kNobody - 1;

/// What `command` prints on its standard output.
std::string outputOf(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    for (std::size_t n = 0; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
      output.append(buffer.data(), n);
    }
    ::pclose(pipe);
  }
  return output;
}

/// The name OpenSSL looks the issuer of a certificate by `caFile`'s subject
/// up under in a hashed folder, without its ".N"; "" where it cannot be read.
std::string subjectHashOf(const std::string& caFile) {
  const platform::CHandle<FILE, &std::fclose> file(std::fopen(caFile.c_str(), "r"));
  if (!file) {
    return "";
  }
  const platform::CHandle<X509, &X509_free> cert(
      PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    return "";
  }
  std::array<char, 16> hash{};
  std::snprintf(hash.data(), hash.size(), "%08lx", X509_subject_name_hash(cert.get()));
  return hash.data();
}

/// The other end of a FIFO that a library opens for reading: opened for
/// writing and closed, again and again on a thread of its own, so that each
/// open of the FIFO for reading reads its end instead of waiting for ever.
/// The thread is let go when this object goes.
class FifoWriter {
 public:
  explicit FifoWriter(std::string path)
      : path_(std::move(path)), thread_([this] {
          while (!stop_) {
            const Fd end(platform::retryOnInterrupt(
                [&] { return ::open(path_.c_str(), O_WRONLY | O_CLOEXEC); }));
          }
        }) {}
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;
  ~FifoWriter() {
    stop_ = true;
    // A reader of our own, held until the thread has seen the stop.
    const Fd reader(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    thread_.join();
  }

 private:
  std::string path_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class LibraryFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    instance_.useFromThisProcess();
    instance_.setRoute(kHost, "/", testsupport::answering(200));
  }

  /// What one probe of the test instance prints with `assignments` ("NAME=VALUE ...") added to
  /// the environment: the status, then the error, one line each.
  std::string probeWith(const std::string& assignments) {
    return outputOf("env " + assignments + " " TESSARAL_PROBE_TOOL " " + url_);
  }

  /// The same as nobody with SSLKEYLOGFILE set to `keyLog`, from a copy of the tool that nobody
  /// may run, wherever the build is; dir_ must be open to nobody.
  std::string probeAsNobodyWith(const std::string& keyLog) {
    const std::string tool = dir_ / "probe_tool";
    if (!std::filesystem::exists(tool)) {
      std::filesystem::copy_file(TESSARAL_PROBE_TOOL, tool);
      EXPECT_EQ(0, ::chmod(tool.c_str(), 0755));
    }
    return outputOf("setpriv --reuid=" + std::to_string(kNobody) +
                    " --regid=" + std::to_string(kNobody) +
                    " --clear-groups env SSLKEYLOGFILE=" + keyLog + " " + tool + " " + url_);
  }

  testsupport::TestInstance instance_;
  testsupport::TempDir dir_;
  const std::string url_ = std::string("https://") + kHost + "/";
};

TEST_F(LibraryFilesTest, RefusesWhatWouldHoldTheRunBeforeTheLibrariesOpenIt) {
  const std::string hash = subjectHashOf(instance_.caFile());
  ASSERT_FALSE(hash.empty());
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string link = dir_ / "link-to-fifo";
  std::filesystem::create_symlink(fifo, link);
  // Folders of roots whose first entry for the test CA's issuer is a FIFO or a link to one, the
  // CA itself behind it, as OpenSSL reads them in turn.
  std::vector<std::pair<std::string, std::string>> folders;  // the folder, its first entry
  for (const char* name : {"fifo-roots", "link-roots"}) {
    const std::string folder = dir_ / name;
    std::filesystem::create_directory(folder);
    testsupport::writeFile(folder + "/" + hash + ".1", testsupport::readFile(instance_.caFile()));
    folders.emplace_back(folder, folder + "/" + hash + ".0");
  }
  ASSERT_EQ(0, ::mkfifo(folders[0].second.c_str(), 0600));
  std::filesystem::create_symlink(fifo, folders[1].second);
  struct Case {
    const char* name;
    std::string assignments;
    std::string read;  ///< the FIFO the old code read and waited on
    std::string cause;
  };
  const Case cases[] = {
      {"a FIFO as OPENSSL_CONF", "OPENSSL_CONF=" + fifo, fifo,
       "OPENSSL_CONF " + fifo + ": a FIFO, not a regular file"},
      {"a link to a FIFO as OPENSSL_CONF", "OPENSSL_CONF=" + link, fifo,
       "OPENSSL_CONF " + link + ": a FIFO, not a regular file"},
      {"a folder as OPENSSL_CONF", "OPENSSL_CONF=" + dir_.path(), "",
       "OPENSSL_CONF " + dir_.path() + ": a folder, not a regular file"},
      {"a FIFO as SSLKEYLOGFILE", "SSLKEYLOGFILE=" + fifo, "",
       "SSLKEYLOGFILE " + fifo + ": a FIFO, not a regular file"},
      {"a link to a FIFO as SSLKEYLOGFILE", "SSLKEYLOGFILE=" + link, "",
       "SSLKEYLOGFILE " + link + ": a FIFO, not a regular file"},
      {"a device as SSLKEYLOGFILE", "SSLKEYLOGFILE=/dev/null", "",
       "SSLKEYLOGFILE /dev/null: a character device, not a regular file"},
      {"a FIFO in SSL_CERT_DIR", "-u SSL_CERT_FILE SSL_CERT_DIR=" + folders[0].first,
       folders[0].second, "SSL_CERT_DIR " + folders[0].second + ": a FIFO, not a regular file"},
      {"a link to a FIFO in SSL_CERT_DIR's second folder",
       "-u SSL_CERT_FILE SSL_CERT_DIR=/nonexistent:" + folders[1].first, fifo,
       "SSL_CERT_DIR " + folders[1].second + ": a FIFO, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A FIFO that is written, the key log's, gets a reader, so that an open of it does not wait
    // either, and shows what was written.
    std::optional<FifoWriter> writer;
    Fd reader;
    if (!c.read.empty()) {
      writer.emplace(c.read);
    } else {
      reader = Fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader.valid());
    }
    const size_t before = instance_.requests().size() + instance_.proxyTargets().size();
    EXPECT_EQ("0\nGET " + url_ + ": " + c.cause + "\n", probeWith(c.assignments));
    EXPECT_EQ(before, instance_.requests().size() + instance_.proxyTargets().size())
        << "a connection was made";
    if (reader.valid()) {
      std::array<char, 1> byte{};
      EXPECT_GE(0, ::read(reader.get(), byte.data(), byte.size())) << "the key log was written";
    }
  }
}

TEST_F(LibraryFilesTest, TakesWhatHoldsNothing) {
  const std::string keyLog = dir_ / "keys";
  const std::string roots = dir_ / "roots";
  std::filesystem::create_directories(roots + "/java");
  ASSERT_EQ(0, ::mkfifo((roots + "/java.fifo").c_str(), 0600));
  const std::string hash = subjectHashOf(instance_.caFile());
  ASSERT_FALSE(hash.empty());
  testsupport::writeFile(roots + "/" + hash + ".0", testsupport::readFile(instance_.caFile()));
  const std::string config = dir_ / "openssl.cnf";
  testsupport::writeFile(config, "# nothing set\n");
  struct Case {
    const char* name;
    std::string assignments;
  };
  const Case cases[] = {
      {"a key log not there yet", "SSLKEYLOGFILE=" + keyLog},
      {"a key log that is there", "SSLKEYLOGFILE=" + keyLog},
      {"a key log in a folder not there", "SSLKEYLOGFILE=" + dir_.path() + "/none/keys"},
      {"a configuration file", "OPENSSL_CONF=" + config},
      {"a configuration file not there", "OPENSSL_CONF=" + dir_.path() + "/none.cnf"},
      {"a folder and a FIFO that OpenSSL does not open in SSL_CERT_DIR",
       "-u SSL_CERT_FILE SSL_CERT_DIR=" + roots},
  };
  std::size_t keyLines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("200\n\n", probeWith(c.assignments));
    if (c.assignments.starts_with("SSLKEYLOGFILE=" + keyLog)) {
      const std::string keys = testsupport::readFile(keyLog);
      const auto lines = static_cast<std::size_t>(std::count(keys.begin(), keys.end(), '\n'));
      EXPECT_LT(keyLines, lines) << "no key was logged";
      keyLines = lines;
    }
  }
}

TEST_F(LibraryFilesTest, FollowsAUsersKeyLogLinkOnlyToWhatTheUserOwns) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root follows another user's link, and only root can make one";
  }
  const std::string rootsFile = dir_ / "root-only";
  testsupport::writeFile(rootsFile, "");
  ASSERT_EQ(0, ::chmod(rootsFile.c_str(), 0600));
  const std::string usersFile = dir_ / "users";
  testsupport::writeFile(usersFile, "");
  ASSERT_EQ(0, ::chown(usersFile.c_str(), kNobody, kNobody));
  const std::string usersFolder = dir_ / "users-folder";
  std::filesystem::create_directory(usersFolder);
  ASSERT_EQ(0, ::chown(usersFolder.c_str(), kNobody, kNobody));
  const auto usersLink = [&](const std::string& name, const std::string& target) {
    std::string link = dir_ / name;
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(0, ::lchown(link.c_str(), kNobody, kNobody));
    return link;
  };
  const std::string nobody = platform::store::describeUser(kNobody);
  const std::string root = platform::store::describeUser(0);
  struct Case {
    const char* name;
    std::string link;
    std::string cause;  ///< "" where the probe goes on
  };
  const Case cases[] = {
      {"to a file of root", usersLink("to-root", rootsFile),
       "SSLKEYLOGFILE open " + dir_.path() + "/to-root: symbolic link owned by " + nobody +
           " names a file owned by " + root},
      {"to a link of root's to root's file", usersLink("to-root-link", dir_ / "roots-link"),
       "SSLKEYLOGFILE open " + dir_.path() + "/to-root-link: symbolic link owned by " + nobody +
           " names a file owned by " + root},
      {"to nothing yet in root's folder", usersLink("to-new", dir_ / "new"),
       "SSLKEYLOGFILE open " + dir_.path() + "/to-new: symbolic link owned by " + nobody +
           " names a file in a folder owned by " + root},
      {"to the user's file", usersLink("to-users", usersFile), ""},
      {"to nothing yet in the user's folder", usersLink("to-users-new", usersFolder + "/keys"), ""},
  };
  std::filesystem::create_symlink(rootsFile, dir_ / "roots-link");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected =
        c.cause.empty() ? "200\n\n" : "0\nGET " + url_ + ": " + c.cause + "\n";
    EXPECT_EQ(expected, probeWith("SSLKEYLOGFILE=" + c.link));
    EXPECT_EQ("", testsupport::readFile(rootsFile)) << "root's file was written";
    EXPECT_FALSE(std::filesystem::exists(dir_ / "new"));
  }
}

TEST_F(LibraryFilesTest, KeepsAUsersKeyLogOutOfAnotherUsersFile) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can make files of two other users";
  }
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  const std::string othersFile = dir_ / "others";
  testsupport::writeFile(othersFile, "");
  ASSERT_EQ(0, ::chmod(othersFile.c_str(), 0666));
  ASSERT_EQ(0, ::chown(othersFile.c_str(), kOther, kOther));
  const std::string othersLink = dir_ / "others-link";
  std::filesystem::create_symlink(dir_ / "keys", othersLink);
  ASSERT_EQ(0, ::lchown(othersLink.c_str(), kOther, kOther));
  const std::string other = platform::store::describeUser(kOther);
  struct Case {
    const char* name;
    std::string keyLog;
    std::string cause;
  };
  const Case cases[] = {
      {"another user's file", othersFile,
       "SSLKEYLOGFILE open " + othersFile + ": file owned by another user, " + other},
      {"another user's link", othersLink,
       "SSLKEYLOGFILE open " + othersLink + ": symbolic link owned by another user, " + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("0\nGET " + url_ + ": " + c.cause + "\n", probeAsNobodyWith(c.keyLog));
    EXPECT_EQ("", testsupport::readFile(othersFile)) << "the other user's file was written";
    EXPECT_FALSE(std::filesystem::exists(dir_ / "keys"));
  }
}

TEST_F(LibraryFilesTest, RefusesAKeyLogLinkIntoAnotherUsersFolder) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can make a folder of another user with a user's file in it";
  }
  // Whoever owns the folder may swap the key log in it for a file of theirs, though the file
  // and the link to it are the user's own.
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  const std::string othersFolder = dir_ / "others";
  std::filesystem::create_directories(othersFolder + "/users");
  const std::string usersFile = othersFolder + "/keys";
  testsupport::writeFile(usersFile, "");
  ASSERT_EQ(0, ::chmod(usersFile.c_str(), 0600));
  ASSERT_EQ(0, ::chown(usersFile.c_str(), kNobody, kNobody));
  ASSERT_EQ(0, ::chown((othersFolder + "/users").c_str(), kNobody, kNobody));
  ASSERT_EQ(0, ::chown(othersFolder.c_str(), kOther, kOther));
  const auto usersLink = [&](const std::string& name, const std::string& target) {
    std::string link = dir_ / name;
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(0, ::lchown(link.c_str(), kNobody, kNobody));
    return link;
  };
  const std::string toFile = usersLink("to-file", usersFile);
  const std::string toNew = usersLink("to-new", othersFolder + "/users/keys");
  // A link of the user's in the other user's folder, on the way to the user's own folder: the
  // other user may swap it.
  const std::string usersFolder = dir_ / "mine";
  std::filesystem::create_directories(usersFolder);
  ASSERT_EQ(0, ::chown(usersFolder.c_str(), kNobody, kNobody));
  const std::string hop = othersFolder + "/hop";
  std::filesystem::create_symlink(usersFolder + "/keys", hop);
  ASSERT_EQ(0, ::lchown(hop.c_str(), kNobody, kNobody));
  const std::string viaHop = usersLink("via-hop", hop);
  const std::string other = platform::store::describeUser(kOther);
  const std::string byUser =
      "SSLKEYLOGFILE open " + othersFolder + ": folder owned by another user, " + other;
  const std::string byRoot = "SSLKEYLOGFILE open " + othersFolder + ": folder owned by " + other +
                             " below a symbolic link owned by " +
                             platform::store::describeUser(kNobody);
  struct Case {
    const char* name;
    std::string keyLog;
    bool asRoot;
    std::string cause;
  };
  const Case cases[] = {
      {"the user's file", toFile, false, byUser},
      {"nothing yet in the user's folder below it", toNew, false, byUser},
      {"root with the user's link to the user's file", toFile, true, byRoot},
      {"root with the user's link to nothing yet", toNew, true, byRoot},
      {"the user's link through a link in that folder", viaHop, false, byUser},
      {"root with the user's link through a link in that folder", viaHop, true, byRoot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("0\nGET " + url_ + ": " + c.cause + "\n",
              c.asRoot ? probeWith("SSLKEYLOGFILE=" + c.keyLog) : probeAsNobodyWith(c.keyLog));
    EXPECT_EQ("", testsupport::readFile(usersFile)) << "the key log was written";
    EXPECT_FALSE(std::filesystem::exists(othersFolder + "/users/keys"));
    EXPECT_FALSE(std::filesystem::exists(usersFolder + "/keys"));
  }
}

}  // namespace
}  // namespace configloader::probe

// A probe's requests each keep their own bounds, none of the probe as a
// whole, and a probe that runs out of file descriptors says so.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "configloader/HttpGetStatusCode.h"
#include "platform/fd.h"
#include "support/process_state.h"
#include "support/result_text.h"
#include "support/roots.h"
#include "support/temp_dir.h"
#include "support/test_instance.h"

namespace configloader {

using platform::Fd;
namespace {

using namespace std::chrono_literals;
using testsupport::answering;
using testsupport::redirecting;
using testsupport::Route;

constexpr const char* kHost = "slow.tessaral.org";

Route delayed(Route route, std::chrono::milliseconds delay) {
  route.delay = delay;
  return route;
}

std::string url(const std::string& path) {
  return "https://" + std::string(kHost) + path;
}

class ProbeBoundsTest : public testing::Test {
 protected:
  void SetUp() override { instance_.useFromThisProcess(); }

  testsupport::TestInstance instance_;
};

// A probe has no bound of its own: a chain whose answers each come within the
// response bound passes however long it takes together. Scaled down from three
// redirects answered in 45 s each against the default bounds, the chain takes
// more than twice the response bound, the most the probe as a whole once had.
TEST_F(ProbeBoundsTest, PassesSlowAnswersThatEachKeepTheirBound) {
  const ProbeLimits limits{30s, 30s, 3s};
  const auto hop = 2s;
  for (int i = 1; i <= 3; ++i) {
    instance_.setRoute(kHost, "/slow" + std::to_string(i),
                       delayed(redirecting(302, "/slow" + std::to_string(i + 1)), hop));
  }
  instance_.setRoute(kHost, "/slow4", delayed(answering(200), hop));
  const auto start = std::chrono::steady_clock::now();
  const Result<int> result = HttpGetStatusCode(url("/slow1"), limits);
  EXPECT_EQ("", testsupport::errorText(result));
  EXPECT_EQ(200, testsupport::valueOrEmpty(result));
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * limits.response);
}

// The response bound runs from the request being sent: a slow handshake before
// it takes nothing of the bound, though the two together exceed it.
TEST_F(ProbeBoundsTest, CountsTheResponseBoundFromTheRequestSent) {
  const ProbeLimits limits{30s, 30s, 2s};
  instance_.delayHandshake(kHost, 1500ms);
  instance_.setRoute(kHost, "/late", delayed(answering(200), 1s));
  const Result<int> result = HttpGetStatusCode(url("/late"), limits);
  EXPECT_EQ("", testsupport::errorText(result));
  EXPECT_EQ(200, testsupport::valueOrEmpty(result));
}

/// The highest file descriptor this process has open.
int highestOpenFd() {
  int highest = 2;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      highest = std::max(highest, static_cast<int>(std::strtol(entry->d_name, nullptr, 10)));
    }
    ::closedir(dir);
  }
  return highest;
}

// Below the limit on open files, sockets, the file of roots and the roots of a
// hashed folder cannot be opened; each such failure names the limit.
TEST_F(ProbeBoundsTest, SaysWhenTooManyFilesAreOpen) {
  const std::string target = "https://localhost:" + std::to_string(instance_.httpsPort()) + "/x";
  instance_.setRoute("localhost", "/x", answering(200));
  struct Case {
    const char* name;
    const char* noProxy;  ///< "*" for a direct connection
    bool hashedFolder;    ///< the test CA in SSL_CERT_DIR rather than in SSL_CERT_FILE
  };
  const Case cases[] = {
      {"direct, roots from a file", "*", false},
      {"through the proxy, roots from a file", "", false},
      {"direct, roots from a hashed folder", "*", true},
  };
  const std::string hash = testsupport::subjectHash(instance_.caFile());
  ASSERT_FALSE(hash.empty());
  constexpr int kMostSpare = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy of the roots per limit, so that no probe finds them loaded already.
    testsupport::TempDir roots;
    std::vector<std::string> paths;
    for (int spare = 0; spare <= kMostSpare; ++spare) {
      const std::string path = roots / std::to_string(spare);
      std::string file = path;
      if (c.hashedFolder) {
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
        file = path + "/" + hash + ".0";
      }
      testsupport::writeFile(file, testsupport::readFile(instance_.caFile()));
      paths.push_back(path);
    }
    const std::string outcome = testsupport::runInChild([&] {
      ::setenv("no_proxy", c.noProxy, 1);
      ::unsetenv(c.hashedFolder ? "SSL_CERT_FILE" : "SSL_CERT_DIR");
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      const rlimit low{static_cast<rlim_t>(highestOpenFd() + 1 + kMostSpare), limit.rlim_max};
      ::setrlimit(RLIMIT_NOFILE, &low);
      std::string lines;
      for (int spare = 0; spare <= kMostSpare; ++spare) {
        ::setenv(c.hashedFolder ? "SSL_CERT_DIR" : "SSL_CERT_FILE", paths[spare].c_str(), 1);
        // Every descriptor below the limit taken, then `spare` of them given back.
        std::vector<Fd> taken;
        for (Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd.valid();
             fd = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC))) {
          taken.push_back(std::move(fd));
        }
        taken.resize(taken.size() - std::min<size_t>(taken.size(), spare));
        const Result<int> result = HttpGetStatusCode(target, ProbeLimits{5s, 5s, 5s});
        lines += std::to_string(testsupport::valueOrEmpty(result)) + " " +
                 testsupport::errorText(result) + "\n";
      }
      ::setrlimit(RLIMIT_NOFILE, &limit);
      return lines;
    });
    SCOPED_TRACE(outcome);
    size_t failures = 0;
    size_t successes = 0;
    for (size_t at = 0; at < outcome.size();) {
      const size_t end = outcome.find('\n', at);
      const std::string line = outcome.substr(at, end - at);
      at = end + 1;
      if (line.starts_with("200 ")) {
        ++successes;
        continue;
      }
      ++failures;
      EXPECT_TRUE(line.starts_with("0 GET " + target + ": ")) << line;
      // OpenSSL names the limit itself where it cannot read a root of the folder.
      EXPECT_TRUE(line.ends_with(": too many open files") ||
                  line.ends_with("system library::Too many open files"))
          << line;
    }
    EXPECT_GE(failures, 1u) << "no limit was low enough to fail";
    EXPECT_GE(successes, 1u) << "no limit was high enough to succeed";
  }
}

}  // namespace
}  // namespace configloader

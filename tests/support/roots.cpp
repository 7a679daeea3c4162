// Trusted roots as the tests lay them out: the name OpenSSL files a root under in a folder.
#include "support/roots.h"

#include <cstdio>

namespace testsupport {

std::string subjectHash(const std::string& caFile) {
  std::string hash;
  if (FILE* pipe = ::popen(("openssl x509 -hash -noout -in " + caFile).c_str(), "r")) {
    char buffer[64] = {};
    if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      hash = buffer;
    }
    ::pclose(pipe);
  }
  return hash.substr(0, hash.find('\n'));
}

}  // namespace testsupport

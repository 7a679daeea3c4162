// Trusted roots as the tests lay them out: the name OpenSSL files a root under in a folder.
#pragma once

#include <string>

namespace testsupport {

/// The subject hash OpenSSL files `caFile` under in a folder of roots
/// (`openssl x509 -hash`), or "" when it cannot be had.
std::string subjectHash(const std::string& caFile);

}  // namespace testsupport

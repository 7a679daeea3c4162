// Runs one status probe and prints its result, for tests that have to probe
// from another process (for instance inside a private mount namespace).
//
//   probe_tool URL            prints the status code, then the error, one line each

#include <cstdio>

#include "configloader/HttpGetStatusCode.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: probe_tool URL\n");
    return 2;
  }
  const auto result = configloader::HttpGetStatusCode(argv[1]);
  std::printf("%d\n%s\n", result.value, result.error.c_str());
  return 0;
}

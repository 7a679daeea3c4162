// A tool for the tests: status probes run one after another in a process of their own.
// It prints their results, for tests that have to probe from another process
// (for instance inside a private mount namespace).
//
//   probe_tool [--connect-ms N] URL...   prints, per URL, the status code, then the error,
//                                        one line each

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "configloader/HttpGetStatusCode.h"

int main(int argc, char** argv) {
  configloader::ProbeLimits limits;
  int first = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--connect-ms") {
    limits.connect = std::chrono::milliseconds(std::strtol(argv[2], nullptr, 10));
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: probe_tool [--connect-ms N] URL...\n");
    return 2;
  }
  for (int i = first; i < argc; ++i) {
    const auto result = configloader::HttpGetStatusCode(argv[i], limits);
    // A failed probe has no status: it prints as 0, beside its error.
    std::printf("%d\n%s\n", result ? *result : 0, result ? "" : result.error().message().c_str());
    std::fflush(stdout);
  }
  return 0;
}

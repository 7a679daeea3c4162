// The entry: dispatches the command-line switches to the dialogue or to nothing.
#include <algorithm>
#include <string_view>

#include "cli/cli.h"
#include "platform/signals.h"

namespace {

bool hasArgument(int argc, char** argv, std::string_view wanted) {
  return std::any_of(argv, argv + argc,
                     [wanted](const char* argument) { return argument == wanted; });
}

}  // namespace

int main(int argc, char** argv) {
  // Before the first answer is read: the token in memory goes into no core file.
  platform::forbidCoreDumps();
  // The whole list is searched, program name included, and the order of the
  // tests decides between several switches.
  if (hasArgument(argc, argv, "--help")) {
    return 0;
  }
  if (hasArgument(argc, argv, "--run-manual-setup")) {
    return cli::RunManualSetup();
  }
  if (hasArgument(argc, argv, "--set-additional-setting") || hasArgument(argc, argv, "--upload")) {
    return 0;
  }
  return cli::RunManualSetup();
}

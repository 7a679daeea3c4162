#include "cli/cli.h"

namespace cli {
void RunManualSetup() {}
}  // namespace cli

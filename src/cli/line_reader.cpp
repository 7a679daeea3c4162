#include "cli/line_reader.h"

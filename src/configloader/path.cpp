#include "configloader/path.h"

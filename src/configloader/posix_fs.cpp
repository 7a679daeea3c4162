#include "configloader/posix_fs.h"

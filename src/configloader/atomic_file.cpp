#include "configloader/atomic_file.h"

#include "configloader/configloader.h"

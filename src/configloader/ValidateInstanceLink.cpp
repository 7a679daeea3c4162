#include "configloader/ValidateInstanceLink.h"

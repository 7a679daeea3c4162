#include "configloader/ValidateUploadDir.h"

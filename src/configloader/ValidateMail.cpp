#include "configloader/ValidateMail.h"

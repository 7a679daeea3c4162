#include "configloader/ValidateInstitutionId.h"

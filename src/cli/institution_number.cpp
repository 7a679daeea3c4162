#include "cli/institution_number.h"

#include "configloader/ListParsers.h"

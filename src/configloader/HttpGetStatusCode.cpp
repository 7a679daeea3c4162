#include "configloader/HttpGetStatusCode.h"

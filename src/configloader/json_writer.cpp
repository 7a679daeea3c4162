#include "configloader/json_writer.h"

#include "configloader/curl_handle.h"

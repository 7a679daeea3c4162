#include "configloader/mailbox_parser.h"

// The API library as the server sees it: the facade (SystemAPI) and the
// library's log lines (Logger). The server includes this header only.
#pragma once

#include "libapicore/core/logger.h"
#include "libapicore/core/system_api.h"

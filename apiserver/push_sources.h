// The two sources of change hints that run beside the server: the value
// monitor thread and the local push handler (main thread).
#pragma once

#include "apiserver/socket_server.h"

class SystemAPI;

// Body of the value monitor thread; does not return in normal operation.
void run_value_monitor(SystemAPI& api, ws::SocketServer& server);

// Starts the local push handler and runs it (up to 30 attempts).
void run_local_push_handler(SystemAPI& api, ws::SocketServer& server);

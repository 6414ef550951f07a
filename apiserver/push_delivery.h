// Delivery of pushed texts to the open connections of the server.
#pragma once

#include <memory>
#include <string>

#include "apiserver/socket_server.h"

class SystemAPI;

// Queues `text` as one text frame on every open connection.
void push_data_to_active_connections(ws::SocketServer& server, const std::string& text);

// Sends the notices derived from `reply` to every open connection except the
// requester.
void handle_websocket_push_notification(ws::SocketServer& server, SystemAPI& api,
                                        const std::shared_ptr<ws::Connection>& requester,
                                        const std::string& reply);

// Delivery of pushed texts to the open connections of the server.
//
// Push notices go only to connections on which a request has authenticated
// (Connection::receives_notices). Each notice is framed once and the frame is
// shared by every connection it is queued on; a connection whose unsent bytes
// would pass the limit drops the notice (Connection::send_notice).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apiserver/socket_server.h"

// Queues `text` as one text frame on every open connection that receives
// notices.
void push_data_to_active_connections(ws::SocketServer& server, const std::string& text);

// Queues the notices `texts` (empty ones skipped) on every open connection
// that receives notices, except the requester. Nothing is looked at when
// there is no notice. (The texts are SystemAPI::push_notices of the
// requester's reply.)
void deliver_reply_notices(ws::SocketServer& server, const std::shared_ptr<ws::Connection>& requester,
                           const std::vector<std::string>& texts);


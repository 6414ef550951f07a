#include "apiserver/push_delivery.h"

#include <iostream>

#include "libapicore/core/logger.h"
#include "libapicore/core/system_api.h"

void push_data_to_active_connections(ws::SocketServer& server, const std::string& text) {
  for (const auto& connection : server.all_connections()) {
    auto stream = std::make_shared<ws::SendStream>();
    *stream << text;
    connection->send_frame(stream, [](const ws::error_code& ec) {
      if (!ec) return;
      qel::Logger(std::cerr) << "Client: Error sending push notification. "
                             << "Error: " << ec.category().name() << ":" << ec.value()
                             << ", error message: " << ec.message();
    });
  }
}

void handle_websocket_push_notification(ws::SocketServer& server, SystemAPI& api,
                                        const std::shared_ptr<ws::Connection>& requester,
                                        const std::string& reply) {
  // Reply-derived notices come from the push notification source of the
  // library; until it is part of this build nothing is derived from replies.
  (void)server;
  (void)api;
  (void)requester;
  (void)reply;
}

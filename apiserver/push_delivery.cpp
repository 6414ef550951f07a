#include "apiserver/push_delivery.h"

#include <cstdint>
#include <iostream>
#include <vector>

#include "libapicore/core/logger.h"
#include "libapicore/core/system_api.h"

void push_data_to_active_connections(ws::SocketServer& server, const std::string& text) {
  const auto connections = server.all_connections();
  for (const auto& connection : connections) {
    auto stream = std::make_shared<ws::SendStream>();
    *stream << text;
    connection->send_frame(stream, [](const ws::error_code& ec) {
      if (!ec) return;
      qel::Logger(std::cerr) << "Client: Error sending push notification. "
                             << "Error: " << ec.category().name() << ":" << ec.value()
                             << ", error message: " << ec.message();
    }, 129);
  }
}

void handle_websocket_push_notification(ws::SocketServer& server, SystemAPI& api,
                                        const std::shared_ptr<ws::Connection>& requester,
                                        const std::string& reply) {
  (void)api;
  const auto connections = server.all_connections();
  for (const auto& connection : connections) {
    if (connection == requester) continue;
    // Derived anew for each receiver; never derived when nobody else listens.
    const std::vector<std::string> texts = SystemAPI::formRequestForPushNotification(reply);
    const auto id = reinterpret_cast<std::uintptr_t>(connection.get());
    for (const std::string& text : texts) {
      if (text.empty()) continue;
      auto stream = std::make_shared<ws::SendStream>();
      *stream << text;
      connection->send_frame(stream, [id](const ws::error_code& ec) {
        if (!ec) return;
        qel::Logger(std::cerr) << "Server: Error sending push notification to connection " << id
                               << "Error: " << ec.category().name() << ":" << ec.value()
                               << ", error message: " << ec.message();
      }, 129);
    }
  }
}

/*
 * Sends pushed texts as WebSocket text frames to the server's open connections. Both functions
 * take a snapshot of the connection list and skip any connection whose receives_notices flag is
 * off. Each frame goes through Connection::send_notice, which may drop it under its queue limit.
 * Send errors are only logged, from the completion callback.
 */
#include "apiserver/push_delivery.h"

#include <cstdint>
#include <iostream>
#include <vector>

#include "libapicore/api.h"

void push_data_to_active_connections(ws::SocketServer& server, const std::string& text) {
  // Framed on first use, so a push with no receiving connection builds no frame. Every receiver
  // then shares this one buffer.
  std::shared_ptr<const std::string> frame;
  for (const auto& connection : server.connection_list()) {
    if (!connection->receives_notices.load()) continue;
    if (!frame) frame = ws::make_text_frame(text);
    connection->send_notice(frame, [](const ws::error_code& ec) {
      if (!ec) return;
      qel::Logger(std::cerr) << "Client: Error sending push notification. "
                             << "Error: " << ec.category().name() << ":" << ec.value()
                             << ", error message: " << ec.message();
    });
  }
}

void deliver_reply_notices(ws::SocketServer& server, const std::shared_ptr<ws::Connection>& requester,
                           const std::vector<std::string>& texts) {
  std::vector<std::shared_ptr<const std::string>> frames;
  for (const std::string& text : texts) {
    if (!text.empty()) frames.push_back(ws::make_text_frame(text));
  }
  if (frames.empty()) return;
  for (const auto& connection : server.connection_list()) {
    if (connection == requester || !connection->receives_notices.load()) continue;
    // The address as a number, so the error callback can name the connection without holding a
    // reference to it.
    const auto id = reinterpret_cast<std::uintptr_t>(connection.get());
    for (const auto& frame : frames) {
      connection->send_notice(frame, [id](const ws::error_code& ec) {
        if (!ec) return;
        qel::Logger(std::cerr) << "Server: Error sending push notification to connection " << id
                               << "Error: " << ec.category().name() << ":" << ec.value()
                               << ", error message: " << ec.message();
      });
    }
  }
}

// apiserver: the JSON command API of the appliance over WebSocket.
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "apiserver/push_delivery.h"
#include "apiserver/push_sources.h"
#include "apiserver/request_log.h"
#include "apiserver/socket_server.h"
#include "common/sandbox.h"
#include "libapicore/core/logger.h"
#include "libapicore/core/system_api.h"

namespace {

const std::string kRequestTimeLog = rt::host_path("/var/log/webserver-request-time");

void log_open(const std::shared_ptr<ws::Connection>& connection) {
  qel::Logger(std::cout) << "Server: Opened connection " << static_cast<const void*>(connection.get());
  qel::Logger(std::cout) << "    ip:                      " << apisrv::client_address(connection->header);
  qel::Logger(std::cout) << "    port:                    " << connection->remote_port;
  qel::Logger(std::cout) << "    connection path:         " << connection->path;
  qel::Logger(std::cout) << "    connection query string: " << connection->query_string;
  qel::Logger(std::cout) << "    connection header:";
  for (const auto& field : connection->header) {
    qel::Logger(std::cout) << "        " << field.first << ": " << field.second;
  }
}

void log_close(const std::shared_ptr<ws::Connection>& connection, int status, const std::string& reason) {
  qel::Logger(std::cout) << "Server: Closed connection " << static_cast<const void*>(connection.get());
  qel::Logger(std::cout) << "    ip:     " << apisrv::client_address(connection->header);
  qel::Logger(std::cout) << "    port:   " << connection->remote_port;
  qel::Logger(std::cout) << "    status: " << status;
  qel::Logger(std::cout) << "    reason: " << reason;
}

void log_error(const std::shared_ptr<ws::Connection>& connection, const ws::error_code& ec) {
  qel::Logger(std::cout) << "Server: Error in connection " << static_cast<const void*>(connection.get());
  qel::Logger(std::cout) << "    ip:      " << apisrv::client_address(connection->header);
  qel::Logger(std::cout) << "    port:    " << connection->remote_port;
  qel::Logger(std::cout) << "    error:   " << ec.category().name() << ":" << ec.value();
  qel::Logger(std::cout) << "    message: " << ec.message();
}

}  // namespace

int main() {
  qel::Logger(std::cout) << "Starting apiserver";

  ws::SocketServer server;
  server.config.port = 8888;
  server.config.address = "127.0.0.1";
  server.config.thread_pool_size = 1;
  server.config.timeout_request = 5;
  server.config.timeout_idle = 0;
  server.config.max_message_size = ws::kMaxMessageSize;
  server.config.reuse_address = true;

  std::unique_ptr<SystemAPI> api;
  try {
    api = std::make_unique<SystemAPI>(false);
  } catch (const std::exception& e) {
    qel::Logger(std::cerr) << e.what();
    return 1;
  }

  std::mutex request_mutex;
  bool rebooting = false;

  auto& endpoint = server.endpoint[ws::SocketServer::RegexOrderable("^/api/?$")];
  endpoint.on_open = log_open;
  endpoint.on_close = log_close;
  endpoint.on_error = log_error;
  endpoint.on_message = [&](std::shared_ptr<ws::Connection> connection, std::shared_ptr<ws::Message> message) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string& payload = message->string();
    std::FILE* log = std::fopen(kRequestTimeLog.c_str(), "a");

    std::string reply;
    {
      std::lock_guard<std::mutex> lock(request_mutex);
      if (rebooting) {
        if (log != nullptr) std::fclose(log);
        return;
      }
      reply = api->doRequest(payload, apisrv::client_address(connection->header), connection->remote_port);
      rebooting = apisrv::reboot_accepted(reply);
    }

    auto stream = std::make_shared<ws::SendStream>();
    *stream << reply;
    connection->send_frame(stream, [](const ws::error_code& ec) {
      if (!ec) return;
      qel::Logger(std::cerr) << "Server: Error sending message. "
                             << "Error: " << ec.category().name() << ":" << ec.value()
                             << ", error message: " << ec.message();
    }, 129);

    handle_websocket_push_notification(server, *api, connection, reply);

    const auto t1 = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
    if (log != nullptr) {
      const std::string line = apisrv::request_time_line(apisrv::logged_command(payload), connection.get(),
                                                         static_cast<long long>(elapsed));
      std::fwrite(line.data(), 1, line.size(), log);
      std::fclose(log);
    }
  };

  std::thread server_thread([&server] {
    try {
      server.start();
    } catch (const std::exception& e) {
      qel::Logger(std::cerr) << e.what();
      std::_Exit(1);
    }
  });

  std::thread monitor_thread([&] { run_value_monitor(*api, server); });

  wait_before_local_push();
  run_local_push_handler(*api, server);

  server_thread.join();
  monitor_thread.join();
  return 0;
}

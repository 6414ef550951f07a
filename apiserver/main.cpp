// apiserver: the JSON command API of the appliance over WebSocket.
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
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
#include "common/env_setting.h"
#include "common/sandbox.h"
#include "libapicore/core/command_table.h"
#include "libapicore/core/logger.h"
#include "libapicore/core/system_api.h"
#include "libapicore/device/authentication_handler.h"
#include "libapicore/device/authorization.h"

namespace {

const std::string kRequestTimeLog = common::host_path("/var/log/webserver-request-time");

// Threads that answer requests which may wait long (log reads).
constexpr std::size_t kSlowRequestThreads = 4;

// What the message handler keeps per connection.
struct ConnectionState {
  // A request of this connection is being answered off the I/O thread; the
  // messages that arrive meanwhile wait here, in order (strand only).
  bool busy = false;
  std::deque<std::shared_ptr<ws::Message>> waiting;
  // The session of the last request that authenticated on this connection
  // (guarded by the handler's sessions mutex).
  std::string session_token;
  // The connection may send large messages (an upload's).
  std::atomic<bool> large_messages{false};
};

void log_open(const std::shared_ptr<ws::Connection>& connection) {
  qel::Logger(std::cout) << "Server: Opened connection " << static_cast<const void*>(connection.get());
  qel::Logger(std::cout) << "    ip:                      " << apisrv::client_address(connection->header);
  qel::Logger(std::cout) << "    port:                    " << connection->remote_port;
  qel::Logger(std::cout) << "    connection path:         " << connection->path;
  qel::Logger(std::cout) << "    connection query string: " << connection->query_string;
  qel::Logger(std::cout) << "    connection header:";
  for (const auto& field : connection->header) {
    qel::Logger(std::cout) << "        " << field.first << ": " << apisrv::logged_header_value(field.first, field.second);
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
  // Before a connection has logged in as a profile that may upload files
  // its messages are small, and all connections together hold a bounded
  // amount of unfinished messages; a connection silent in the middle of a
  // message is closed. Tests may lower these; raising them is honoured in a
  // sandbox root only.
  const bool sandboxed = common::sandboxed();
  server.config.small_message_size = static_cast<std::uint64_t>(
      common::env_number("APISERVER_SMALL_MESSAGE_BYTES", static_cast<long long>(ws::kSmallMessageSize), 1024,
                     static_cast<long long>(sandboxed ? ws::kMaxMessageSize : ws::kSmallMessageSize)));
  server.config.assembly_budget = static_cast<std::uint64_t>(
      common::env_number("APISERVER_ASSEMBLY_BUDGET_BYTES", static_cast<long long>(ws::kAssemblyBudget), 64 * 1024,
                     sandboxed ? (1LL << 32) : static_cast<long long>(ws::kAssemblyBudget)));
  server.config.timeout_partial = static_cast<long>(common::env_number(
      "APISERVER_PARTIAL_MESSAGE_TIMEOUT_S", ws::kPartialMessageTimeout, 1,
      sandboxed ? 3600 : ws::kPartialMessageTimeout));

  std::unique_ptr<qel::SystemAPI> api;
  try {
    api = std::make_unique<qel::SystemAPI>(false);
  } catch (const std::exception& e) {
    qel::Logger(std::cerr) << e.what();
    return 1;
  }

  std::mutex request_mutex;
  bool rebooting = false;
  apisrv::RequestTimeLog request_time_log(kRequestTimeLog);
  // The open sessions, for the metrics exporter: none at start.
  apisrv::SessionCountPublisher session_count;
  session_count.publish(api->component<qel::AuthenticationHandler>().session_count());
  // Requests that may wait long (log reads wait on the log interlock) are
  // answered here, off the I/O thread and without the request lock.
  boost::asio::thread_pool slow_requests(kSlowRequestThreads);
  std::mutex sessions_mutex;  // every ConnectionState::session_token

  // Answers one message; false when it was ignored (rebooting).
  auto answer = [&](const std::shared_ptr<ws::Connection>& connection, const std::string& payload,
                    std::chrono::steady_clock::time_point t0, bool holds_request_lock) -> bool {
    qel::SystemAPI::RequestOutcome outcome;
    std::string reply;
    {
      std::unique_lock<std::mutex> lock(request_mutex);
      if (rebooting) return false;
      if (!holds_request_lock) lock.unlock();
      reply = api->doRequest(payload, apisrv::client_address(connection->header), connection->remote_port,
                             &outcome);
      if (!holds_request_lock) lock.lock();
      if (qel::SystemAPI::rebootAccepted(outcome)) rebooting = true;
    }
    session_count.publish(api->component<qel::AuthenticationHandler>().session_count());

    connection->send_text(reply, [](const ws::error_code& ec) {
      if (!ec) return;
      qel::Logger(std::cerr) << "Server: Error sending message. "
                             << "Error: " << ec.category().name() << ":" << ec.value()
                             << ", error message: " << ec.message();
    });

    // Who may see notices: a connection whose last authenticated session is
    // still open.
    std::vector<nlohmann::json> profile_ids;
    profile_ids.reserve(outcome.elements.size());
    for (const auto& element : outcome.elements) {
      profile_ids.push_back(element.profile_id);
      if (element.authenticated) {
        auto state = std::static_pointer_cast<ConnectionState>(connection->handler_state);
        {
          std::lock_guard<std::mutex> lock(sessions_mutex);
          state->session_token = element.session_token;
          connection->receives_notices = true;
        }
        // A profile that may upload files may send large messages from now on.
        if (!state->large_messages && element.profile_id.is_number_integer() &&
            qel::AuthorizationHandler::may_upload(api->getSharedMem(), element.profile_id.get<int>())) {
          state->large_messages = true;
          connection->allow_large_messages();
        }
      }
      if (element.logged_out) {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        for (const auto& other : server.connection_list()) {
          auto state = std::static_pointer_cast<ConnectionState>(other->handler_state);
          if (state && state->session_token == element.session_token) {
            state->session_token.clear();
            other->receives_notices = false;
          }
        }
      }
    }

    deliver_reply_notices(server, connection,
                          qel::SystemAPI::formRequestForPushNotification(std::move(outcome.replies), &profile_ids));

    const auto t1 = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
    request_time_log.append(apisrv::request_time_line(apisrv::logged_command(payload), connection.get(),
                                                      static_cast<long long>(elapsed)));
    return true;
  };

  // Runs on the connection's strand. A message that may wait long is handed
  // to the pool; until it is answered the connection's later messages wait
  // in order (and reading pauses), other connections go on.
  std::function<void(const std::shared_ptr<ws::Connection>&, std::shared_ptr<ws::Message>)> handle_message;
  handle_message = [&](const std::shared_ptr<ws::Connection>& connection, std::shared_ptr<ws::Message> message) {
    const auto t0 = std::chrono::steady_clock::now();
    auto state = std::static_pointer_cast<ConnectionState>(connection->handler_state);
    if (state->busy) {
      state->waiting.push_back(std::move(message));
      return;
    }
    if (!qel::may_run_outside_request_lock(message->string())) {
      answer(connection, message->string(), t0, true);
      return;
    }
    state->busy = true;
    connection->pause_reading();
    boost::asio::post(slow_requests, [&, connection, message, t0] {
      answer(connection, message->string(), t0, false);
      connection->post([&, connection] {
        auto state = std::static_pointer_cast<ConnectionState>(connection->handler_state);
        state->busy = false;
        while (!state->busy && !state->waiting.empty()) {
          auto next = std::move(state->waiting.front());
          state->waiting.pop_front();
          handle_message(connection, std::move(next));
        }
        if (!state->busy) connection->resume_reading();
      });
    });
  };

  auto& endpoint = server.endpoint[ws::SocketServer::RegexOrderable("^/api/?$")];
  endpoint.on_open = [&sessions_mutex](std::shared_ptr<ws::Connection> connection) {
    {
      // The connection is in the set already: a logout answered on the
      // pool may be looking at its state at this moment.
      std::lock_guard<std::mutex> lock(sessions_mutex);
      connection->handler_state = std::make_shared<ConnectionState>();
    }
    log_open(connection);
  };
  endpoint.on_close = log_close;
  endpoint.on_error = log_error;
  endpoint.on_message = [&](std::shared_ptr<ws::Connection> connection, std::shared_ptr<ws::Message> message) {
    handle_message(connection, std::move(message));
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

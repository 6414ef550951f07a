// apiserver: the JSON command API of the appliance over WebSocket. Start-up
// only: the server's settings, the API object, the request dispatch
// (request_dispatch.h) and the push sources (push_sources.h).
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "apiserver/push_sources.h"
#include "apiserver/request_dispatch.h"
#include "apiserver/socket_server.h"
#include "common/env_setting.h"
#include "common/sandbox.h"
#include "libapicore/api.h"

namespace {

const std::string kRequestTimeLog = common::host_path("/var/log/webserver-request-time");

}  // namespace

int main() {
#ifdef __GLIBC__
  // The I/O thread, the change thread, the pool and the push threads share
  // one heap: an arena of its own per thread would keep each thread's freed
  // pages resident for the life of the server.
  mallopt(M_ARENA_MAX, 1);
#endif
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

  apisrv::RequestDispatch dispatch(*api, server, kRequestTimeLog);
  dispatch.attach(server.endpoint[ws::SocketServer::RegexOrderable("^/api/?$")]);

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

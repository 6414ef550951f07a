// Request dispatch of the API endpoint: what the server does with the
// messages of its connections.
//
// Each message is answered by the API facade (SystemAPI::serve, which holds
// the request locks). A message that may wait long (log reads wait on the
// log interlock, SystemAPI::may_wait_long) is answered on a small pool of
// threads, off the I/O thread; until it is answered, the connection's later
// messages wait in order (and reading pauses) while other connections go on.
// A message that may change something (SystemAPI::may_change) is answered
// likewise on a thread of its own, changes one after another: the I/O thread
// goes on answering reads while a change waits for its record command.
//
// After each answer the dispatch keeps the per-connection state: the session
// the connection last authenticated under (it then receives push notices),
// whether it may send large messages (a login as a profile that may
// upload), and, when a request logged out, it stops the notices of every
// connection of that session. It then delivers the reply's notices to the
// other connections and writes the request-time log line.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "apiserver/request_log.h"
#include "apiserver/socket_server.h"
#include "libapicore/api.h"

namespace apisrv {

class RequestDispatch {
 public:
  // Threads that answer requests which may wait long (log reads).
  static constexpr std::size_t kSlowRequestThreads = 4;

  // Publishes the session count (none yet) at once.
  RequestDispatch(qel::SystemAPI& api, ws::SocketServer& server, const std::string& request_time_log_path);
  RequestDispatch(const RequestDispatch&) = delete;
  RequestDispatch& operator=(const RequestDispatch&) = delete;

  // Installs the connection hooks (open, message, close, error) on the
  // endpoint.
  void attach(ws::Endpoint& endpoint);

 private:
  struct ConnectionState;
  using Clock = std::chrono::steady_clock;

  void on_open(const std::shared_ptr<ws::Connection>& connection);
  // Runs on the connection's strand.
  void on_message(const std::shared_ptr<ws::Connection>& connection, std::shared_ptr<ws::Message> message);
  // Back on the strand once a slow message is answered: the waiting
  // messages, in order.
  void resume(const std::shared_ptr<ws::Connection>& connection);
  // Answers one message; false when it was ignored (rebooting).
  // `kind` is the message's kind as on_message took it.
  bool answer(const std::shared_ptr<ws::Connection>& connection, const std::string& payload,
              qel::SystemAPI::MessageKind kind, Clock::time_point t0);

  qel::SystemAPI& api_;
  ws::SocketServer& server_;
  RequestTimeLog request_time_log_;
  // The open sessions, for the metrics exporter.
  SessionCountPublisher session_count_;
  std::mutex sessions_mutex_;  // every ConnectionState::session_token
  boost::asio::thread_pool slow_requests_{kSlowRequestThreads};
  boost::asio::thread_pool changes_{1};
};

}  // namespace apisrv

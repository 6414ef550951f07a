/*
 * Routes each message of the API endpoint. Reads are answered inline on the connection's strand.
 * Long-waiting requests go to the slow pool and all other kinds to the one-thread changes_ pool.
 * Meanwhile the connection's reading is paused and its later messages queue in ConnectionState
 * until resume replays them. answer serves the request, sends the reply, and updates session
 * tokens, notice rights and large-message rights under sessions_mutex_. It then forwards the
 * reply's notices and logs the elapsed time.
 */
#include "apiserver/request_dispatch.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <deque>
#include <iostream>
#include <utility>
#include <vector>

#include "apiserver/push_delivery.h"
#include "libapicore/api.h"

namespace apisrv {

// What the dispatch keeps per connection.
struct RequestDispatch::ConnectionState {
  // A request of this connection is being answered off the I/O thread; the
  // messages that arrive meanwhile wait here, in order (strand only).
  bool busy = false;
  // Replayed by resume in arrival order; touched only on the strand, so it needs no lock.
  std::deque<std::shared_ptr<ws::Message>> waiting;
  // The session of the last request that authenticated on this connection
  // (guarded by the dispatch's sessions mutex).
  std::string session_token;
  // The connection may send large messages (an upload's).
  std::atomic<bool> large_messages{false};
};

namespace {

void log_open(const std::shared_ptr<ws::Connection>& connection) {
  qel::Logger(std::cout) << "Server: Opened connection " << static_cast<const void*>(connection.get());
  qel::Logger(std::cout) << "    ip:                      " << client_address(connection->header);
  qel::Logger(std::cout) << "    port:                    " << connection->remote_port;
  qel::Logger(std::cout) << "    connection path:         " << connection->path;
  qel::Logger(std::cout) << "    connection query string: " << connection->query_string;
  qel::Logger(std::cout) << "    connection header:";
  for (const auto& field : connection->header) {
    qel::Logger(std::cout) << "        " << field.first << ": " << logged_header_value(field.first, field.second);
  }
}

void log_close(const std::shared_ptr<ws::Connection>& connection, int status, const std::string& reason) {
  qel::Logger(std::cout) << "Server: Closed connection " << static_cast<const void*>(connection.get());
  qel::Logger(std::cout) << "    ip:     " << client_address(connection->header);
  qel::Logger(std::cout) << "    port:   " << connection->remote_port;
  qel::Logger(std::cout) << "    status: " << status;
  qel::Logger(std::cout) << "    reason: " << reason;
}

void log_error(const std::shared_ptr<ws::Connection>& connection, const ws::error_code& ec) {
  qel::Logger(std::cout) << "Server: Error in connection " << static_cast<const void*>(connection.get());
  qel::Logger(std::cout) << "    ip:      " << client_address(connection->header);
  qel::Logger(std::cout) << "    port:    " << connection->remote_port;
  qel::Logger(std::cout) << "    error:   " << ec.category().name() << ":" << ec.value();
  qel::Logger(std::cout) << "    message: " << ec.message();
}

}  // namespace

RequestDispatch::RequestDispatch(qel::SystemAPI& api, ws::SocketServer& server,
                                 const std::string& request_time_log_path)
    : api_(api), server_(server), request_time_log_(request_time_log_path) {
  session_count_.publish(api_.session_count());
}

void RequestDispatch::attach(ws::Endpoint& endpoint) {
  endpoint.on_open = [this](std::shared_ptr<ws::Connection> connection) { on_open(connection); };
  endpoint.on_close = log_close;
  endpoint.on_error = log_error;
  endpoint.on_message = [this](std::shared_ptr<ws::Connection> connection, std::shared_ptr<ws::Message> message) {
    on_message(connection, std::move(message));
  };
}

void RequestDispatch::on_open(const std::shared_ptr<ws::Connection>& connection) {
  {
    // The connection is in the set already: a logout answered on the pool
    // may be looking at its state at this moment.
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    connection->handler_state = std::make_shared<ConnectionState>();
  }
  log_open(connection);
}

void RequestDispatch::on_message(const std::shared_ptr<ws::Connection>& connection,
                                 std::shared_ptr<ws::Message> message) {
  // Taken on every call. A message replayed by resume gets a new start, so its logged time leaves
  // out the queue wait but includes any wait for a pool thread.
  const auto t0 = Clock::now();
  auto state = std::static_pointer_cast<ConnectionState>(connection->handler_state);
  // Once busy, every later message of this connection lands here until resume clears the flag, so
  // the per-connection order is kept.
  if (state->busy) {
    state->waiting.push_back(std::move(message));
    return;
  }
  using Kind = qel::SystemAPI::MessageKind;
  const Kind kind = qel::SystemAPI::message_kind(message->string());
  if (kind == Kind::kRead) {
    answer(connection, message->string(), kind, t0);
    return;
  }
  state->busy = true;
  // Stops further socket reads. Frames the reader has already buffered can still be decoded and
  // end up in waiting.
  connection->pause_reading();
  // MayWaitLong requests share the four slow threads. Every other non-read kind runs on the single
  // changes_ thread, so changes from all connections run one after another.
  boost::asio::post(kind == Kind::kMayWaitLong ? slow_requests_ : changes_, [this, connection, message, kind, t0] {
    answer(connection, message->string(), kind, t0);
    // busy and waiting belong to the strand, so the connection returns there. answer's result is
    // not checked, so an ignored message still resumes the connection.
    connection->post([this, connection] { resume(connection); });
  });
}

void RequestDispatch::resume(const std::shared_ptr<ws::Connection>& connection) {
  auto state = std::static_pointer_cast<ConnectionState>(connection->handler_state);
  state->busy = false;
  // Stops when a replayed message goes off the strand again and sets busy anew. Replayed reads are
  // answered inline and the loop goes on.
  while (!state->busy && !state->waiting.empty()) {
    auto next = std::move(state->waiting.front());
    state->waiting.pop_front();
    on_message(connection, std::move(next));
  }
  // Otherwise a message is in flight and its own resume will restart reading.
  if (!state->busy) connection->resume_reading();
}

bool RequestDispatch::answer(const std::shared_ptr<ws::Connection>& connection, const std::string& payload,
                             qel::SystemAPI::MessageKind kind, Clock::time_point t0) {
  qel::SystemAPI::RequestOutcome outcome;
  std::string reply;
  // On false there is no reply, no bookkeeping, no notice and no request-time line.
  if (!api_.serve(payload, kind, client_address(connection->header), connection->remote_port, reply, outcome)) {
    return false;
  }
  session_count_.publish(api_.session_count());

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
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        // Under sessions_mutex_ because a logout answered on another thread may be scanning every
        // connection's token.
        state->session_token = element.session_token;
        connection->receives_notices = true;
      }
      // A profile that may upload files may send large messages from now on.
      if (!state->large_messages && element.profile_id.is_number_integer() &&
          api_.may_upload(element.profile_id.get<int>())) {
        state->large_messages = true;
        // Checked once per connection: once the flag is set, later logins skip may_upload. Nothing
        // here ever clears it.
        connection->allow_large_messages();
      }
    }
    if (element.logged_out) {
      std::lock_guard<std::mutex> lock(sessions_mutex_);
      // Every connection holding the same token loses its notices, including this one. A
      // connection whose state on_open has not yet installed has a null state and is skipped.
      for (const auto& other : server_.connection_list()) {
        auto state = std::static_pointer_cast<ConnectionState>(other->handler_state);
        if (state && state->session_token == element.session_token) {
          state->session_token.clear();
          other->receives_notices = false;
        }
      }
    }
  }

  deliver_reply_notices(server_, connection, api_.push_notices(std::move(outcome.replies), &profile_ids));

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  request_time_log_.append(
      request_time_line(logged_command(payload), connection.get(), static_cast<long long>(elapsed)));
  return true;
}

}  // namespace apisrv

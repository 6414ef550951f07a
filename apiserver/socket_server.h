// WebSocket server on Boost.Asio: accepts TCP connections, completes the
// opening handshake, reads client frames, assembles messages and calls the
// handlers of the endpoint whose path pattern matches; sends server frames
// from a per-connection queue.
#pragma once

#include <atomic>
#include <array>
#include <boost/asio.hpp>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "apiserver/websocket_codec.h"

namespace ws {

using error_code = boost::system::error_code;

struct Config {
  std::uint16_t port = 80;
  std::size_t thread_pool_size = 1;
  long timeout_request = 5;  // seconds for the opening handshake; 0 disables
  long timeout_idle = 0;     // seconds without traffic on an open connection; 0 disables
  // A connection's messages are limited to small_message_size until
  // Connection::allow_large_messages(), then to max_message_size.
  std::uint64_t max_message_size = kMaxMessageSize;
  std::uint64_t small_message_size = kMaxMessageSize;
  // Bytes of unfinished messages all connections together may hold; 0: no
  // limit. A connection whose bytes would take the total past it is closed
  // as for a message too big.
  std::uint64_t assembly_budget = 0;
  // Seconds a connection may stay silent in the middle of a message before
  // it is closed; 0 disables.
  long timeout_partial = 0;
  std::string address;       // empty: all IPv4 addresses
  bool reuse_address = true;
};

// A received message: header byte (FIN, RSV, opcode) and the unmasked payload.
class Message {
 public:
  Message(unsigned char fin_rsv_opcode, std::string payload)
      : fin_rsv_opcode(fin_rsv_opcode), payload_(std::move(payload)) {}
  unsigned char fin_rsv_opcode;
  std::size_t size() const { return payload_.size(); }
  const std::string& string() const { return payload_; }

 private:
  std::string payload_;
};

// A whole unmasked server frame holding `text`, header byte 129.
std::shared_ptr<const std::string> make_text_frame(std::string_view text);

// The payload of one frame to send.
class SendStream : public std::ostringstream {
 public:
  std::size_t size() { return static_cast<std::size_t>(tellp() < 0 ? 0 : static_cast<std::size_t>(tellp())); }
};

// Shared by the server and its connections: completion handlers return at
// once when the server is being stopped.
class ScopeRunner {
 public:
  bool running() const { return !stopped_.load(); }
  void stop() { stopped_.store(true); }

 private:
  std::atomic<bool> stopped_{false};
};

// The bytes of unfinished messages that all connections hold, against the
// server's assembly budget. Any thread.
class AssemblyBudget {
 public:
  void set_limit(std::uint64_t limit) { limit_ = limit; }
  // Moves a connection's charge from `from` to `to` bytes; false (and
  // nothing changed) when that would take the total past the limit.
  bool recharge(std::uint64_t from, std::uint64_t to);
  std::uint64_t used() const { return used_.load(); }
  std::uint64_t limit() const { return limit_.load(); }

 private:
  std::atomic<std::uint64_t> limit_{0};
  std::atomic<std::uint64_t> used_{0};
};

// Shared by the server's connections: set from the first reply a message
// handler writes at once until the I/O loop has run the handlers that were
// ready at that time (see Connection::enqueue).
struct SendRound {
  std::atomic<bool> open{false};
};

class Endpoint;
class SocketServerBase;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using SendCallback = std::function<void(const error_code&)>;

  std::string method, path, query_string, http_version;
  CaseInsensitiveMultimap header;
  std::string remote_address;         // peer address text
  unsigned short remote_port = 0;     // peer TCP port

  // Frames and queues one message; callable from any thread.
  void send_frame(const std::shared_ptr<SendStream>& stream, SendCallback callback = nullptr,
                  unsigned char fin_rsv_opcode = 129);
  // Frames and queues one text message (header byte 129); any thread.
  void send_text(std::string_view text, SendCallback callback = nullptr);
  // Queues a push notice: a whole frame (see make_text_frame) that may be
  // shared by many connections. When the notice would take this
  // connection's unsent bytes past kMaxQueuedNoticeBytes it is dropped (the
  // first drop of a connection is logged) and false is returned. Any thread.
  bool send_notice(const std::shared_ptr<const std::string>& frame, SendCallback callback = nullptr);

  // Stops/restarts reading client frames (frames already received are still
  // handed on). Any thread.
  void pause_reading();
  void resume_reading();
  // Runs `work` on this connection's strand (the I/O thread).
  void post(std::function<void()> work);

  // Unsent bytes in the send queue.
  std::size_t queued_bytes() const { return queued_bytes_.load(); }

  // From now on the connection may send messages up to the server's
  // max_message_size (before: small_message_size). Any thread.
  void allow_large_messages();

  // Set once a request on this connection has authenticated and cleared
  // when that session is logged out: only such connections receive push
  // notices. Read by the push senders from any thread.
  std::atomic<bool> receives_notices{false};
  // State kept for the connection by the endpoint's handlers.
  std::shared_ptr<void> handler_state;
  // Queues a close frame once per connection.
  void send_close_frame(int status, const std::string& reason, SendCallback callback = nullptr);

  ~Connection();

 private:
  friend class SocketServerBase;
  friend class SocketServer;
  // One queued frame: the bytes (shared between the connections a push
  // notice goes to) and the completion callback.
  struct Outgoing {
    std::shared_ptr<const std::string> frame;
    SendCallback callback;
  };
  void enqueue(std::shared_ptr<const std::string> frame, SendCallback callback);

  Connection(boost::asio::io_context& io, std::shared_ptr<ScopeRunner> runner, std::shared_ptr<SendRound> send_round,
             std::shared_ptr<AssemblyBudget> budget, const Config& config);
  // Charges the bytes the reader holds to the budget; false when the budget
  // has no room for them (strand only).
  bool charge_assembly();
  // Gives the connection's charge back and drops what it assembled.
  void release_assembly();
  // True (and the round opened) when no reply has been written at once
  // since the I/O loop last ran out of ready handlers.
  bool first_write_of_round();

  void set_timeout(long seconds);
  void cancel_timeout();
  void write_next();
  void shutdown_socket();

  std::shared_ptr<ScopeRunner> runner_;
  std::shared_ptr<SendRound> send_round_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::socket socket_;
  std::mutex socket_close_mutex_;
  boost::asio::steady_timer timer_;
  std::mutex timer_mutex_;
  long timeout_idle_;
  long timeout_partial_;
  std::uint64_t large_message_size_;
  std::string handshake_buffer_;
  FrameReader reader_;
  std::shared_ptr<AssemblyBudget> budget_;
  std::uint64_t charged_ = 0;                 // strand only
  std::function<void()> on_partial_timeout_;  // set by the server when the connection opens
  bool ended_ = false;                        // closed or failed (strand only)
  std::deque<Outgoing> send_queue_;
  std::atomic<std::size_t> queued_bytes_{0};  // header and payload bytes in send_queue_
  std::function<void()> resume_reading_;      // set while reading waits for the queue to drain
  std::atomic<bool> closed_{false};
  std::atomic<bool> notice_drop_logged_{false};
  bool read_paused_ = false;  // strand only
  bool open_ = false;             // handshake completed
  Endpoint* endpoint_ = nullptr;  // the endpoint that accepted the handshake
};

class Endpoint {
 public:
  std::function<void(std::shared_ptr<Connection>)> on_open;
  std::function<void(std::shared_ptr<Connection>, std::shared_ptr<Message>)> on_message;
  std::function<void(std::shared_ptr<Connection>, int, const std::string&)> on_close;
  std::function<void(std::shared_ptr<Connection>, const error_code&)> on_error;
  std::function<void(std::shared_ptr<Connection>)> on_ping;
  std::function<void(std::shared_ptr<Connection>)> on_pong;

  // The open connections of this endpoint.
  std::unordered_set<std::shared_ptr<Connection>> get_connections();

 private:
  friend class SocketServerBase;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
  std::mutex connections_mutex_;
};

class SocketServerBase {
 public:
  class RegexOrderable : public std::regex {
   public:
    explicit RegexOrderable(const std::string& source) : std::regex(source), source_(source) {}
    bool operator<(const RegexOrderable& other) const { return source_ < other.source_; }
    const std::string& source() const { return source_; }

   private:
    std::string source_;
  };

  Config config;
  std::map<RegexOrderable, Endpoint> endpoint;

  virtual ~SocketServerBase();

  // Binds, listens and runs the I/O loop in the calling thread (plus
  // thread_pool_size - 1 more) until stop(). Bind/listen failures throw
  // boost::system::system_error ("open", "set_option", "bind", "listen").
  void start();
  // Stops accepting, ends the I/O loop; open connections are closed.
  void stop();
  // The port actually bound (useful with port 0).
  std::uint16_t bound_port() const { return bound_port_.load(); }

  // Bytes of unfinished messages held by all connections (tests, figures).
  std::uint64_t assembly_bytes() const { return budget_ ? budget_->used() : 0; }

  // The union of all endpoints' connection sets.
  std::unordered_set<std::shared_ptr<Connection>> all_connections();
  // The same as a list (cheaper to build; a connection in two endpoints'
  // sets, which does not happen, would be listed twice).
  std::vector<std::shared_ptr<Connection>> connection_list();

 protected:
  SocketServerBase();
  virtual void accept_next() = 0;

  std::shared_ptr<Connection> make_connection();
  void on_accepted(const std::shared_ptr<Connection>& connection, const error_code& ec);

  std::shared_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<ScopeRunner> runner_;
  std::shared_ptr<SendRound> send_round_;
  std::shared_ptr<AssemblyBudget> budget_;
  std::unique_ptr<boost::asio::steady_timer> accept_retry_timer_;

 private:
  void read_handshake(const std::shared_ptr<Connection>& connection);
  void handle_handshake(const std::shared_ptr<Connection>& connection, std::size_t head_size);
  void read_frames(const std::shared_ptr<Connection>& connection);
  // Closes the connection as for a message too big (on error EMSGSIZE,
  // close 1009 "message too big", on close).
  void message_too_big(const std::shared_ptr<Connection>& connection, Endpoint& ep);
  // The connection was silent too long in the middle of a message.
  void partial_timeout(const std::shared_ptr<Connection>& connection);
  // Hands the connection's received frames on, then reads on.
  void work_frames(const std::shared_ptr<Connection>& connection, Endpoint& ep);
  // What process_frames left: every complete frame handed on, more frames
  // after a message (handed on in a later turn), or the connection ended.
  enum class Frames { kAll, kMore, kEnded };
  Frames process_frames(const std::shared_ptr<Connection>& connection, Endpoint& ep);
  void connection_close(const std::shared_ptr<Connection>& connection, Endpoint& ep, int status,
                        const std::string& reason);
  void connection_error(const std::shared_ptr<Connection>& connection, Endpoint& ep, const error_code& ec);

  std::atomic<std::uint16_t> bound_port_{0};
};

// The server over plain TCP sockets.
class SocketServer : public SocketServerBase {
 protected:
  void accept_next() override;
};

}  // namespace ws

/*
 * Serves WebSocket connections on one asio io_context. An accepted Connection reads its HTTP
 * upgrade on its own strand, is answered, and joins the first Endpoint whose path regex matches.
 * From then on read_frames, FrameReader and process_frames hand messages, pings, closes and errors
 * to the Endpoint's hooks. Outgoing frames pass through a per-connection queue whose byte count
 * paces reading and bounds notices. A shared AssemblyBudget caps all connections' unfinished
 * message bytes, and a per-connection timer covers the handshake, idle time and half-received
 * messages. Completion handlers check the runner, so stop() turns pending work into no-ops.
 */
#include "apiserver/socket_server.h"

#include <algorithm>
#include <cstdint>
#include <iostream>

#include "libapicore/api.h"

namespace ws {

namespace asio = boost::asio;
using asio::ip::tcp;

// ---------------------------------------------------------------- Connection

namespace {

// Waits until the socket is readable and reads what is there into a buffer
// of the I/O thread, then calls handler(ec, data, n) with it; the data is
// valid during the call only. Connections keep no read buffer of their own,
// so an idle connection costs no more than its objects.
template <typename Handler>
void read_available(const std::shared_ptr<Connection>& connection, tcp::socket& socket, Handler handler) {
  // The captured shared_ptr keeps the connection, and so the socket taken by reference, alive
  // until the wait completes.
  socket.async_wait(tcp::socket::wait_read, [connection, &socket, handler](const error_code& ec) mutable {
    if (ec) {
      handler(ec, nullptr, 0);
      return;
    }
    // One buffer per I/O thread, shared by every connection served there. A handler must take what
    // it keeps before returning, as the handshake does by appending to its buffer.
    thread_local std::array<char, 65536> chunk;
    error_code read_ec;
    const std::size_t n = socket.read_some(asio::buffer(chunk), read_ec);
    // The socket is non-blocking (set in on_accepted), so a wake-up with nothing to read reports
    // would_block and simply waits again.
    if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) {
      read_available(connection, socket, std::move(handler));
      return;
    }
    // End of stream arrives from read_some as an error code (eof), so the handler sees it in ec
    // rather than as n == 0 alone.
    handler(read_ec, chunk.data(), n);
  });
}

// What a queued frame counts against the limits: its bytes and the queue
// entry that holds it, so that many small notices are bounded as well.
std::size_t entry_cost(const std::string& frame) { return frame.size() + 64; }

}  // namespace

// Replaces a connection's charge of `from` bytes with `to` bytes atomically. Only growth can fail,
// and only when a nonzero limit would be passed. Example: used 900, limit 1000, from 100 to 250
// gives next 1050 and fails; from 250 to 0 gives 650 and succeeds.
bool AssemblyBudget::recharge(std::uint64_t from, std::uint64_t to) {
  const std::uint64_t limit = limit_.load();
  std::uint64_t used = used_.load();
  for (;;) {
    const std::uint64_t next = used - from + to;
    // A limit of 0 means no limit. A failed attempt leaves used_ unchanged.
    if (to > from && limit > 0 && next > limit) return false;
    // On a lost race compare_exchange_weak reloads used, and next is computed again.
    if (used_.compare_exchange_weak(used, next)) return true;
  }
}

// The reader starts at the small message size, capped by the maximum. allow_large_messages later
// raises it to large_message_size_.
Connection::Connection(asio::io_context& io, std::shared_ptr<ScopeRunner> runner,
                       std::shared_ptr<SendRound> send_round, std::shared_ptr<AssemblyBudget> budget,
                       const Config& config)
    : runner_(std::move(runner)),
      send_round_(std::move(send_round)),
      strand_(asio::make_strand(io)),
      socket_(strand_),
      timer_(strand_),
      timeout_idle_(config.timeout_idle),
      timeout_partial_(config.timeout_partial),
      large_message_size_(config.max_message_size),
      reader_(std::min(config.small_message_size, config.max_message_size)),
      budget_(std::move(budget)) {}

Connection::~Connection() {
  // Returns whatever unfinished bytes this connection still has charged to the shared budget.
  if (charged_ > 0) budget_->recharge(charged_, 0);
  shutdown_socket();
}

bool Connection::charge_assembly() {
  const std::uint64_t held = reader_.held();
  // Example: held 4096, charged 1024 asks the budget to grow by 3072. On refusal charged_ keeps
  // its old value.
  if (held == charged_) return true;
  if (!budget_->recharge(charged_, held)) return false;
  charged_ = held;
  return true;
}

void Connection::release_assembly() {
  reader_.discard();
  if (charged_ > 0) budget_->recharge(charged_, 0);
  charged_ = 0;
}

void Connection::allow_large_messages() {
  // On the strand the reader is changed directly. Otherwise the change is posted, since reader_ is
  // only touched on the strand.
  if (strand_.running_in_this_thread()) {
    // Before the handler that calls this reads the connection's next frame.
    reader_.set_max_message_size(large_message_size_);
    return;
  }
  auto self = shared_from_this();
  asio::post(strand_, [self] { self->reader_.set_max_message_size(self->large_message_size_); });
}

void Connection::shutdown_socket() {
  // Errors are ignored, so shutting down a socket that is already closed does nothing more.
  std::lock_guard<std::mutex> lock(socket_close_mutex_);
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void Connection::set_timeout(long seconds) {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  // Zero cancels any pending expiry: the wait completes with an error and its handler returns at
  // once.
  if (seconds == 0) {
    timer_.cancel();
    return;
  }
  // expires_after also cancels a wait already pending, so only the newest timeout can fire.
  timer_.expires_after(std::chrono::seconds(seconds));
  std::weak_ptr<Connection> weak = shared_from_this();
  // A weak pointer, so a pending timer does not keep a dropped connection alive.
  timer_.async_wait([weak](const error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || !self->runner_->running()) return;
    // Mid-message expiry closes with 1008 through the hook installed after the handshake.
    if (self->open_ && self->on_partial_timeout_ && self->reader_.mid_message()) {
      self->on_partial_timeout_();
    } else if (self->open_) {
      // A wait for the rest of a message that has ended meanwhile (its
      // expiry was already on its way) closes nothing.
      if (self->timeout_idle_ > 0) self->send_close_frame(1000, "idle timeout");
    } else {
      // Not yet open means the handshake timed out. Closing the socket makes the pending handshake
      // read fail, which drops the connection.
      self->shutdown_socket();
    }
  });
}

void Connection::cancel_timeout() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  timer_.cancel();
}

std::shared_ptr<const std::string> make_text_frame(std::string_view text) {
  // 129 is the WebSocket first byte: FIN (0x80) plus the text opcode (0x1).
  const std::string header = frame_header(129, text.size());
  auto frame = std::make_shared<std::string>();
  frame->reserve(header.size() + text.size());
  frame->append(header);
  frame->append(text.data(), text.size());
  return frame;
}

void Connection::send_frame(const std::shared_ptr<SendStream>& stream, SendCallback callback,
                            unsigned char fin_rsv_opcode) {
  const std::string payload = stream->str();
  const std::string header = frame_header(fin_rsv_opcode, payload.size());
  auto frame = std::make_shared<std::string>();
  frame->reserve(header.size() + payload.size());
  frame->append(header);
  frame->append(payload);
  enqueue(std::move(frame), std::move(callback));
}

void Connection::send_text(std::string_view text, SendCallback callback) {
  enqueue(make_text_frame(text), std::move(callback));
}

bool Connection::send_notice(const std::shared_ptr<const std::string>& frame, SendCallback callback) {
  // Only notices are refused. Replies from send_text and send_frame are always queued, however
  // much is unsent.
  if (queued_bytes_.load() + entry_cost(*frame) > kMaxQueuedNoticeBytes) {
    // Logged once for the life of the connection; later drops are silent.
    if (!notice_drop_logged_.exchange(true)) {
      qel::Logger(std::cerr) << "Server: Dropping push notifications to connection "
                             << reinterpret_cast<std::uintptr_t>(this) << ": more than " << kMaxQueuedNoticeBytes
                             << " bytes unsent";
    }
    return false;
  }
  enqueue(frame, std::move(callback));
  return true;
}

void Connection::enqueue(std::shared_ptr<const std::string> frame, SendCallback callback) {
  // Any outgoing frame restarts the idle timer, so a connection receiving only notices is not
  // closed as idle.
  if (timeout_idle_ > 0) set_timeout(timeout_idle_);
  // Counted before the frame is queued, so posted frames that are not yet in send_queue_ already
  // count against the limits.
  const bool nothing_queued = queued_bytes_.fetch_add(entry_cost(*frame)) == 0;
  if (nothing_queued && strand_.running_in_this_thread() && first_write_of_round()) {
    // A reply from the message handler, nothing else queued or on its way
    // to this connection, and the I/O thread not busy with others: the
    // write starts now (the socket takes it at once), not after the
    // handler's remaining work.
    send_queue_.push_back(Outgoing{std::move(frame), std::move(callback)});
    if (send_queue_.size() == 1) write_next();
    return;
  }
  auto self = shared_from_this();
  asio::post(strand_, [self, frame = std::move(frame), callback = std::move(callback)]() mutable {
    self->send_queue_.push_back(Outgoing{std::move(frame), std::move(callback)});
    if (self->send_queue_.size() == 1) self->write_next();
  });
}

bool Connection::first_write_of_round() {
  // send_round_ is shared by all connections. Only the first enqueue in a round writes directly;
  // later ones in the same round are posted and batched.
  if (send_round_->open.exchange(true)) return false;
  // Runs after the handlers that are ready now: until then, further replies
  // are queued and go out together, one wake-up of their readers.
  std::shared_ptr<SendRound> round = send_round_;
  // Posted to the io_context itself, not the strand, so the round ends after the handlers already
  // ready on any connection.
  asio::post(strand_.get_inner_executor(), [round] { round->open = false; });
  return true;
}

void Connection::pause_reading() {
  if (strand_.running_in_this_thread()) {
    read_paused_ = true;  // before the handler that called this reads on
    return;
  }
  auto self = shared_from_this();
  asio::post(strand_, [self] { self->read_paused_ = true; });
}

void Connection::resume_reading() {
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    self->read_paused_ = false;
    // A read deferred by read_frames runs only if the send queue is back under its limit.
    // Otherwise the write completion starts it.
    if (self->resume_reading_ && self->queued_bytes_.load() <= kMaxQueuedSendBytes) {
      auto resume = std::move(self->resume_reading_);
      self->resume_reading_ = nullptr;
      resume();
    }
  });
}

void Connection::post(std::function<void()> work) { asio::post(strand_, std::move(work)); }

void Connection::write_next() {
  // Every frame queued by now goes out in one write (up to a bound), so a
  // burst of notices costs each connection one system call and its reader
  // one wake-up, not one per notice. The frames stay queued until written.
  constexpr std::size_t kMaxGather = 64;
  // Example: 100 queued frames give one write of 64; the completion then writes the remaining 36.
  const std::size_t count = std::min(send_queue_.size(), kMaxGather);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) buffers.push_back(asio::buffer(*send_queue_[i].frame));
  auto self = shared_from_this();
  // No other write can be pending here: write_next runs only when the queue has just become
  // non-empty or from this completion.
  asio::async_write(socket_, buffers, [self, count](const error_code& ec, std::size_t) {
    if (!self->runner_->running()) return;
    if (self->send_queue_.empty()) return;
    if (ec) {
      // The first frame's callback hears of the failure; the remaining
      // entries are dropped without their callbacks.
      SendCallback callback = std::move(self->send_queue_.front().callback);
      // Frames queued after this write began are counted off and dropped as well.
      for (const Outgoing& entry : self->send_queue_) self->queued_bytes_ -= entry_cost(*entry.frame);
      self->send_queue_.clear();
      if (callback) callback(ec);
      if (self->resume_reading_) {
        // Reading resumes so that the broken connection is noticed.
        auto resume = std::move(self->resume_reading_);
        self->resume_reading_ = nullptr;
        resume();
      }
      return;
    }
    std::vector<SendCallback> callbacks;
    // Exactly the frames this write covered are popped; frames queued meanwhile remain for the
    // next write.
    for (std::size_t i = 0; i < count && !self->send_queue_.empty(); ++i) {
      Outgoing& entry = self->send_queue_.front();
      if (entry.callback) callbacks.push_back(std::move(entry.callback));
      self->queued_bytes_ -= entry_cost(*entry.frame);
      self->send_queue_.pop_front();
    }
    // The next write starts before the callbacks run: a frame a callback
    // queues then either waits behind it or starts its own write.
    if (!self->send_queue_.empty()) self->write_next();
    for (SendCallback& callback : callbacks) callback(ec);
    // Reading resumes only if the dispatch has not paused it and the queue has dropped to
    // kMaxQueuedSendBytes or less.
    if (self->resume_reading_ && !self->read_paused_ && self->queued_bytes_.load() <= kMaxQueuedSendBytes) {
      auto resume = std::move(self->resume_reading_);
      self->resume_reading_ = nullptr;
      resume();
    }
  });
}

void Connection::send_close_frame(int status, const std::string& reason, SendCallback callback) {
  // Only the first call sends a frame. A later call returns at once and its callback is never run.
  if (closed_.exchange(true)) return;
  auto stream = std::make_shared<SendStream>();
  *stream << close_payload(status, reason);
  // 136 is FIN (0x80) plus the close opcode (0x8).
  send_frame(stream, std::move(callback), 136);
}

// ------------------------------------------------------------------ Endpoint

std::unordered_set<std::shared_ptr<Connection>> Endpoint::get_connections() {
  // A copy taken under the lock, so callers iterate without holding it.
  std::lock_guard<std::mutex> lock(connections_mutex_);
  return connections_;
}

// ---------------------------------------------------------- SocketServerBase

SocketServerBase::SocketServerBase()
    : runner_(std::make_shared<ScopeRunner>()),
      send_round_(std::make_shared<SendRound>()),
      budget_(std::make_shared<AssemblyBudget>()) {}

SocketServerBase::~SocketServerBase() {
  // The runner is stopped first so that handlers still queued return without touching the
  // connections cleared next.
  stop();
  for (auto& entry : endpoint) {
    std::lock_guard<std::mutex> lock(entry.second.connections_mutex_);
    entry.second.connections_.clear();
  }
  // The timer and acceptor are bound to io_, so asio requires them to be destroyed before the
  // io_context.
  accept_retry_timer_.reset();
  acceptor_.reset();
  io_.reset();
}

void SocketServerBase::start() {
  qel::Logger(std::cout) << "Web service starting!";
  if (!io_) io_ = std::make_shared<asio::io_context>();
  if (io_->stopped()) io_->restart();
  // The budget limit takes effect here, after settings such as main's have been filled into
  // config.
  budget_->set_limit(config.assembly_budget);

  // An empty address listens on every IPv4 interface.
  tcp::endpoint listen_endpoint = config.address.empty()
                                      ? tcp::endpoint(tcp::v4(), config.port)
                                      : tcp::endpoint(asio::ip::make_address(config.address), config.port);
  acceptor_ = std::make_unique<tcp::acceptor>(*io_);
  accept_retry_timer_ = std::make_unique<asio::steady_timer>(*io_);
  error_code ec;
  acceptor_->open(listen_endpoint.protocol(), ec);
  // Each setup failure throws; main's server thread logs it and exits the process.
  if (ec) throw boost::system::system_error(ec, "open");
  acceptor_->set_option(asio::socket_base::reuse_address(config.reuse_address), ec);
  if (ec) throw boost::system::system_error(ec, "set_option");
  acceptor_->bind(listen_endpoint, ec);
  if (ec) throw boost::system::system_error(ec, "bind");
  acceptor_->listen(128, ec);
  if (ec) throw boost::system::system_error(ec, "listen");
  bound_port_ = acceptor_->local_endpoint(ec).port();

  accept_next();

  std::vector<std::thread> threads;
  // The calling thread is one of the pool's threads. A pool size of 0 or 1 runs everything on the
  // caller, and start blocks until the io_context stops.
  for (std::size_t i = 1; i < config.thread_pool_size; ++i) threads.emplace_back([this] { io_->run(); });
  io_->run();
  for (auto& t : threads) t.join();
}

void SocketServerBase::stop() {
  // After this, every completion handler that checks running() returns without acting.
  runner_->stop();
  if (io_) {
    auto io = io_;
    asio::post(*io, [this] {
      error_code ec;
      if (acceptor_) acceptor_->close(ec);
    });
    io->stop();
  }
}

std::unordered_set<std::shared_ptr<Connection>> SocketServerBase::all_connections() {
  std::unordered_set<std::shared_ptr<Connection>> all;
  for (auto& entry : endpoint) {
    std::lock_guard<std::mutex> lock(entry.second.connections_mutex_);
    all.insert(entry.second.connections_.begin(), entry.second.connections_.end());
  }
  return all;
}

// A snapshot built one endpoint lock at a time; connections opened or closed during the call may
// or may not appear.
std::vector<std::shared_ptr<Connection>> SocketServerBase::connection_list() {
  std::vector<std::shared_ptr<Connection>> list;
  for (auto& entry : endpoint) {
    std::lock_guard<std::mutex> lock(entry.second.connections_mutex_);
    list.insert(list.end(), entry.second.connections_.begin(), entry.second.connections_.end());
  }
  return list;
}

std::shared_ptr<Connection> SocketServerBase::make_connection() {
  return std::shared_ptr<Connection>(new Connection(*io_, runner_, send_round_, budget_, config));
}

void SocketServerBase::on_accepted(const std::shared_ptr<Connection>& connection, const error_code& ec) {
  if (!runner_->running()) return;
  // Aborted means the acceptor was closed, so accepting ends here.
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    // Keep accepting, but do not spin when the process is out of descriptors.
    accept_retry_timer_->expires_after(std::chrono::milliseconds(100));
    accept_retry_timer_->async_wait([this](const error_code& wait_ec) {
      if (!wait_ec && runner_->running()) accept_next();
    });
    return;
  }
  // The next accept is queued before this connection is set up, so set-up never holds up
  // accepting.
  accept_next();

  error_code option_ec;
  connection->socket_.set_option(tcp::no_delay(true), option_ec);
  // read_available relies on a non-blocking socket. Option errors are ignored, leaving the
  // connection usable without them.
  connection->socket_.non_blocking(true, option_ec);
  auto remote = connection->socket_.remote_endpoint(option_ec);
  if (!option_ec) {
    connection->remote_address = remote.address().to_string();
    connection->remote_port = remote.port();
  }
  // Everything after the accept runs on the connection's strand.
  asio::dispatch(connection->strand_, [this, connection] { read_handshake(connection); });
}

void SocketServerBase::read_handshake(const std::shared_ptr<Connection>& connection) {
  // Armed only before the first byte, so the whole handshake must finish within timeout_request,
  // not each chunk.
  if (connection->handshake_buffer_.empty()) connection->set_timeout(config.timeout_request);
  read_available(
      connection, connection->socket_, [this, connection](const error_code& ec, const char* data, std::size_t n) {
        if (!runner_->running()) return;
        // The connection is in no endpoint set yet; once the last reference to it goes, its
        // destructor closes the socket.
        if (ec) {
          // Closed, reset or timed out before the handshake: dropped silently.
          connection->cancel_timeout();
          return;
        }
        std::string& buffer = connection->handshake_buffer_;
        // Starts 3 bytes back so a terminator split across reads is found. Example: the buffer
        // ends in "\r\n\r" and the next chunk starts with "\n".
        const std::size_t search_from = buffer.size() < 3 ? 0 : buffer.size() - 3;
        buffer.append(data, n);
        const std::size_t end = buffer.find("\r\n\r\n", search_from);
        if (end != std::string::npos) {
          handle_handshake(connection, end + 4);
        } else if (buffer.size() > kMaxHandshakeSize) {
          connection->cancel_timeout();
          connection->shutdown_socket();
        } else {
          read_handshake(connection);
        }
      });
}

void SocketServerBase::handle_handshake(const std::shared_ptr<Connection>& connection, std::size_t head_size) {
  std::string& buffer = connection->handshake_buffer_;
  HandshakeRequest request;
  const bool parsed = parse_handshake_request(std::string_view(buffer).substr(0, head_size), request);
  // Bytes after the head may already be frames sent by an eager client; they are fed to the reader
  // once the connection is open.
  std::string leftover = buffer.substr(head_size);
  // Swapping with an empty string frees the buffer's memory, which clear() would keep.
  std::string().swap(buffer);

  auto drop = [&connection] {
    connection->cancel_timeout();
    connection->shutdown_socket();
  };
  if (!parsed) return drop();
  connection->method = std::move(request.method);
  connection->path = std::move(request.path);
  connection->query_string = std::move(request.query_string);
  connection->http_version = std::move(request.http_version);
  connection->header = std::move(request.header);

  Endpoint* chosen = nullptr;
  // The first entry, in the container's iteration order, whose regex matches the whole path.
  for (auto& entry : endpoint) {
    if (std::regex_match(connection->path, entry.first)) {
      chosen = &entry.second;
      break;
    }
  }
  if (chosen == nullptr) return drop();
  auto key = connection->header.find("Sec-WebSocket-Key");
  if (key == connection->header.end()) return drop();

  // Held by the write's callback so the buffer outlives the asynchronous write.
  auto response = std::make_shared<std::string>(handshake_response(key->second));
  connection->set_timeout(config.timeout_request);
  asio::async_write(connection->socket_, asio::buffer(*response),
                    [this, connection, chosen, response, leftover = std::move(leftover)](
                        const error_code& ec, std::size_t) {
                      if (!runner_->running()) return;
                      Endpoint& ep = *chosen;
                      if (ec) {
                        connection_error(connection, ep, ec);
                        return;
                      }
                      connection->cancel_timeout();
                      // endpoint_ and the partial-timeout hook are set before the connection
                      // becomes visible to on_open and to connection_list.
                      connection->endpoint_ = &ep;
                      connection->open_ = true;
                      std::weak_ptr<Connection> weak = connection;
                      connection->on_partial_timeout_ = [this, weak] {
                        if (auto c = weak.lock()) partial_timeout(c);
                      };
                      if (connection->timeout_idle_ > 0) connection->set_timeout(connection->timeout_idle_);
                      {
                        std::lock_guard<std::mutex> lock(ep.connections_mutex_);
                        ep.connections_.insert(connection);
                      }
                      // on_open runs before the leftover bytes are decoded, so per-connection
                      // state it installs exists before the first on_message.
                      if (ep.on_open) ep.on_open(connection);
                      connection->reader_.feed(leftover);
                      work_frames(connection, ep);
                    });
}

void SocketServerBase::read_frames(const std::shared_ptr<Connection>& connection) {
  if (connection->ended_) return;
  // Half a message is timed only if timeout_partial_ is set.
  const bool partial = connection->timeout_partial_ > 0 && connection->reader_.mid_message();
  // Deferred reading stores a closure. resume_reading or a write completion runs it, and only one
  // is kept at a time.
  if (connection->read_paused_ || connection->queued_bytes_.load() > kMaxQueuedSendBytes) {
    // Resumed by the write that brings the queue back under the limit. The
    // wait is the server's: a message in the middle is not timed meanwhile.
    if (partial && connection->timeout_idle_ == 0) connection->cancel_timeout();
    std::weak_ptr<Connection> weak = connection;
    connection->resume_reading_ = [this, weak] {
      if (auto c = weak.lock()) read_frames(c);
    };
    return;
  }
  if (partial) {
    // With both timeouts set the shorter wins. Example: idle 60 and partial 30 arm 30 seconds.
    connection->set_timeout(connection->timeout_idle_ > 0 ? std::min(connection->timeout_idle_, connection->timeout_partial_)
                                                          : connection->timeout_partial_);
  } else if (connection->timeout_idle_ > 0) {
    connection->set_timeout(connection->timeout_idle_);
  } else if (connection->timeout_partial_ > 0) {
    // No idle timeout and no message half-read: a partial timer left from the previous read is
    // cancelled.
    connection->cancel_timeout();
  }
  Endpoint* ep = connection->endpoint_;
  read_available(
      connection, connection->socket_, [this, connection, ep](const error_code& ec, const char* data, std::size_t n) {
        if (!runner_->running() || connection->ended_) return;
        if (ec) {
          connection_error(connection, *ep, ec);
          return;
        }
        connection->reader_.feed(data, n);
        work_frames(connection, *ep);
      });
}

void SocketServerBase::work_frames(const std::shared_ptr<Connection>& connection, Endpoint& ep) {
  // kMore reposts itself to the strand, so the connection's next buffered message waits behind
  // other ready handlers and its own reply.
  switch (process_frames(connection, ep)) {
    case Frames::kEnded:
      return;
    case Frames::kMore:
      // The reply of the message just handled goes out before the next
      // message is read (and other connections get their turn): a client
      // that sends many requests at once receives each reply as it is made.
      asio::post(connection->strand_, [this, connection, &ep] {
        if (!runner_->running() || connection->ended_) return;
        work_frames(connection, ep);
      });
      return;
    case Frames::kAll:
      break;
  }
  // What is left unfinished counts against the budget of all connections.
  if (!connection->charge_assembly()) return message_too_big(connection, ep);
  // Reads only after every whole buffered message is handled and the leftover bytes are charged.
  read_frames(connection);
}

void SocketServerBase::message_too_big(const std::shared_ptr<Connection>& connection, Endpoint& ep) {
  const std::string reason = "message too big";
  // The unfinished bytes are discarded and uncharged before the hooks run.
  connection->release_assembly();
  // The endpoint hears both on_error (message_size) and then on_close (1009). connection_close's
  // second erase changes nothing.
  connection_error(connection, ep, boost::system::errc::make_error_code(boost::system::errc::message_size));
  connection->send_close_frame(1009, reason);
  connection_close(connection, ep, 1009, reason);
}

void SocketServerBase::partial_timeout(const std::shared_ptr<Connection>& connection) {
  if (connection->ended_ || connection->endpoint_ == nullptr) return;
  Endpoint& ep = *connection->endpoint_;
  const std::string reason = "message incomplete";
  connection->release_assembly();
  std::weak_ptr<Connection> weak = connection;
  // The client is not waited for: once the close frame is out (or could
  // not be sent) the socket is closed.
  connection->send_close_frame(1008, reason, [weak](const error_code&) {
    // The socket is closed without waiting for the client's close reply.
    if (auto c = weak.lock()) c->shutdown_socket();
  });
  connection_close(connection, ep, 1008, reason);
}

SocketServerBase::Frames SocketServerBase::process_frames(const std::shared_ptr<Connection>& connection,
                                                          Endpoint& ep) {
  using Kind = FrameReader::Kind;
  for (;;) {
    // Decodes one event from the bytes fed so far; kNeedMore means the rest of a frame has not
    // arrived.
    FrameReader::Event ev = connection->reader_.next();
    switch (ev.kind) {
      case Kind::kNeedMore:
        return Frames::kAll;
      case Kind::kMessage:
        if (ep.on_message) ep.on_message(connection, std::make_shared<Message>(ev.header, std::move(ev.payload)));
        if (connection->ended_) return Frames::kEnded;
        // At most one message per turn while bytes remain, which lets the reply go out first.
        if (connection->reader_.buffered() > 0) return Frames::kMore;
        break;
      case Kind::kPing:
        // A pong with an empty payload. ev.header + 1 turns the ping opcode 0x9 into the pong
        // opcode 0xA, keeping FIN.
        connection->send_frame(std::make_shared<SendStream>(), nullptr, static_cast<unsigned char>(ev.header + 1));
        if (ep.on_ping) ep.on_ping(connection);
        break;
      case Kind::kPong:
        if (ep.on_pong) ep.on_pong(connection);
        break;
      case Kind::kClose:
        // The client's status and reason are echoed, then the connection ends.
        connection->send_close_frame(ev.status, ev.reason);
        connection_close(connection, ep, ev.status, ev.reason);
        return Frames::kEnded;
      case Kind::kNotMasked: {
        const std::string reason = "message from client not masked";
        connection->send_close_frame(1002, reason);
        connection_close(connection, ep, 1002, reason);
        return Frames::kEnded;
      }
      case Kind::kTooBig:
        message_too_big(connection, ep);
        return Frames::kEnded;
    }
  }
}

void SocketServerBase::connection_close(const std::shared_ptr<Connection>& connection, Endpoint& ep, int status,
                                        const std::string& reason) {
  // ended_ makes pending reads and reposted work_frames return. The socket itself is closed by the
  // destructor or a close callback, not here.
  connection->ended_ = true;
  connection->release_assembly();
  connection->cancel_timeout();
  {
    std::lock_guard<std::mutex> lock(ep.connections_mutex_);
    ep.connections_.erase(connection);
  }
  if (ep.on_close) ep.on_close(connection, status, reason);
}

void SocketServerBase::connection_error(const std::shared_ptr<Connection>& connection, Endpoint& ep,
                                        const error_code& ec) {
  // Same teardown as connection_close, but ends with the error hook instead of the close hook.
  connection->ended_ = true;
  connection->release_assembly();
  connection->cancel_timeout();
  {
    std::lock_guard<std::mutex> lock(ep.connections_mutex_);
    ep.connections_.erase(connection);
  }
  if (ep.on_error) ep.on_error(connection, ec);
}

// -------------------------------------------------------------- SocketServer

void SocketServer::accept_next() {
  // Each accept gets a new Connection, whose socket is bound to its strand before the accept
  // completes.
  auto connection = make_connection();
  acceptor_->async_accept(connection->socket_,
                          [this, connection](const error_code& ec) { on_accepted(connection, ec); });
}

}  // namespace ws

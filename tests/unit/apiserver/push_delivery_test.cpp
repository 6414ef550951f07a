// Push delivery over a real server socket on loopback: who receives notices,
// and the bound on what a connection that never reads can make the server
// keep; and the replies to many requests sent at once, each sent as it is
// made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apiserver/push_delivery.h"
#include "apiserver/socket_server.h"

namespace {

using namespace std::chrono_literals;

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.config.port = 0;
    server_.config.address = "127.0.0.1";
    auto& ep = server_.endpoint[ws::SocketServer::RegexOrderable("^/api/?$")];
    ep.on_message = [this](std::shared_ptr<ws::Connection> connection, std::shared_ptr<ws::Message> message) {
      // "auth" stands in for a request that authenticated.
      if (message->string() == "auth") connection->receives_notices = true;
      if (message->string() == "step") {
        // The reply to each step but the first waits until the client has
        // the reply to the step before it.
        const int step = ++steps_;
        if (step > 1) {
          std::unique_lock<std::mutex> lock(seen_mutex_);
          if (!seen_changed_.wait_for(lock, kArrival, [&] { return seen_ >= step - 1; })) late_ = true;
        }
        connection->send_text(std::to_string(step));
        return;
      }
      if (message->string() == "burst") {
        // Frames queued one after another and from a send callback.
        std::weak_ptr<ws::Connection> weak = connection;
        connection->send_text("1", [weak](const ws::error_code& ec) {
          if (auto c = weak.lock(); c && !ec) c->send_text("4");
        });
        connection->send_text("2");
        connection->send_text("3");
        return;
      }
      connection->send_text("ok");
    };
    thread_ = std::thread([this] { server_.start(); });
    for (int i = 0; i < 1000 && server_.bound_port() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(server_.bound_port(), 0);
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    server_.stop();
    thread_.join();
  }

  // A connection after its handshake; `authenticate` sends "auth" and reads "ok".
  int open_client(bool authenticate, int receive_buffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_.bound_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds_.push_back(fd);
    const std::string hello =
        "GET /api HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    EXPECT_EQ(write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (read(fd, &c, 1) != 1) break;
      head.push_back(c);
    }
    if (authenticate) {
      const std::string frame = std::string("\x81\x84") + std::string(4, '\0') + "auth";
      EXPECT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
      EXPECT_EQ(read_frames(fd, kArrival), std::vector<std::string>{"ok"});
    }
    return fd;
  }

  // How long a frame that is expected may take on a busy machine (reads
  // end as soon as the expected number of frames is in).
  static constexpr std::chrono::milliseconds kArrival{10000};

  // Whole text frames that arrive until `quiet` passes without data.
  static std::vector<std::string> read_frames(int fd, std::chrono::milliseconds quiet, std::size_t limit = 1) {
    std::vector<std::string> frames;
    std::string buffer;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      char chunk[65536];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (;;) {
        if (buffer.size() < 2) break;
        const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
        std::uint64_t len = b[1] & 0x7f;
        std::size_t head = 2;
        if (len == 126) {
          if (buffer.size() < 4) break;
          len = (std::uint64_t{b[2]} << 8) | b[3];
          head = 4;
        } else if (len == 127) {
          if (buffer.size() < 10) break;
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | b[i];
          head = 10;
        }
        if (buffer.size() < head + len) break;
        EXPECT_EQ(b[0], 0x81);
        frames.push_back(buffer.substr(head, static_cast<std::size_t>(len)));
        buffer.erase(0, head + static_cast<std::size_t>(len));
        if (frames.size() == limit) return frames;
      }
    }
    return frames;
  }

  // The client has read `n` replies to "step".
  void seen(int n) {
    {
      std::lock_guard<std::mutex> lock(seen_mutex_);
      seen_ = n;
    }
    seen_changed_.notify_all();
  }

  ws::SocketServer server_;
  std::thread thread_;
  std::vector<int> fds_;
  std::atomic<int> steps_{0};
  std::atomic<bool> late_{false};
  std::mutex seen_mutex_;
  std::condition_variable seen_changed_;
  int seen_ = 0;
};

TEST_F(ServerFixture, RepliesToRequestsSentAtOnceGoOutOneByOne) {
  // Three requests in one write: the reply to the first reaches the client
  // before the second is answered, and so on, in order.
  const int fd = open_client(false);
  std::string steps;
  for (int i = 0; i < 3; ++i) steps += std::string("\x81\x84") + std::string(4, '\0') + "step";
  ASSERT_EQ(write(fd, steps.data(), steps.size()), static_cast<ssize_t>(steps.size()));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(read_frames(fd, kArrival, 1), std::vector<std::string>{std::to_string(n)});
    seen(n);
  }
  EXPECT_FALSE(late_) << "a reply waited for the requests after it";
}

TEST_F(ServerFixture, FramesKeepTheirOrderWhetherWrittenAtOnceOrQueued) {
  // One connection alone (replies written at once) and several at a time
  // (replies queued behind each other's) see the same order.
  const int single = open_client(false);
  const std::string burst = std::string("\x81\x85") + std::string(4, '\0') + "burst";
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(write(single, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    ASSERT_EQ(read_frames(single, kArrival, 4), (std::vector<std::string>{"1", "2", "3", "4"}));
  }
  std::vector<int> many;
  for (int i = 0; i < 8; ++i) many.push_back(open_client(false));
  for (int round = 0; round < 10; ++round) {
    for (int fd : many) ASSERT_EQ(write(fd, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    for (int fd : many) ASSERT_EQ(read_frames(fd, kArrival, 4), (std::vector<std::string>{"1", "2", "3", "4"}));
  }
  EXPECT_TRUE(read_frames(single, 100ms, 10).empty());
}

TEST_F(ServerFixture, ABurstOfNoticesArrivesWholeAndInOrderOnEveryConnection) {
  // A scan that found many changes: notices queued from another thread far
  // faster than they are written go out gathered into few writes; every
  // connection still gets each one whole and in order, also across the
  // bound of one gathered write.
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(open_client(true));
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) {
    sent.push_back("notice " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 40, 'x'));
    push_data_to_active_connections(server_, sent.back());
  }
  for (int fd : clients) EXPECT_EQ(read_frames(fd, kArrival, sent.size()), sent);
}

TEST_F(ServerFixture, NoticesGoOnlyToAuthenticatedConnectionsAndNotToTheRequester) {
  const int quiet = open_client(false);
  const int watcher = open_client(true);
  const int requester = open_client(true);
  std::shared_ptr<ws::Connection> requester_connection;
  // The requester is the connection opened last: the one whose peer port
  // matches the requester's local port.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(requester, reinterpret_cast<sockaddr*>(&local), &len);
  for (const auto& c : server_.connection_list()) {
    if (c->remote_port == ntohs(local.sin_port)) requester_connection = c;
  }
  ASSERT_TRUE(requester_connection);

  push_data_to_active_connections(server_, "hint");
  deliver_reply_notices(server_, requester_connection, {"first", "", "second"});
  EXPECT_EQ(read_frames(watcher, kArrival, 3), (std::vector<std::string>{"hint", "first", "second"}));
  EXPECT_EQ(read_frames(requester, kArrival, 1), std::vector<std::string>{"hint"});
  // Nothing more: anything else would have been sent with what arrived.
  EXPECT_TRUE(read_frames(watcher, 300ms, 10).empty());
  EXPECT_TRUE(read_frames(requester, 300ms, 10).empty());
  EXPECT_TRUE(read_frames(quiet, 300ms, 10).empty());
}

TEST_F(ServerFixture, AConnectionThatNeverReadsKeepsAtMostTheCapOfNotices) {
  const int stalled = open_client(true, 4096);
  const int reader = open_client(true);
  std::vector<std::string> seen;
  std::thread reading([&] { seen = read_frames(reader, 1500ms, 100000); });

  testing::internal::CaptureStderr();
  const std::string text(64 * 1024, 'n');
  constexpr int kNotices = 400;  // 25 MiB, far more than socket buffers and the cap hold
  std::size_t most_queued = 0;
  for (int i = 0; i < kNotices; ++i) {
    push_data_to_active_connections(server_, text);
    for (const auto& c : server_.connection_list()) most_queued = std::max(most_queued, c->queued_bytes());
    if (i % 8 == 0) std::this_thread::sleep_for(2ms);  // lets a reading client keep up
  }
  std::this_thread::sleep_for(300ms);
  const std::string err = testing::internal::GetCapturedStderr();
  reading.join();

  EXPECT_LE(most_queued, ws::kMaxQueuedNoticeBytes);
  // The drop is said once per connection (at least the stalled one drops).
  const std::string line = "Server: Dropping push notifications to connection ";
  std::vector<std::string> ids;
  for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
    const std::size_t from = at + line.size();
    const std::string id = err.substr(from, err.find(':', from) - from);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << err;
    ids.push_back(id);
  }
  EXPECT_GE(ids.size(), 1u) << err;

  // The stalled connection gets intact frames, far fewer than were pushed.
  const auto got = read_frames(stalled, 500ms, 100000);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), static_cast<std::size_t>(kNotices) / 2);
  for (const auto& frame : got) EXPECT_EQ(frame, text);
  // The connection that reads along was never cut short.
  EXPECT_GT(seen.size(), got.size());
  for (const auto& frame : seen) EXPECT_EQ(frame, text);
}

}  // namespace

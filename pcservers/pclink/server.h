// The TCP side of the PC servers: listening socket (all addresses, backlog
// 30), 30 client slots, the login dialogue per connection, per-client
// receive buffers, packet extraction and reply delivery, all on one
// runtime::EventLoop.
//
// The loop's watches are the listening socket, every client and every
// connection in the login dialogue, and the supervisor's read pipe when it
// joins the wait (pipe_in_poll_set). Its timers are one per login dialogue
// (its prompt's deadline, re-armed when the prompt changes) and the idle
// timer. A pass (run_once) asks the handler for its wait (wait_ms), arms
// the idle timer with it and runs one pass of the loop: after the wait the
// handler's after_wait runs and the "socket returned ..." line tells what
// the wait gave, then the ready sockets are served in ascending order, then
// the due timers run. When the idle timer runs out with nothing ready in
// the pass, "socket returned 0:  TIME OUT" is logged and the handler's
// on_idle runs; any wake starts the next pass with a whole wait again.
//
// The command layer plugs in as a CommandHandler: it gets each request text
// and returns the reply, which goes to the requester or, for commands that
// change the image, to every logged-in client (with an optional other text
// for the others, e.g. without a secret value).
//
//   MyHandler h;
//   pclink::Server server(opts, h);
//   if (!server.listen()) ...;
//   server.run();           // until SIGINT (runtime::shutdown_requested())
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pcservers/pclink/login.h"
#include "runtime/event_loop.h"

namespace dimg {
struct molvo_def;
}
namespace runtime {
class SupervisorPipes;
}

namespace pclink {

constexpr int kMaxClients = 30;
constexpr int kListenBacklog = 30;
constexpr std::size_t kReadChunk = 4096;

struct ClientSlot {
  int socket = -1;
  int profile = -1;        // -1: loopback client or free slot
  uint32_t peer = 0;       // IPv4, host byte order
  std::string peer_text;   // dotted form
  int level = -1;          // normalised access level; 2 for loopback; -1 free
  time_t connected_at = 0;
  time_t last_access = 0;
};

struct Reply {
  std::string text;                   // unframed reply text
  bool to_all = false;                // changing command: every logged-in client gets it
  bool lines = false;                 // each line in its own packet
  std::optional<std::string> others;  // with to_all: the text the other clients get instead
  bool none = false;                  // send nothing
};

class Server;

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // One request text (leading blank where the STX was) from logged-in client `fd`.
  virtual Reply handle(Server& server, int fd, const std::string& request) = 0;
  // The wait of the next loop pass in milliseconds (the idle timer).
  virtual int wait_ms(Server& server);
  // After every wait, before anything is handled.
  virtual void after_wait(Server&) {}
  // A whole wait passed with nothing to do (the idle timer ran out).
  virtual void on_idle(Server&) {}
  // Data arrived from a client (before its packets are handled).
  virtual void on_data(Server&, int /*fd*/) {}
  virtual void on_client_added(Server&, const ClientSlot&) {}
  virtual void on_client_removed(Server&, const ClientSlot&) {}
};

struct ServerOptions {
  int port = 9000;                      // 0: any free port (tests)
  const dimg::molvo_def* image = nullptr;
  runtime::SupervisorPipes* pipes = nullptr;
  // false: every pass first waits for a watchdog poll (up to the pipes' serve
  // wait), then for the sockets. true: the read pipe is watched by the loop
  // and a poll is answered as soon as it arrives, so a pass costs no extra
  // half second. (A read pipe the controller closed goes back to the plain
  // serve.)
  bool pipe_in_poll_set = false;
  bool login_events = false;            // post logins/logouts on the event queue
  const char* accept_error = "prog: accept socket error";
  const char* attempt_format = "New client attempting logon at %s on fd %d";
  int data_log_level = 3;               // "socket returned %d:  Data available ..."
  int timeout_log_level = 3;            // "socket returned 0:  TIME OUT"
  int error_log_level = 2;              // "socket returned %d:  ERROR"
  int scan_log_level = 7;               // packet scanning lines
  // A failed read: the perror() text and the log line. With
  // `report_closed_read` a peer that closed is reported the same way.
  const char* read_perror = "pc_prog_socket read";
  const char* read_problem_format = "socket read error: nread=%d";
  bool report_closed_read = false;
  int write_limit_ms = -1;              // per-client limit of one write; -1: PCLINK_WRITE_LIMIT_MS or 5000
  // Logins in progress and delays after failed logins; unset: from the
  // environment (LoginLimits::from_env).
  std::optional<LoginLimits> login_limits;
};

class Server {
 public:
  Server(ServerOptions options, CommandHandler& handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. False (logged) when it cannot.
  bool listen();
  int listen_fd() const { return listen_fd_; }
  int bound_port() const { return bound_port_; }

  // Loop passes until the shutdown flag is set ("Received shutdown_signal!").
  void run();
  // One pass; false once the shutdown flag is set. It waits at most the
  // handler's wait_ms.
  bool run_once();
  // The loop the server runs on.
  runtime::EventLoop& loop() { return loop_; }

  // Writes a framed packet (or several) to one client completely, within
  // the write limit. A client that cannot take it is disconnected (false).
  bool send_to(int fd, const std::string& framed);
  // Sends `framed` to every logged-in client; `others` (when given) goes to
  // every client but `requester` instead.
  void send_to_all(const std::string& framed, int requester = -1, const std::string* others = nullptr);
  // Delivers a handler's reply as the loop does.
  void deliver(int requester, const Reply& reply);

  const std::array<ClientSlot, kMaxClients>& slots() const { return slots_; }
  // The slot of a logged-in socket, or nullptr.
  const ClientSlot* slot_of(int fd) const;
  int slot_index(int fd) const;
  int client_count() const;
  ClientSlot* mutable_slot(int fd);

  // Closes every connection and the listening socket.
  void close_all();

 private:
  struct Pending;

  bool accept_one();  // false when nothing (more) is waiting
  void add_client(int fd, uint32_t peer, const std::string& peer_text, int profile, int level,
                  const std::string& leftover);
  void refuse_no_room(int fd, const std::string& peer_text, uint32_t peer, int profile);
  void read_pending(int fd);
  void login_deadline(int fd);
  // A dialogue's outcome: `reply` (the level and profile) goes out on
  // success; the address's failures are counted.
  void conclude_login(int fd, LoginDialogue::Step step, const std::string& reply);
  int dialogues_of(uint32_t peer) const;
  void finish_pending(int fd, LoginDialogue::Step step);
  void read_client(int fd);
  void process_buffer(int fd);
  void remove_client(int fd);
  void check_login_deadlines(int64_t now);
  // The loop's hooks: after every wait, and when the idle timer runs out.
  void after_wait(int ready);
  void idle_timeout();
  // Watches the read pipe while it joins the wait, else serves it plainly.
  void serve_pipe_plainly_or_watch();
  // Stops watching fd and closes it.
  void close_socket(int fd);
  int take_slot(int fd);
  void release_slot(int fd);
  void post_login_event(uint8_t type, int profile, uint32_t peer);
  bool write_all(int fd, const std::string& data);
  void drop_failed_writers();

  ServerOptions opt_;
  CommandHandler& handler_;
  runtime::EventLoop loop_;
  runtime::EventLoop::TimerId idle_timer_ = runtime::EventLoop::kNoTimer;
  int pass_ready_ = 0;          // what the wait of the current pass gave (ready sockets, -1 interrupted)
  bool shutdown_seen_ = false;  // the current pass woke to a shutdown
  int pipe_watched_ = -1;       // the read pipe's descriptor while the loop watches it
  int listen_fd_ = -1;
  int bound_port_ = 0;
  std::array<ClientSlot, kMaxClients> slots_;
  std::map<int, std::string> buffers_;                 // per logged-in socket
  std::map<int, std::unique_ptr<Pending>> pending_;     // sockets in the login dialogue
  LoginThrottle throttle_;                              // failed logins per address
  std::vector<int> failed_writers_;
};

}  // namespace pclink

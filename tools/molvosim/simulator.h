// The controller simulator as one object: each piece of a run (the sandbox
// root, the device image, the dispatcher with the controller's logs, the
// local services, the stand-ins, the supervisor and the loop) is one
// method, and run() takes them in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "controller_logs.h"
#include "demo_image.h"
#include "dispatcher.h"
#include "local_services.h"
#include "pcprog_echo.h"
#include "runtime/event_loop.h"
#include "supervisor.h"

namespace molvosim {

// The command line (see the usage text in main.cpp).
struct Options {
  std::string root;
  int reuse_id = -1;
  bool demo = true;
  std::string admin_user = "admin";
  std::string password_env = "APPLIANCE_ADMIN_PASSWORD";
  std::vector<std::pair<std::string, std::string>> children;
  std::string bin_dir;
  bool no_children = false;
  bool poll_all = false;
  int watchdog_ms = 5000;
  RestartPolicy restart;
  int live_ms = 2000;
  bool clear_updates = false;
  bool nodes_via_link = false;
  bool dispatcher = true;
  bool dispatcher_ack = true;
  int event_poll_ms = 200;
  bool services = true;
  int prog_port = 4002;
  int flash_port = 4003;
  std::string programming_file;
  bool record_standins = true;
  std::string record_commands;
  bool load_config = false;
  bool print_layout = false;
  bool pcprog_echo = false;
  int pcprog_echo_port = 9000;
  bool write_logs = false;
  int datalog_interval = 60;
  int log_history_hours = 0;
  int event_file_records = 2000;
  int data_file_moments = 15000;
};

// Ends the program with status 2 and `text` on standard error, pointing at
// --help.
[[noreturn]] void usage_error(const std::string& text);

// True for the programs the simulator supervises (pcprog, pcstatus,
// nodelink, pubsite): the names --child takes.
bool supervises(const std::string& name);

class Simulator {
 public:
  explicit Simulator(Options opt);
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Sets everything up, runs until SIGINT or SIGTERM and takes it all down
  // again. The exit status: 0 after a stop signal, 1 when a piece could not
  // be set up (usage errors end the program with 2).
  int run();

 private:
  // The sandbox root and its directories, the security flags file, the
  // record commands (real ones or the stand-ins), the programming file.
  bool prepare_root();
  // SIGINT, SIGTERM, SIGHUP and SIGCHLD blocked and read from a descriptor.
  bool open_signal_fd();
  // The segment (new or reused), attached, filled (variable files or demo)
  // and its id written to the id file.
  bool make_image();
  // The alarm dispatcher's stand-in (pipes and event queue reader).
  bool open_dispatcher();
  // The controller's event and data logs, with the past moments and the
  // dispatcher's events and alarms fed into them.
  void open_controller_logs();
  // The stand-ins of the local services on 127.0.0.1:4002 and 4003.
  bool open_local_services();
  // The stand-in of pcprog's change echo.
  bool open_pcprog_echo();
  // The supervisor: its programs, their pipes, the children started.
  bool open_supervisor();
  // The loop's watch of the signals and its timers (live values, update
  // bytes, watchdog polls, the controller's logs).
  void arm_loop();
  // The lines that tell a user or a test where everything is, ending "ready".
  void announce() const;
  // After the loop: children stopped, services closed, the segment removed.
  void shut_down();

  // True when the real programming server runs under this simulator.
  bool pcprog_supervised() const;
  // Puts the controller's own state back after pcprog's start-up load.
  void restore_controller_state(const std::string& program);
  // A set-up failure: `text` on standard error, the image detached and an
  // own segment removed. Returns false for the caller to pass on.
  bool fail(const std::string& text);
  // The same, after the dispatcher stand-in was opened (it is closed first).
  bool fail_after_dispatcher(const std::string& text);

  Options opt_;
  std::string root_;
  int sig_fd_ = -1;
  int shmid_ = -1;
  bool own_segment_ = false;
  dimg::molvo_def* image_ = nullptr;
  std::vector<LiveChannel> live_;
  std::vector<LiveChannel> all_live_;  // also those of the nodes played through the node link
  // The demo's own state (unit presence, live values, ...) as the controller
  // keeps it; pcprog's start-up load zeroes it, so it is put back when
  // pcprog reports STARTUP.
  std::vector<uint8_t> controller_state_;
  uint64_t live_step_ = 0;

  // Destroyed in the reverse order: the supervisor first, the loop last.
  runtime::EventLoop loop_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<ControllerLogs> logs_;
  std::unique_ptr<LocalServices> services_;
  std::unique_ptr<PcprogEcho> pcprog_echo_;
  std::unique_ptr<Supervisor> supervisor_;
};

}  // namespace molvosim

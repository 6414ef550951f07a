// pcstatus: the status server. PC status programs log in on port
// `statusport` (9001), read variables once or poll them, ask for
// diagnostics, and receive every new event record and data log moment.
//
//   pcstatus <shared memory id in hex> [-d level] [-s] [-l [file]]
//
// Settings for tests (milliseconds / ticks): PCSTATUS_IDLE_WAIT_MS (wait
// with nobody connected, 15000), PCSTATUS_TICK_MS (idle tick with clients,
// 500 or 1500 at debug levels above 2), PCSTATUS_LOG_TICKS (idle ticks
// between log updates, 30).
#include <optional>
#include <string>

#include "pcservers/pclink/server.h"
#include "pcservers/pcstatus/status_handler.h"
#include "runtime/daemon.h"
#include "runtime/debuglog.h"
#include "runtime/supervisor_pipes.h"
#include "varstore/noltconf.h"
#include "varstore/registry.h"

int main(int argc, char** argv) {
  runtime::Daemon daemon(runtime::pc_server_daemon("pcstatus", "pcstatussocket"), argc, argv);
  daemon.open_log();
  daemon.install_signals();

  const varstore::NoltConf conf = varstore::read_nolt_conf(runtime::debug_level());
  runtime::set_debug_level(conf.statusdebug);

  daemon.plan().pipes.nonblocking = conf.pipesnonblock != 0;
  daemon.open_pipes();
  runtime::SupervisorPipes& pipes = daemon.pipes();

  varstore::Image image;
  // Without the segment there is nothing to report: the server does not run.
  if (!daemon.attach(
          [&image](std::optional<int> id, std::string*) -> void* {
            return image.attach(id.value_or(-1)) ? image.base() : nullptr;
          },
          [&image] { image.detach(); })) {
    return daemon.finish_failed(daemon.failure_code());
  }
  if (pipes.in_use()) pipes.serve();

  pclink::ServerOptions opt;
  opt.port = conf.statusport;
  opt.image = reinterpret_cast<const dimg::molvo_def*>(image.base());
  opt.pipes = &pipes;
  // Watchdog polls are answered as soon as they arrive; they do not count
  // as client traffic for the idle ticks.
  opt.pipe_in_poll_set = true;
  opt.accept_error = "status: accept socket error";
  opt.attempt_format = "New client attempting logon from %s on fd %d";
  opt.read_perror = "pc_status_sock read";
  opt.read_problem_format = "socket read problem: nread=%d";
  opt.report_closed_read = true;
  opt.data_log_level = 4;
  opt.timeout_log_level = 6;
  opt.error_log_level = 1;

  pcstatus::StatusHandler handler(image, pcstatus::timing_from_env());
  int rc = 0;
  {
    pclink::Server server(opt, handler);
    if (server.listen()) {
      runtime::dbgln(0, "Startup complete, waiting for connections.");
      server.run();
    } else {
      rc = 1;
    }
    server.close_all();
  }
  return daemon.finish(rc);
}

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
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/image_id.h"
#include "runtime/debuglog.h"
#include "varstore/noltconf.h"
#include "pcservers/pclink/server.h"
#include "varstore/registry.h"
#include "runtime/signals.h"
#include "runtime/supervisor_pipes.h"
#include "common/library_log.h"
#include "pcservers/pcstatus/status_handler.h"

int main(int argc, char** argv) {
  runtime::debug_setup(argc, argv, "pcstatus");
  runtime::dbgln(0, "Starting up");
  runtime::install_signals(runtime::pc_server_signals());

  runtime::library_log_to_debug_log();
  const varstore::NoltConf conf = varstore::read_nolt_conf(runtime::debug_level());
  runtime::set_debug_level(conf.statusdebug);

  runtime::SupervisorPipes::Options po;
  po.name = "pcstatussocket";
  po.nonblocking = conf.pipesnonblock != 0;
  runtime::SupervisorPipes pipes(po);
  pipes.open();

  const int shmid = argc < 2 ? -1 : common::parse_image_id(argv[1]).value_or(-1);
  varstore::Image image;
  // Without the segment there is nothing to report: the server does not run.
  if (!image.attach(shmid)) {
    runtime::dbgln(0, "Could not attach shared memory id %s, shutting down", argc > 1 ? argv[1] : "(none)");
    pipes.close();
    image.detach();
    runtime::debug_close();
    return 1;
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
  runtime::dbgln(0, "Shutting Down");
  pipes.close();
  image.detach();
  runtime::debug_close();
  return rc;
}

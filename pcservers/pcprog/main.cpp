// pcprog: the programming server. PC programs connect on port `progport`
// (9000), log in, and read and change the variables of the device image,
// save them to the variable files, reload them and reset them to defaults.
// Every change is echoed to all connected clients.
//
//   pcprog <shared memory id, hex> [-d <level>] [-s] [-l [file]]
//
// Without a segment to attach it logs why and exits with status 1.
//
// PCPROG_STARTUP_WAIT_MS sets the wait after reading the directories
// (default 1000 ms).
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/env_setting.h"
#include "common/device_image/molvo_def.h"
#include "common/sandbox.h"
#include "common/settings_file.h"
#include "runtime/daemon.h"
#include "runtime/debuglog.h"
#include "runtime/event_loop.h"
#include "varstore/noltconf.h"
#include "pcservers/pclink/server.h"
#include "varstore/registry.h"
#include "runtime/signals.h"
#include "runtime/supervisor_pipes.h"
#include "varstore/variables.h"
#include "pcservers/pcprog/hosts_allow.h"
#include "pcservers/pcprog/prog_commands.h"

namespace {

int startup_wait_ms() { return common::env_int("PCPROG_STARTUP_WAIT_MS", 1000, 0, 600000); }

class ProgHandler : public pclink::CommandHandler {
 public:
  ProgHandler(pcprog::ProgCommands& commands, std::vector<std::string> grants)
      : commands_(commands), grants_(std::move(grants)) {}

  pclink::Reply handle(pclink::Server& server, int fd, const std::string& request) override {
    const pclink::ClientSlot* s = server.slot_of(fd);
    return commands_.handle(request, s != nullptr ? s->level : -1);
  }

  int wait_ms(pclink::Server& server) override {
    runtime::dbg(5, "******* Prog Server waiting *******\n");
    return pclink::CommandHandler::wait_ms(server);
  }

  void on_client_added(pclink::Server& server, const pclink::ClientSlot&) override { write_hosts(server, -1); }
  void on_client_removed(pclink::Server& server, const pclink::ClientSlot& was) override {
    write_hosts(server, was.socket);
  }

  // Rewrites the host access list with every occupied slot but `gone`.
  void write_hosts(const pclink::Server& server, int gone) const {
    std::vector<std::string> clients;
    for (const pclink::ClientSlot& s : server.slots()) {
      if (s.socket >= 0 && s.socket != gone) clients.push_back(s.peer_text);
    }
    // A file that cannot be written keeps its old grants; the server goes on.
    const std::string path = common::host_path("/etc/hosts.allow");
    if (!pcprog::write_hosts_allow(path, pcprog::hosts_allow_text(grants_, clients))) {
      const int e = errno;
      runtime::dbgln(1, "Could not rewrite %s: %s", path.c_str(), std::strerror(e));
    }
  }

 private:
  pcprog::ProgCommands& commands_;
  std::vector<std::string> grants_;
};

}  // namespace

int main(int argc, char** argv) {
  runtime::Daemon daemon(runtime::pc_server_daemon("pcprog", "pcprogsocket"), argc, argv);
  daemon.open_log();
  daemon.install_signals();

  const int command_line_level = runtime::debug_level();
  varstore::NoltConf conf = varstore::read_nolt_conf(command_line_level);
  runtime::dbgln(1, "Using %s as rootdir", conf.rootdir.c_str());
  {
    // The pause after reading the directories; a stop signal ends it early.
    runtime::EventLoop pause;
    pause.after(startup_wait_ms(), [&pause] { pause.stop(); });
    pause.run();
  }

  runtime::set_debug_level(conf.debug);
  varstore::Dirs dirs;
  dirs.rootdir = conf.rootdir;
  dirs.defaultdir = conf.defaultdir;
  const std::string grants = common::ReadString(common::host_path("/nolt/nolt.conf"), "hostsallow",
                                               pcprog::kDefaultHostsAllow);

  daemon.plan().pipes.nonblocking = conf.pipesnonblock != 0;
  daemon.open_pipes();
  runtime::SupervisorPipes& pipes = daemon.pipes();

  // Changes made on a private copy would reach no other program: without
  // the segment the server does not run.
  varstore::Image image;
  if (!daemon.attach(
          [&image](std::optional<int> id, std::string*) -> void* {
            return image.attach(id.value_or(-1)) ? image.base() : nullptr;
          },
          [&image] { image.detach(); })) {
    return daemon.finish_failed(daemon.failure_code());
  }
  varstore::Variables vars(image, dirs);
  vars.make_dirs();
  vars.load_all();
  pipes.send_startup();

  runtime::set_debug_level(conf.progdebug);
  pipes.serve();

  pcprog::ProgCommands commands(vars);
  ProgHandler handler(commands, pcprog::split_grants(grants));
  pclink::ServerOptions opt;
  opt.port = conf.progport;
  opt.image = reinterpret_cast<const dimg::molvo_def*>(image.base());
  opt.pipes = &pipes;
  opt.pipe_in_poll_set = true;
  opt.login_events = true;
  pclink::Server server(opt, handler);
  if (!server.listen()) return daemon.finish(1);
  handler.write_hosts(server, -1);
  runtime::dbgln(0, "Startup complete, waiting for connections.");
  server.run();

  server.close_all();
  return daemon.finish(0);
}

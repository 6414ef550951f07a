// molvosim: a development stand-in for the supervising controller and the
// other outside pieces the appliance's programs rely on. See --help. The
// command line is read here; the run itself is the Simulator (simulator.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/device_image/layout.h"
#include "simulator.h"

namespace {

using namespace molvosim;

const char kUsage[] =
    "usage: molvosim [options]\n"
    "\n"
    "Plays the controller and the outside services of the appliance in a sandbox root:\n"
    "creates the device image segment (or reuses one), writes its id to\n"
    "<root>/var/tmp/shared_id/id_no, fills a demo configuration, moves live values,\n"
    "supervises pcprog/pcstatus/nodelink/pubsite over their pipes, stands in for the\n"
    "alarm dispatcher, the record commands /nolt/shmem_* and the local services on\n"
    "127.0.0.1:4002 and 4003. SIGINT/SIGTERM stop the children, remove the segment\n"
    "and end with status 0.\n"
    "\n"
    "  --root DIR               sandbox root (default: $APPLIANCE_ROOT; one is required)\n"
    "  --reuse-id N             use the existing segment N instead of creating one; it is\n"
    "                           neither filled nor removed\n"
    "  --no-demo                leave a new image zero-filled (no demo, no admin profile)\n"
    "  --admin-user NAME        user name of the admin profile (default admin)\n"
    "  --password-env VAR       environment variable with the admin password\n"
    "                           (default APPLIANCE_ADMIN_PASSWORD); unset or empty: a random\n"
    "                           password is generated and printed\n"
    "  --child NAME=PATH        supervise PATH as NAME (pcprog, pcstatus, nodelink, pubsite);\n"
    "                           it is started with the segment id in hexadecimal\n"
    "  --bin-dir DIR            supervise DIR/NAME for each of the four that exists\n"
    "  --no-children            start no children (the pipes are still created)\n"
    "  --poll-all               send watchdog polls on all four pipes, with or without child\n"
    "  --watchdog-interval-ms N watchdog poll interval (default 5000)\n"
    "  --no-restart             do not start a supervised program again when it ends\n"
    "  --restart-missed N       kill (with its process group) and restart a program that\n"
    "                           leaves N polls in a row unanswered (default 12; 0: never)\n"
    "  --restart-delay-ms N     wait before a restart (default 1000); it doubles while the\n"
    "                           program keeps ending sooner than --restart-stable-ms (default\n"
    "                           60000), up to --restart-delay-max-ms (default 60000)\n"
    "  --live-interval-ms N     live value step (default 2000; 0 keeps values still)\n"
    "  --clear-updates          take over the host's update bytes like the controller\n"
    "  --nodes-via-link         move only the host's live values; the nodes' values come\n"
    "                           from nodes talking to nodelink (tools/nodesim)\n"
    "  --no-dispatcher          no alarm pipes and no event queue reader\n"
    "  --no-dispatcher-ack      read alarm messages but never acknowledge them\n"
    "  --event-poll-ms N        event queue poll interval (default 200)\n"
    "  --no-services            no stand-ins on 127.0.0.1:4002/4003\n"
    "  --prog-port N            programming file service port (default 4002)\n"
    "  --flash-port N           node flash service port (default 4003)\n"
    "  --programming-file PATH  the served programming file\n"
    "                           (default <root>/var/tmp/molvosim/programming.bin)\n"
    "  --no-record-standins     do not install <root>/nolt/shmem_save, _default, _init\n"
    "  --record-commands DIR    install DIR/shmem_save, _default, _init (the real record\n"
    "                           commands) as <root>/nolt/shmem_* in place of the stand-ins\n"
    "  --load-config            fill a new image from the variable files under\n"
    "                           <root>/nolt/defaults and <root>/nolt/conf, as the\n"
    "                           controller does at start (no demo configuration)\n"
    "  --pcprog-echo            stand in for the change echo of pcprog on 127.0.0.1:9000\n"
    "                           (only when no pcprog is supervised); driven through the\n"
    "                           FIFO <root>/var/tmp/molvosim/pcprog-echo.ctl, see pcprog_echo.h\n"
    "  --pcprog-echo-port N     port of the pcprog echo stand-in (default 9000)\n"
    "  --write-logs             write the event and data logs under <root>/datalog as the\n"
    "                           controller does (boot, alarms, acknowledgements, logins,\n"
    "                           node events; a data moment every datalog interval)\n"
    "  --datalog-interval S     data log interval in seconds of a new demo image (default 60)\n"
    "  --log-history HOURS      with --write-logs, fill an empty data log with this many\n"
    "                           hours of past moments of the demo's inputs (default 0)\n"
    "  --event-file-records N   events per event file before the next one (default 2000)\n"
    "  --data-file-moments N    moments per data log pair before the next one (default 15000)\n"
    "  --print-layout           print the image layout as JSON and exit\n"
    "  --help                   this text\n"
    "\n"
    "Logs under <root>/var/log: supervisor.log (start, exit, restart, hung, ... lines),\n"
    "dispatcher-events.log, record-commands.log, local-services.log, <child>.out.\n";

int to_int(const std::string& opt, const std::string& v, int lo, int hi) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(v.c_str(), &end, 0);
  if (v.empty() || *end != '\0' || errno != 0 || n < lo || n > hi) usage_error("bad value for " + opt + ": " + v);
  return static_cast<int>(n);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--root") {
      o.root = value();
    } else if (a == "--reuse-id") {
      o.reuse_id = to_int(a, value(), 0, 0x7fffffff);
    } else if (a == "--no-demo") {
      o.demo = false;
    } else if (a == "--admin-user") {
      o.admin_user = value();
    } else if (a == "--password-env") {
      o.password_env = value();
    } else if (a == "--child") {
      std::string v = value();
      std::size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) usage_error("--child wants NAME=PATH");
      // Checked here, before anything is made: a wrong name leaves no segment behind.
      if (!molvosim::supervises(v.substr(0, eq))) usage_error("unknown child " + v.substr(0, eq));
      o.children.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--bin-dir") {
      o.bin_dir = value();
    } else if (a == "--no-children") {
      o.no_children = true;
    } else if (a == "--poll-all") {
      o.poll_all = true;
    } else if (a == "--watchdog-interval-ms") {
      o.watchdog_ms = to_int(a, value(), 0, 3600000);
    } else if (a == "--no-restart") {
      o.restart.enabled = false;
    } else if (a == "--restart-missed") {
      o.restart.missed_polls = to_int(a, value(), 0, 1000000);
    } else if (a == "--restart-delay-ms") {
      o.restart.first_delay_ms = to_int(a, value(), 0, 3600000);
    } else if (a == "--restart-delay-max-ms") {
      o.restart.max_delay_ms = to_int(a, value(), 0, 3600000);
    } else if (a == "--restart-stable-ms") {
      o.restart.stable_ms = to_int(a, value(), 0, 3600000);
    } else if (a == "--live-interval-ms") {
      o.live_ms = to_int(a, value(), 0, 3600000);
    } else if (a == "--clear-updates") {
      o.clear_updates = true;
    } else if (a == "--nodes-via-link") {
      o.nodes_via_link = true;
    } else if (a == "--no-dispatcher") {
      o.dispatcher = false;
    } else if (a == "--no-dispatcher-ack") {
      o.dispatcher_ack = false;
    } else if (a == "--event-poll-ms") {
      o.event_poll_ms = to_int(a, value(), 10, 60000);
    } else if (a == "--no-services") {
      o.services = false;
    } else if (a == "--prog-port") {
      o.prog_port = to_int(a, value(), 1, 65535);
    } else if (a == "--flash-port") {
      o.flash_port = to_int(a, value(), 1, 65535);
    } else if (a == "--programming-file") {
      o.programming_file = value();
    } else if (a == "--no-record-standins") {
      o.record_standins = false;
    } else if (a == "--record-commands") {
      o.record_commands = value();
    } else if (a == "--load-config") {
      o.load_config = true;
    } else if (a == "--pcprog-echo") {
      o.pcprog_echo = true;
    } else if (a == "--pcprog-echo-port") {
      o.pcprog_echo_port = to_int(a, value(), 1, 65535);
    } else if (a == "--write-logs") {
      o.write_logs = true;
    } else if (a == "--datalog-interval") {
      o.datalog_interval = to_int(a, value(), 1, 86400);
    } else if (a == "--log-history") {
      o.log_history_hours = to_int(a, value(), 0, 24 * 62);
    } else if (a == "--event-file-records") {
      o.event_file_records = to_int(a, value(), 1, 10000000);
    } else if (a == "--data-file-moments") {
      o.data_file_moments = to_int(a, value(), 1, 10000000);
    } else if (a == "--print-layout") {
      o.print_layout = true;
    } else {
      usage_error("unknown option " + a);
    }
  }
  return o;
}

std::string json_str(const char* s) {
  if (s == nullptr) return "null";
  std::string out = "\"";
  for (const char* p = s; *p; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "\"";
}

void print_layout() {
  std::string out = "{\"image_size\":" + std::to_string(dimg::kImageSize) + ",\"sections\":[";
  for (int s = 0; s < dimg::kNumSections; ++s) {
    const dimg::SectionInfo* si = dimg::section_info(s);
    if (s) out += ",";
    out += "{\"number\":" + std::to_string(s) + ",\"name\":" + json_str(si->name) +
           ",\"start\":" + std::to_string(dimg::record_offset(s, 0, 0)) +
           ",\"record_size\":" + std::to_string(si->record_size) + ",\"count\":" + std::to_string(si->count) +
           ",\"bound1\":" + std::to_string(si->bound1) + ",\"bound2\":" + std::to_string(si->bound2) +
           ",\"stride1\":" + std::to_string(si->bound1 > 1 ? si->stride1 : 0) +
           ",\"stride2\":" + std::to_string(si->bound2 > 1 ? si->stride2 : 0) + "}";
  }
  out += "],\"fields\":[";
  for (std::size_t i = 0; i < dimg::kFieldCount; ++i) {
    const dimg::FieldDef& f = dimg::kFields[i];
    if (i) out += ",";
    out += "{\"section\":" + std::to_string(f.section) + ",\"offset\":" + std::to_string(f.offset) +
           ",\"width\":" + std::to_string(f.width) + ",\"type\":" + std::to_string(f.type) +
           ",\"access\":" + std::to_string(f.access) + ",\"registry\":" + json_str(f.registry) +
           ",\"api\":" + json_str(f.api) + "}";
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  if (opt.print_layout) {
    print_layout();
    return 0;
  }
  Simulator simulator(std::move(opt));
  return simulator.run();
}

// molvosim: a development stand-in for the supervising controller and the
// other outside pieces the appliance's programs rely on. See --help.
#include <signal.h>
#include <dirent.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/device_image/layout.h"
#include "common/device_image/molvo_def.h"
#include "common/sandbox.h"
#include "common/shm.h"
#include "controller_logs.h"
#include "demo_image.h"
#include "dispatcher.h"
#include "runtime/event_loop.h"
#include "local_services.h"
#include "pcprog_echo.h"
#include "varstore/registry.h"
#include "varstore/variables.h"
#include "standin_script.h"
#include "supervisor.h"
#include "util.h"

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
  molvosim::RestartPolicy restart;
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

[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "molvosim: %s\n(see molvosim --help)\n", text.c_str());
  std::exit(2);
}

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

// Installs the record-command stand-ins unless real commands are in place.
void install_record_standins() {
  const std::string dir = common::host_path("/nolt");
  if (!make_dirs(dir)) {
    complain("cannot create " + dir);
    return;
  }
  const std::string script = kRecordCommandScript;
  for (const char* name : {"shmem_save", "shmem_default", "shmem_init"}) {
    const std::string path = dir + "/" + name;
    std::string existing;
    if (read_whole_file(path, &existing) && existing.find("molvosim record-command stand-in") == std::string::npos) {
      say(path + " is a real command; leaving it in place");
      continue;
    }
    if (!replace_file(path, script, common::ReplaceOptions::with_mode(0755))) complain("cannot install " + path);
  }
}

// Links the real record commands of `dir` into the sandbox.
bool install_record_commands(const std::string& dir) {
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) {
    complain("bad --record-commands " + dir);
    return false;
  }
  const std::string nolt = common::host_path("/nolt");
  if (!make_dirs(nolt)) return false;
  for (const char* name : {"shmem_save", "shmem_default", "shmem_init"}) {
    const std::string target = std::string(resolved) + "/" + name;
    const std::string link = nolt + "/" + name;
    if (::access(target.c_str(), X_OK) != 0) {
      complain("no record command " + target);
      return false;
    }
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      complain("cannot link " + link);
      return false;
    }
  }
  say("record commands: " + std::string(resolved));
  return true;
}

// A small programming file with text and every byte value, so that a
// round trip shows the transfer is binary safe.
std::string demo_programming_file() {
  std::string f = "QEL programming file (molvosim demo)\r\n";
  for (int i = 0; i < 256; ++i) f += static_cast<char>(i);
  f += "\r\nend\r\n";
  return f;
}

const char* const kSupervised[] = {"pcprog", "pcstatus", "nodelink", "pubsite"};

// The programming server rebuilds the image from the variable files when it
// starts. So that it brings the demo configuration back, the sandbox gets
// this run's demo as its factory defaults: every record holding a non-zero
// byte is saved into the defaults directory, on every run (the admin
// password may be new). What users changed lives in the configuration
// directory, which the programming server reads over the defaults.
void save_demo_as_defaults(dimg::molvo_def* image) {
  const varstore::Dirs dirs = varstore::read_dirs();
  varstore::Image view(image);
  varstore::Dirs into = dirs;
  into.rootdir = dirs.defaultdir;
  varstore::Variables vars(view, into);
  vars.make_dirs();
  for (int s = 0; s < dimg::kNumSections; ++s) {
    const dimg::SectionInfo* info = dimg::section_info(s);
    for (int a = 0; a < info->bound1; ++a) {
      for (int b = 0; b < info->bound2; ++b) {
        const auto* rec = static_cast<const uint8_t*>(view.record(s, a, b));
        if (rec == nullptr) continue;
        bool used = false;
        for (std::size_t i = 0; i < info->record_size && !used; ++i) used = rec[i] != 0;
        if (used) vars.save(s, a, b, "");
      }
    }
  }
}

// The bytes of the image that the variable files hold (fields with access
// codes 1-3); the rest is the controller's own state.
std::vector<bool> stored_bytes() {
  std::vector<bool> mask(dimg::kImageSize, false);
  std::vector<uint8_t> zero(dimg::kImageSize, 0);
  varstore::Image view(zero.data());
  for (int s = 0; s < dimg::kNumSections; ++s) {
    const dimg::SectionInfo* info = dimg::section_info(s);
    for (const varstore::Field& f : varstore::group(s)->fields) {
      if (!varstore::is_stored(f.access)) continue;
      for (int a = 0; a < info->bound1; ++a) {
        for (int b = 0; b < info->bound2; ++b) {
          const auto* rec = static_cast<const uint8_t*>(view.record(s, a, b));
          if (rec == nullptr) continue;
          const std::size_t at = static_cast<std::size_t>(rec - zero.data()) + static_cast<std::size_t>(f.offset);
          for (int i = 0; i < f.width && at + i < mask.size(); ++i) mask[at + i] = true;
        }
      }
    }
  }
  return mask;
}

}  // namespace

// True when the real programming server runs under this simulator.
bool pcprog_supervised(const Options& opt) {
  if (opt.no_children) return false;
  for (const auto& child : opt.children) {
    if (child.first == "pcprog") return true;
  }
  return !opt.bin_dir.empty() && ::access((opt.bin_dir + "/pcprog").c_str(), X_OK) == 0;
}

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  if (opt.print_layout) {
    print_layout();
    return 0;
  }
  if (!opt.root.empty()) {
    char resolved[PATH_MAX];
    make_dirs(opt.root);
    if (::realpath(opt.root.c_str(), resolved) == nullptr) usage_error("bad --root " + opt.root);
    ::setenv("APPLIANCE_ROOT", resolved, 1);
    common::reload_sandbox_root();
  }
  if (!common::sandboxed()) usage_error("needs a sandbox root: --root DIR or APPLIANCE_ROOT");
  const std::string root = common::sandbox_root();

  for (const char* d : {"/var/log", "/var/tmp", "/var/tmp/molvosim", "/nolt/conf", "/nolt/defaults", "/nolt/etc",
                        "/datalog", "/part2/etc2", "/etc"}) {
    make_dirs(common::host_path(d));
  }
  {
    // The security flags file of the system scripts (character 6: SNMP agent).
    const std::string security = common::host_path("/part2/etc2/SECURITY");
    struct stat st {};
    if (::stat(security.c_str(), &st) != 0) replace_file(security, "0000000000", common::ReplaceOptions::with_mode(0644));
  }
  if (!opt.record_commands.empty()) {
    if (!install_record_commands(opt.record_commands)) return 1;
  } else if (opt.record_standins) {
    install_record_standins();
  }
  if (opt.programming_file.empty()) opt.programming_file = common::host_path("/var/tmp/molvosim/programming.bin");
  {
    struct stat st {};
    if (::stat(opt.programming_file.c_str(), &st) != 0) {
      replace_file(opt.programming_file, demo_programming_file(), common::ReplaceOptions::with_mode(0600));
    }
  }

  // Signals arrive through a descriptor in the loop.
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    // A shell starts background jobs with SIGINT ignored; take it back.
    ::signal(s, SIG_DFL);
    sigaddset(&mask, s);
  }
  ::sigprocmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int sig_fd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sig_fd < 0) {
    complain("signalfd: " + std::string(std::strerror(errno)));
    return 1;
  }

  // The device image.
  std::string error;
  int shmid = opt.reuse_id;
  const bool own_segment = shmid < 0;
  if (own_segment) {
    shmid = common::create_image_segment(&error);
    if (shmid < 0) {
      complain(error);
      return 1;
    }
  }
  auto* image = static_cast<dimg::molvo_def*>(common::attach_image(shmid, &error));
  auto fail = [&](const std::string& text) {
    complain(text);
    if (image != nullptr) common::detach_image(image);
    if (own_segment) common::remove_segment(shmid);
    return 1;
  };
  if (image == nullptr) return fail(error);

  std::vector<LiveChannel> live;
  std::vector<LiveChannel> all_live;  // also those of the nodes played through the node link
  // The demo's own state (unit presence, live values, ...) as the controller
  // keeps it; pcprog's start-up load zeroes it, so it is put back when
  // pcprog reports STARTUP.
  std::vector<uint8_t> controller_state;
  if (own_segment && opt.load_config) {
    varstore::Image view(image);
    varstore::Variables vars(view, varstore::read_dirs());
    vars.load_all();
    say("image loaded from the variable files");
  } else if (own_segment && opt.demo) {
    DemoSettings demo;
    demo.admin_user = opt.admin_user;
    const char* env = std::getenv(opt.password_env.c_str());
    bool generated = env == nullptr || *env == '\0';
    demo.admin_password = generated ? random_password(12) : std::string(env);
    if (demo.admin_password.empty()) return fail("cannot generate a password");
    if (demo.admin_password.size() > sizeof(dimg::profile_def::data_password) ||
        demo.admin_user.size() > sizeof(dimg::profile_def::username)) {
      return fail("the admin user name and password have at most 32 characters");
    }
    // The image's time fields are unsigned 32-bit seconds (until 2106-02-07).
    // The clock is the programs' own (common::clock), so a sandbox's clock offset
    // puts the image's times in the same year as theirs.
    demo.now = static_cast<uint32_t>(common::clock().now());
    live = fill_demo_image(image, demo);
    image->datalog.interval = static_cast<uint32_t>(opt.datalog_interval);
    all_live = live;
    if (opt.nodes_via_link) {
      // The remote nodes' values arrive through the node link.
      std::vector<LiveChannel> host_only;
      for (const LiveChannel& l : live)
        if (l.unit == 0) host_only.push_back(l);
      live.swap(host_only);
    }
    if (pcprog_supervised(opt)) {
      save_demo_as_defaults(image);
      const auto* bytes = reinterpret_cast<const uint8_t*>(image);
      controller_state.assign(bytes, bytes + dimg::kImageSize);
    }
    say("admin user: " + demo.admin_user);
    if (generated) {
      say("admin password (generated): " + demo.admin_password);
    } else {
      say("admin password: from $" + opt.password_env);
    }
  }
  std::string id_error;
  if (!common::write_shm_id_file(shmid, &id_error)) return fail("cannot write the id file: " + id_error);

  runtime::EventLoop loop;
  std::unique_ptr<Dispatcher> dispatcher;
  if (opt.dispatcher) {
    dispatcher = std::make_unique<Dispatcher>(loop, common::host_path("/var/log/dispatcher-events.log"), opt.dispatcher_ack);
    if (!dispatcher->open(opt.event_poll_ms)) return fail("cannot set up the dispatcher stand-in");
  }
  std::unique_ptr<ControllerLogs> logs;
  if (opt.write_logs) {
    LogSettings ls;
    ls.event_records_per_file = static_cast<std::size_t>(opt.event_file_records);
    ls.data_moments_per_pair = static_cast<std::size_t>(opt.data_file_moments);
    ls.own_units.push_back(0);
    if (!opt.nodes_via_link) {
      for (int u = 1; u < 32; ++u) ls.own_units.push_back(u);
    }
    logs = std::make_unique<ControllerLogs>(image, ls);
    const auto now = static_cast<uint32_t>(common::clock().now());
    logs->backfill(now, static_cast<uint32_t>(opt.log_history_hours) * 3600u,
                   [&](int unit, int channel, uint32_t t, float* value) {
                     for (std::size_t i = 0; i < all_live.size(); ++i) {
                       const LiveChannel& l = all_live[i];
                       if (l.unit != unit || l.channel != channel) continue;
                       // The past swings slowly: one step of the wave per 10 minutes
                       // (a period of about four hours), so a day's chart shows
                       // the curves rather than the live steps' quick swings.
                       const double step = static_cast<double>(static_cast<int64_t>(t) - static_cast<int64_t>(now)) / 600.0;
                       const dimg::channel_def& c = image->units[unit].channel[channel];
                       *value = live_sample(l, i, step, c.alarm_low, c.alarm_high).value;
                       return true;
                     }
                     return false;
                   });
    if (logs->moments_written() > 0) say("data log filled with " + std::to_string(logs->moments_written()) + " past moments");
    logs->boot(now);
    if (dispatcher) {
      dispatcher->set_on_event([&](const uint8_t* b, std::size_t n) {
        logs->on_queue_event(b, n, static_cast<uint32_t>(common::clock().now()));
      });
      dispatcher->set_on_alarm([&](const uint8_t* m, std::size_t n) {
        logs->on_node_alarm(m, n, static_cast<uint32_t>(common::clock().now()));
      });
    }
  }
  std::unique_ptr<LocalServices> services;
  if (opt.services) {
    ServiceSettings ss;
    ss.prog_port = opt.prog_port;
    ss.flash_port = opt.flash_port;
    ss.programming_file = opt.programming_file;
    ss.flash_dir = common::host_path("/var/tmp/molvosim/nodeflash");
    ss.log_path = common::host_path("/var/log/local-services.log");
    services = std::make_unique<LocalServices>(loop, image, ss);
    if (!services->open()) {
      if (dispatcher) dispatcher->close();
      return fail("cannot open the local services");
    }
  }

  std::unique_ptr<PcprogEcho> pcprog_echo;
  if (opt.pcprog_echo) {
    if (pcprog_supervised(opt)) {
      say("pcprog is supervised; no pcprog echo stand-in");
    } else {
      pcprog_echo = std::make_unique<PcprogEcho>(loop, opt.pcprog_echo_port,
                                                 common::host_path("/var/tmp/molvosim/pcprog-echo.ctl"),
                                                 common::host_path("/var/log/pcprog-echo.log"));
      if (!pcprog_echo->open()) {
        if (dispatcher) dispatcher->close();
        return fail("cannot open the pcprog echo stand-in");
      }
    }
  }

  Supervisor supervisor(loop, shmid, common::host_path("/var/log/supervisor.log"));
  supervisor.set_poll_all(opt.poll_all);
  supervisor.set_restart_policy(opt.restart);
  if (logs) {
    // A missed watchdog is an event of the event log, as on the appliance.
    supervisor.set_on_missed(
        [&](const std::string& program) { logs->watchdog_failure(program, static_cast<uint32_t>(common::clock().now())); });
  }
  if (!controller_state.empty()) {
    supervisor.set_on_startup([&](const std::string& program) {
      if (program != "pcprog") return;
      static const std::vector<bool> stored = stored_bytes();
      auto* bytes = reinterpret_cast<uint8_t*>(image);
      for (std::size_t i = 0; i < controller_state.size(); ++i) {
        if (!stored[i]) bytes[i] = controller_state[i];
      }
      say("controller state restored after pcprog's start-up load");
    });
  }
  if (!opt.no_children) {
    if (!opt.bin_dir.empty()) {
      for (const char* name : kSupervised) {
        std::string p = opt.bin_dir + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) supervisor.set_program(name, p);
      }
    }
    for (const auto& [name, path] : opt.children) {
      if (!supervisor.set_program(name, path)) usage_error("unknown child " + name);
    }
  }
  if (!supervisor.open_pipes()) {
    if (dispatcher) dispatcher->close();
    return fail("cannot set up the supervisor pipes");
  }
  supervisor.start_children();

  bool stopping = false;
  loop.watch(sig_fd, POLLIN, [&](short) {
    signalfd_siginfo si{};
    while (::read(sig_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo == SIGCHLD) {
        supervisor.reap();
      } else if (si.ssi_signo != SIGHUP) {
        say("stopping (signal " + std::to_string(si.ssi_signo) + ")");
        stopping = true;
        loop.stop();
      }
    }
  });
  uint64_t step = 0;
  if (!live.empty()) {
    loop.every(opt.live_ms, [&] { move_live_values(image, live, ++step, static_cast<uint32_t>(common::clock().now())); });
  }
  if (opt.clear_updates) {
    loop.every(1000, [&] {
      int n = take_over_host_updates(image);
      if (n > 0) say("took over " + std::to_string(n) + " update flag(s) of the host");
    });
  }
  loop.every(opt.watchdog_ms, [&] { supervisor.poll(); });
  if (logs) loop.every(1000, [&] { logs->tick(static_cast<uint32_t>(common::clock().now())); });

  char idhex[16];
  std::snprintf(idhex, sizeof idhex, "%x", static_cast<unsigned>(shmid));
  say("segment id " + std::to_string(shmid) + " (hex " + idhex + "), id file " + common::shm_id_file_path());
  say("sandbox root " + root);
  if (opt.services) {
    say("programming file service on 127.0.0.1:" + std::to_string(opt.prog_port) + ", node flash on 127.0.0.1:" +
        std::to_string(opt.flash_port));
  }
  say("ready");

  loop.run();
  (void)stopping;

  supervisor.stop_children(3000);
  pcprog_echo.reset();
  services.reset();
  if (dispatcher) dispatcher->close();
  common::detach_image(image);
  if (own_segment) {
    common::remove_segment(shmid);
    // The id file named the removed segment; take it away too.
    auto current = common::read_shm_id_file();
    if (current && *current == shmid) ::unlink(common::shm_id_file_path().c_str());
  }
  say("stopped");
  return 0;
}

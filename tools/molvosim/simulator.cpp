#include "simulator.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/device_image/layout.h"
#include "common/sandbox.h"
#include "common/shm.h"
#include "standin_script.h"
#include "util.h"
#include "varstore/registry.h"
#include "varstore/variables.h"

namespace molvosim {

namespace {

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

}  // namespace

bool supervises(const std::string& name) {
  for (const char* n : kSupervised) {
    if (name == n) return true;
  }
  return false;
}

namespace {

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

uint32_t now_seconds() { return static_cast<uint32_t>(common::clock().now()); }

}  // namespace

void usage_error(const std::string& text) {
  std::fprintf(stderr, "molvosim: %s\n(see molvosim --help)\n", text.c_str());
  std::exit(2);
}

Simulator::Simulator(Options opt) : opt_(std::move(opt)) {}

int Simulator::run() {
  if (!prepare_root() || !open_signal_fd() || !make_image()) return 1;
  if (opt_.dispatcher && !open_dispatcher()) return 1;
  if (opt_.write_logs) open_controller_logs();
  if (opt_.services && !open_local_services()) return 1;
  if (opt_.pcprog_echo && !open_pcprog_echo()) return 1;
  if (!open_supervisor()) return 1;
  arm_loop();
  announce();
  loop_.run();
  shut_down();
  return 0;
}

bool Simulator::prepare_root() {
  if (!opt_.root.empty()) {
    char resolved[PATH_MAX];
    make_dirs(opt_.root);
    if (::realpath(opt_.root.c_str(), resolved) == nullptr) usage_error("bad --root " + opt_.root);
    ::setenv("APPLIANCE_ROOT", resolved, 1);
    common::reload_sandbox_root();
  }
  if (!common::sandboxed()) usage_error("needs a sandbox root: --root DIR or APPLIANCE_ROOT");
  root_ = common::sandbox_root();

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
  if (!opt_.record_commands.empty()) {
    if (!install_record_commands(opt_.record_commands)) return false;
  } else if (opt_.record_standins) {
    install_record_standins();
  }
  if (opt_.programming_file.empty()) opt_.programming_file = common::host_path("/var/tmp/molvosim/programming.bin");
  {
    struct stat st {};
    if (::stat(opt_.programming_file.c_str(), &st) != 0) {
      replace_file(opt_.programming_file, demo_programming_file(), common::ReplaceOptions::with_mode(0600));
    }
  }
  return true;
}

bool Simulator::open_signal_fd() {
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    // A shell starts background jobs with SIGINT ignored; take it back.
    ::signal(s, SIG_DFL);
    sigaddset(&mask, s);
  }
  ::sigprocmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  sig_fd_ = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sig_fd_ < 0) {
    complain("signalfd: " + std::string(std::strerror(errno)));
    return false;
  }
  return true;
}

bool Simulator::make_image() {
  std::string error;
  shmid_ = opt_.reuse_id;
  own_segment_ = shmid_ < 0;
  if (own_segment_) {
    shmid_ = common::create_image_segment(&error);
    if (shmid_ < 0) {
      complain(error);
      return false;
    }
  }
  image_ = static_cast<dimg::molvo_def*>(common::attach_image(shmid_, &error));
  if (image_ == nullptr) return fail(error);

  if (own_segment_ && opt_.load_config) {
    varstore::Image view(image_);
    varstore::Variables vars(view, varstore::read_dirs());
    vars.load_all();
    say("image loaded from the variable files");
  } else if (own_segment_ && opt_.demo) {
    DemoSettings demo;
    demo.admin_user = opt_.admin_user;
    const char* env = std::getenv(opt_.password_env.c_str());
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
    demo.now = now_seconds();
    live_ = fill_demo_image(image_, demo);
    image_->datalog.interval = static_cast<uint32_t>(opt_.datalog_interval);
    all_live_ = live_;
    if (opt_.nodes_via_link) {
      // The remote nodes' values arrive through the node link.
      std::vector<LiveChannel> host_only;
      for (const LiveChannel& l : live_)
        if (l.unit == 0) host_only.push_back(l);
      live_.swap(host_only);
    }
    if (pcprog_supervised()) {
      save_demo_as_defaults(image_);
      const auto* bytes = reinterpret_cast<const uint8_t*>(image_);
      controller_state_.assign(bytes, bytes + dimg::kImageSize);
    }
    say("admin user: " + demo.admin_user);
    if (generated) {
      say("admin password (generated): " + demo.admin_password);
    } else {
      say("admin password: from $" + opt_.password_env);
    }
  }
  std::string id_error;
  if (!common::write_shm_id_file(shmid_, &id_error)) return fail("cannot write the id file: " + id_error);
  return true;
}

bool Simulator::open_dispatcher() {
  dispatcher_ = std::make_unique<Dispatcher>(loop_, common::host_path("/var/log/dispatcher-events.log"),
                                             opt_.dispatcher_ack);
  if (!dispatcher_->open(opt_.event_poll_ms)) return fail("cannot set up the dispatcher stand-in");
  return true;
}

void Simulator::open_controller_logs() {
  LogSettings ls;
  ls.event_records_per_file = static_cast<std::size_t>(opt_.event_file_records);
  ls.data_moments_per_pair = static_cast<std::size_t>(opt_.data_file_moments);
  ls.own_units.push_back(0);
  if (!opt_.nodes_via_link) {
    for (int u = 1; u < 32; ++u) ls.own_units.push_back(u);
  }
  logs_ = std::make_unique<ControllerLogs>(image_, ls);
  const uint32_t now = now_seconds();
  logs_->backfill(now, static_cast<uint32_t>(opt_.log_history_hours) * 3600u,
                  [&](int unit, int channel, uint32_t t, float* value) {
                    for (std::size_t i = 0; i < all_live_.size(); ++i) {
                      const LiveChannel& l = all_live_[i];
                      if (l.unit != unit || l.channel != channel) continue;
                      // The past swings slowly: one step of the wave per 10 minutes
                      // (a period of about four hours), so a day's chart shows
                      // the curves rather than the live steps' quick swings.
                      const double step =
                          static_cast<double>(static_cast<int64_t>(t) - static_cast<int64_t>(now)) / 600.0;
                      const dimg::channel_def& c = image_->units[unit].channel[channel];
                      *value = live_sample(l, i, step, c.alarm_low, c.alarm_high).value;
                      return true;
                    }
                    return false;
                  });
  if (logs_->moments_written() > 0) say("data log filled with " + std::to_string(logs_->moments_written()) + " past moments");
  logs_->boot(now);
  if (dispatcher_) {
    dispatcher_->set_on_event([this](const uint8_t* b, std::size_t n) { logs_->on_queue_event(b, n, now_seconds()); });
    dispatcher_->set_on_alarm([this](const uint8_t* m, std::size_t n) { logs_->on_node_alarm(m, n, now_seconds()); });
  }
}

bool Simulator::open_local_services() {
  ServiceSettings ss;
  ss.prog_port = opt_.prog_port;
  ss.flash_port = opt_.flash_port;
  ss.programming_file = opt_.programming_file;
  ss.flash_dir = common::host_path("/var/tmp/molvosim/nodeflash");
  ss.log_path = common::host_path("/var/log/local-services.log");
  services_ = std::make_unique<LocalServices>(loop_, image_, ss);
  if (!services_->open()) return fail_after_dispatcher("cannot open the local services");
  return true;
}

bool Simulator::open_pcprog_echo() {
  if (pcprog_supervised()) {
    say("pcprog is supervised; no pcprog echo stand-in");
    return true;
  }
  pcprog_echo_ = std::make_unique<PcprogEcho>(loop_, opt_.pcprog_echo_port,
                                              common::host_path("/var/tmp/molvosim/pcprog-echo.ctl"),
                                              common::host_path("/var/log/pcprog-echo.log"));
  if (!pcprog_echo_->open()) return fail_after_dispatcher("cannot open the pcprog echo stand-in");
  return true;
}

bool Simulator::open_supervisor() {
  supervisor_ = std::make_unique<Supervisor>(loop_, shmid_, common::host_path("/var/log/supervisor.log"));
  Supervisor& supervisor = *supervisor_;
  supervisor.set_poll_all(opt_.poll_all);
  supervisor.set_restart_policy(opt_.restart);
  if (logs_) {
    // A missed watchdog is an event of the event log, as on the appliance.
    supervisor.set_on_missed([this](const std::string& program) { logs_->watchdog_failure(program, now_seconds()); });
  }
  if (!controller_state_.empty()) {
    supervisor.set_on_startup([this](const std::string& program) { restore_controller_state(program); });
  }
  if (!opt_.no_children) {
    if (!opt_.bin_dir.empty()) {
      for (const char* name : kSupervised) {
        std::string p = opt_.bin_dir + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) supervisor.set_program(name, p);
      }
    }
    for (const auto& [name, path] : opt_.children) {
      if (!supervisor.set_program(name, path)) usage_error("unknown child " + name);
    }
  }
  if (!supervisor.open_pipes()) return fail_after_dispatcher("cannot set up the supervisor pipes");
  supervisor.start_children();
  return true;
}

void Simulator::arm_loop() {
  // Signals arrive through a descriptor in the loop.
  loop_.watch(sig_fd_, POLLIN, [this](short) {
    signalfd_siginfo si{};
    while (::read(sig_fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo == SIGCHLD) {
        supervisor_->reap();
      } else if (si.ssi_signo != SIGHUP) {
        say("stopping (signal " + std::to_string(si.ssi_signo) + ")");
        loop_.stop();
      }
    }
  });
  if (!live_.empty()) {
    loop_.every(opt_.live_ms, [this] { move_live_values(image_, live_, ++live_step_, now_seconds()); });
  }
  if (opt_.clear_updates) {
    loop_.every(1000, [this] {
      int n = take_over_host_updates(image_);
      if (n > 0) say("took over " + std::to_string(n) + " update flag(s) of the host");
    });
  }
  loop_.every(opt_.watchdog_ms, [this] { supervisor_->poll(); });
  if (logs_) loop_.every(1000, [this] { logs_->tick(now_seconds()); });
}

void Simulator::announce() const {
  char idhex[16];
  std::snprintf(idhex, sizeof idhex, "%x", static_cast<unsigned>(shmid_));
  say("segment id " + std::to_string(shmid_) + " (hex " + idhex + "), id file " + common::shm_id_file_path());
  say("sandbox root " + root_);
  if (opt_.services) {
    say("programming file service on 127.0.0.1:" + std::to_string(opt_.prog_port) + ", node flash on 127.0.0.1:" +
        std::to_string(opt_.flash_port));
  }
  say("ready");
}

void Simulator::shut_down() {
  supervisor_->stop_children(3000);
  pcprog_echo_.reset();
  services_.reset();
  if (dispatcher_) dispatcher_->close();
  common::detach_image(image_);
  image_ = nullptr;
  if (own_segment_) {
    common::remove_segment(shmid_);
    // The id file named the removed segment; take it away too.
    auto current = common::read_shm_id_file();
    if (current && *current == shmid_) ::unlink(common::shm_id_file_path().c_str());
  }
  say("stopped");
}

bool Simulator::pcprog_supervised() const {
  if (opt_.no_children) return false;
  for (const auto& child : opt_.children) {
    if (child.first == "pcprog") return true;
  }
  return !opt_.bin_dir.empty() && ::access((opt_.bin_dir + "/pcprog").c_str(), X_OK) == 0;
}

void Simulator::restore_controller_state(const std::string& program) {
  if (program != "pcprog") return;
  static const std::vector<bool> stored = stored_bytes();
  auto* bytes = reinterpret_cast<uint8_t*>(image_);
  for (std::size_t i = 0; i < controller_state_.size(); ++i) {
    if (!stored[i]) bytes[i] = controller_state_[i];
  }
  say("controller state restored after pcprog's start-up load");
}

bool Simulator::fail(const std::string& text) {
  complain(text);
  if (image_ != nullptr) common::detach_image(image_);
  image_ = nullptr;
  if (own_segment_) common::remove_segment(shmid_);
  return false;
}

bool Simulator::fail_after_dispatcher(const std::string& text) {
  if (dispatcher_) dispatcher_->close();
  return fail(text);
}

}  // namespace molvosim

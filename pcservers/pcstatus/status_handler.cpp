/*
 * Implements the status server's callbacks for the link server. It chooses how long each wait
 * lasts and keeps the image's time fields current after every wait. It runs the poll list and log
 * updates on idle ticks and answers the clients' requests. A single deadline, tick_due_ms_, is
 * pushed back by client traffic and by connection changes. It is pulled earlier when the client
 * count shortens the tick, and an idle tick fires once it has passed. Poll subscriptions are tied
 * to sockets and dropped when their client goes away.
 */
#include "pcservers/pcstatus/status_handler.h"

#include <strings.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/env_setting.h"
#include "common/clock.h"
#include "common/device_image/molvo_def.h"
#include "common/sandbox.h"
#include "common/secrets.h"
#include "runtime/debuglog.h"
#include "pcservers/pclink/listings.h"
#include "pcservers/pclink/packet.h"
#include "common/text_format.h"

namespace pcstatus {

namespace {

using common::format;

// Compares only the first three letters, ignoring case, so any word starting with "pol" is poll
// and any starting with "unp" is unpoll.
bool is(const std::string& word, const char* command) { return ::strncasecmp(word.c_str(), command, 3) == 0; }

// Millisecond settings are bounded to between 1 ms and one hour.
int env_ms(const char* name, int fallback) { return common::env_int(name, fallback, 1, 3600000); }

int64_t now_ms() { return common::clock().monotonic_ms(); }

// The file whose file system "dfree" reports.
constexpr const char* kDfreeFile = "/part2/etc2/IPADDRESS";

}  // namespace

Timing timing_from_env() {
  Timing t;
  t.idle_wait_ms = env_ms("PCSTATUS_IDLE_WAIT_MS", t.idle_wait_ms);
  t.tick_ms = env_ms("PCSTATUS_TICK_MS", t.tick_ms);
  t.log_ticks = log_update_ticks();
  return t;
}

StatusHandler::StatusHandler(varstore::Image& image, Timing timing)
    : image_(image),
      timing_(timing),
      updates_(reinterpret_cast<dimg::molvo_def*>(image.base()), static_cast<uint32_t>(common::clock().now()),
               timing.log_ticks) {
  // Nobody is connected at start, so the first tick is due one idle wait later.
  tick_due_ms_ = now_ms() + timing_.idle_wait_ms;
}

int StatusHandler::current_wait_ms(const pclink::Server& server) const {
  // No clients: the long idle wait. With clients: the configured tick if positive, else 500 or
  // 1500 ms by debug level.
  if (server.client_count() == 0) return timing_.idle_wait_ms;
  if (timing_.tick_ms > 0) return timing_.tick_ms;
  return runtime::debug_level() <= 2 ? 500 : 1500;
}

int StatusHandler::wait_ms(pclink::Server& server) {
  // A change in the number of clients changes the length of a tick.
  const int64_t latest = now_ms() + current_wait_ms(server);
  // Only ever pulls the deadline earlier. For example, a deadline 15 s away becomes 500 ms away
  // once a client is connected with a 500 ms tick.
  if (tick_due_ms_ > latest) tick_due_ms_ = latest;
  // Never negative: a passed deadline gives 0, so the wait returns at once.
  const int wait = static_cast<int>(std::max<int64_t>(0, tick_due_ms_ - now_ms()));
  runtime::dbgln(5, "Using timeout of %d seconds and %d microseconds", wait / 1000, (wait % 1000) * 1000);
  return wait;
}

void StatusHandler::after_wait(pclink::Server& server) {
  auto* img = reinterpret_cast<dimg::molvo_def*>(image_.base());
  if (img != nullptr) {
    // Runs after every wait, due or not, so the image's time and DST flag follow the clock even
    // between ticks.
    const time_t now = static_cast<time_t>(common::clock().now());
    struct tm local {};
    ::localtime_r(&now, &local);
    img->system.time = static_cast<uint32_t>(now);  // unsigned 32-bit field: until 2106
    img->system.in_dst = local.tm_isdst > 0 ? 1 : 0;
  }
  if (now_ms() >= tick_due_ms_) {
    idle_tick(server);
    // The next deadline is taken after the tick's work, so a slow tick does not cause back-to-back
    // ticks.
    tick_due_ms_ = now_ms() + current_wait_ms(server);
  }
}

void StatusHandler::on_data(pclink::Server& server, int fd) {
  const int index = server.slot_index(fd);
  if (pclink::ClientSlot* s = server.mutable_slot(fd)) {
    runtime::dbgln(7, "Setting access time for client number %d", index);
    // Last access is kept in wall-clock seconds, unlike the monotonic deadline.
    s->last_access = static_cast<time_t>(common::clock().now());
  } else {
    runtime::dbgln(7, "Client number %d invalid", index);
  }
  // Client traffic delays the next idle tick.
  tick_due_ms_ = now_ms() + current_wait_ms(server);
}

void StatusHandler::on_client_added(pclink::Server& server, const pclink::ClientSlot& slot) {
  if (pclink::ClientSlot* s = server.mutable_slot(slot.socket)) s->last_access = s->connected_at;
  tick_due_ms_ = now_ms() + current_wait_ms(server);
}

void StatusHandler::on_client_removed(pclink::Server& server, const pclink::ClientSlot& slot) {
  runtime::dbgln(5, "Removing all polls on socket %d", slot.socket);
  // Every subscription of the socket goes whatever its count, so a later connection on the same fd
  // starts with none.
  for (const PollEntry& e : polls_.remove_socket(slot.socket)) {
    runtime::dbgln(5, "Removed poll for %d %d %d %s, on socket %d", e.group, e.slave, e.channel, e.field->name,
                e.socket);
  }
  tick_due_ms_ = now_ms() + current_wait_ms(server);
}

void StatusHandler::idle_tick(pclink::Server& server) {
  // Polls run only while clients are connected; the log ticker counts every idle tick, with or
  // without clients.
  if (server.client_count() > 0) run_polls(server);
  if (updates_.tick()) run_log_updates(server);
}

void StatusHandler::run_polls(pclink::Server& server) {
  runtime::dbgln(5, "Running poll list...");
  for (const PollEntry& e : polls_.tick()) {
    const std::string reply = image_.get(e.group, e.slave, e.channel, e.field->name);
    runtime::dbgln(6, "Sending Reply: '%s'", reply.c_str());
    server.send_to(e.socket, pclink::frame(reply));
  }
}

void StatusHandler::run_log_updates(pclink::Server& server) {
  runtime::dbgln(3, "Time to send log updates...");
  // With nobody connected the marks jump to now, so records written in the meantime are not sent
  // to the next client.
  if (server.client_count() == 0) {
    runtime::dbgln(4, "No one logged in, skipping updates.");
    updates_.skip_to(static_cast<uint32_t>(common::clock().now()));
    return;
  }
  const char* what = "DATALOG";
  // what is captured by reference, so the same sender logs DATALOG or EVENTLOG according to the
  // phase it is called in.
  auto send = [&server, &what](const std::string& framed) {
    // Sockets are collected first and then written to; slots whose socket is 0 or below are
    // skipped.
    std::vector<int> fds;
    for (const pclink::ClientSlot& s : server.slots()) {
      if (s.socket > 0) fds.push_back(s.socket);
    }
    for (int fd : fds) {
      runtime::dbgln(5, "Sending to client #%d", fd);
      if (server.send_to(fd, framed)) {
        runtime::dbgln(6, "%s: Wrote %d chars to fd %d", what, static_cast<int>(framed.size()), fd);
      } else {
        runtime::dbgln(1, "pc_status_sock log update write to fd %d failed", fd);
      }
    }
  };
  const auto* img = reinterpret_cast<const dimg::molvo_def*>(image_.base());
  // Same enable check as send_data; data moments go out before event records.
  if (img == nullptr || img->datalog.enable != 0) {
    runtime::dbgln(3, "Sending DATALOG update...");
    const int points = updates_.send_data(send);
    if (points > 0) {
      runtime::dbgln(3, "Sent %d points.", points);
    } else {
      runtime::dbgln(3, "No updates to send.");
    }
  }
  what = "EVENTLOG";
  runtime::dbgln(3, "Sending EVENTLOG update...");
  const int events = updates_.send_events(send);
  if (events > 0) {
    runtime::dbgln(3, "Sent %d events.", events);
  } else {
    runtime::dbgln(3, "No updates to send.");
  }
}

const varstore::Field* StatusHandler::readable_field(const pclink::Request& r) const {
  const varstore::Field* f = varstore::find_field(r.group, r.name);
  // Secret fields are unreadable here at any access level, and a missing record makes the request
  // unreadable too.
  if (f == nullptr || common::is_secret_field(r.group, f->name)) return nullptr;
  if (image_.record(r.group, r.slave, r.channel) == nullptr) return nullptr;
  return f;
}

std::string StatusHandler::get(const pclink::Request& r) const {
  if (readable_field(r) == nullptr) {
    const std::string key = varstore::variable_key(r.group, r.slave, r.channel, r.name);
    runtime::dbgln(1, "ERROR Unknown Request (%s)", key.c_str());
    // Unknown, secret and missing-record requests all get this one reply, naming the variable by
    // its key.
    return "ERROR Unknown Request (" + key + ")\n";
  }
  return image_.get(r.group, r.slave, r.channel, r.name);
}

std::string StatusHandler::poll(int fd, const pclink::Request& r) {
  const varstore::Field* f = readable_field(r);
  if (f == nullptr) {
    runtime::dbgln(1, "Invalid Poll: %d %d %d %s", r.group, r.slave, r.channel, r.name.c_str());
    return "ERROR\n";
  }
  bool merged = false;
  // The request's frequency is used only when a new entry is created.
  const PollEntry& e = polls_.add(fd, r.group, r.slave, r.channel, f, r.frequency, &merged);
  if (merged) {
    runtime::dbgln(5, "Updated count on poll for %d %d %d %s on socket %d to %d", e.group, e.slave, e.channel,
                f->name, fd, e.count);
  } else {
    runtime::dbgln(5, "Added New Poll for %d %d %d %s, at freq %d on socket %d\n", e.group, e.slave, e.channel,
                f->name, e.frequency, fd);
  }
  return "OK\n";
}

std::string StatusHandler::unpoll(int fd, const pclink::Request& r) {
  const varstore::Field* f = varstore::find_field(r.group, r.name);
  int left = 0;
  // Unpoll needs only a known field and a matching subscription, not an existing record.
  if (f == nullptr || !polls_.remove(fd, r.group, r.slave, r.channel, f, &left)) return "ERROR\n";
  if (left == 0) {
    runtime::dbgln(5, "Removed poll for %d %d %d %s, on socket %d", r.group, r.slave, r.channel, f->name, fd);
  } else {
    runtime::dbgln(5, "Lowered usage on poll for %d %d %d %s on socket %d to %d", r.group, r.slave, r.channel,
                f->name, fd, left);
  }
  return "OK\n";
}

std::string StatusHandler::diag(pclink::Server& server, const pclink::Request& r) const {
  const std::string& sub = r.name;
  if (is(sub, "uptime")) {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return "diag uptime ERROR\n";
    return format("diag uptime %ld\n", static_cast<long>(si.uptime));
  }
  if (is(sub, "dfree")) {
    struct statfs sf {};
    if (::statfs(common::host_path(kDfreeFile).c_str(), &sf) != 0) return "diag dfree ERROR\n";
    // f_bfree and f_blocks are counts of file-system blocks.
    return format("diag dfree %llu %llu\n", static_cast<unsigned long long>(sf.f_bfree),
                  static_cast<unsigned long long>(sf.f_blocks));
  }
  if (is(sub, "rfree")) {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return "diag rfree ERROR\n";
    // freeram is in units of mem_unit bytes, so the product is in bytes.
    return format("diag rfree %llu\n",
                  static_cast<unsigned long long>(si.freeram) * static_cast<unsigned long long>(si.mem_unit));
  }
  if (is(sub, "plist")) {
    std::string out = "diag plist\n";
    for (const PollEntry& e : polls_.entries()) {
      const pclink::ClientSlot* s = server.slot_of(e.socket);
      const std::string owner =
          s != nullptr ? format("%s %d", s->peer_text.c_str(), s->profile) : std::string("ERROR -1");
      out += format("%d %s %d %d %d %d %d %s\n", e.socket, owner.c_str(), e.count, e.frequency, e.group, e.slave,
                    e.channel, e.field->name);
    }
    return out;
  }
  if (is(sub, "ulist")) {
    std::string out = "diag ulist\n";
    const auto* img = reinterpret_cast<const dimg::molvo_def*>(image_.base());
    for (const pclink::ClientSlot& s : server.slots()) {
      if (s.socket <= 0) continue;
      std::string user = "localhost";
      // A profile outside the table, or a missing image, shows the user as localhost.
      if (s.profile >= 0 && s.profile < dimg::kNumProfiles && img != nullptr) {
        const char* u = img->profiles[s.profile].username;
        user.assign(u, strnlen(u, sizeof img->profiles[s.profile].username));
      }
      // time_t is 64 bits; `long` is 32 bits on i386 and would end in 2038.
      out += format("%d %s %d %s %d %lld %lld\n", s.socket, s.peer_text.c_str(), s.profile, user.c_str(), s.level,
                    static_cast<long long>(s.connected_at), static_cast<long long>(s.last_access));
    }
    return out;
  }
  return format("Unknown Diagnostic command: '%s'\n", sub.c_str());
}

pclink::Reply StatusHandler::handle(pclink::Server& server, int fd, const std::string& request) {
  // Parsed with the frequency form so that poll requests carry their frequency.
  const pclink::Request r = pclink::parse_request(request, pclink::RequestForm::kFrequency);
  pclink::Reply reply;
  const std::string& c = r.command;
  // Each command is matched by its first three letters, so "getall" is get and "diagnose" is diag.
  if (is(c, "poll")) {
    reply.text = poll(fd, r);
  } else if (is(c, "unpoll")) {
    reply.text = unpoll(fd, r);
  } else if (is(c, "get")) {
    reply.text = get(r);
  } else if (is(c, "list")) {
    reply.text = pclink::list_reply(r.group);
  } else if (is(c, "version")) {
    reply.text = pclink::version_reply();
  } else if (is(c, "groups")) {
    reply.text = pclink::groups_reply();
  } else if (is(c, "diag")) {
    reply.text = diag(server, r);
  } else {
    reply.text = format("Unknown command: '%s'  group: %d  slave: %d  channel: %d  var:'%s'\n", c.c_str(), r.group,
                        r.slave, r.channel, r.name.c_str());
  }
  // to_all is never set here, so every reply goes only to the requester.
  return reply;
}

}  // namespace pcstatus

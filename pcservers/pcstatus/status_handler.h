// The command layer of the status server on the PC link: get, poll,
// unpoll, list, version, groups and diag; the poll list and the log updates
// run on the idle ticks of the loop, and every pass stores the clock fields
// of the image.
#pragma once

#include <cstdint>
#include <string>

#include "pcservers/pclink/packet.h"
#include "pcservers/pclink/server.h"
#include "varstore/registry.h"
#include "pcservers/pcstatus/log_updates.h"
#include "pcservers/pcstatus/polls.h"

namespace pcstatus {

struct Timing {
  int idle_wait_ms = 15000;  // wait with no client connected
  int tick_ms = -1;          // wait with clients; -1: 500 ms at debug levels 0-2, else 1500 ms
  int log_ticks = kLogUpdateTicks;
};

// PCSTATUS_IDLE_WAIT_MS, PCSTATUS_TICK_MS and PCSTATUS_LOG_TICKS over the defaults.
Timing timing_from_env();

class StatusHandler : public pclink::CommandHandler {
 public:
  StatusHandler(varstore::Image& image, Timing timing);

  pclink::Reply handle(pclink::Server& server, int fd, const std::string& request) override;
  int wait_ms(pclink::Server& server) override;
  void after_wait(pclink::Server& server) override;
  void on_idle(pclink::Server&) override {}
  void on_data(pclink::Server& server, int fd) override;
  void on_client_added(pclink::Server& server, const pclink::ClientSlot& slot) override;
  void on_client_removed(pclink::Server& server, const pclink::ClientSlot& slot) override;

  // One idle tick: the polls (while clients are connected) and the log
  // update ticker.
  void idle_tick(pclink::Server& server);

  // The command replies (unframed).
  std::string poll(int fd, const pclink::Request& r);
  std::string unpoll(int fd, const pclink::Request& r);
  std::string get(const pclink::Request& r) const;
  std::string diag(pclink::Server& server, const pclink::Request& r) const;

  const PollList& polls() const { return polls_; }
  LogUpdater& log_updater() { return updates_; }

 private:
  void run_polls(pclink::Server& server);
  void run_log_updates(pclink::Server& server);
  int current_wait_ms(const pclink::Server& server) const;
  // The field a get or poll may address: known in the group, not secret, and
  // the record inside the bounds of the image. nullptr otherwise.
  const varstore::Field* readable_field(const pclink::Request& r) const;

  varstore::Image& image_;
  Timing timing_;
  PollList polls_;
  LogUpdater updates_;
  // Idle ticks are timed by a deadline that client traffic pushes back (the
  // watchdog pipe answered in the same wait does not).
  int64_t tick_due_ms_ = 0;
};

}  // namespace pcstatus

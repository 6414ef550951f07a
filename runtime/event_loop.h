// The one poll loop of the daemons and the simulator: descriptor watches,
// periodic and one-shot timers, and nothing else. Nothing busy-waits: each
// pass sleeps in poll() until a watched descriptor is ready, the next timer
// is due or a signal arrives (timeout -1 when no timer is pending).
//
//   runtime::EventLoop loop;
//   loop.watch(listen_fd, POLLIN, [&](short) { accept_one(); });
//   auto deadline = loop.after(30000, [&] { drop_login(fd); });
//   loop.rearm(deadline, 30000);      // the client said something: 30 s more
//   loop.every(500, [&] { tick(); });
//   loop.run();                       // until stop() or a stop signal
//
// Time is the monotonic milliseconds of the clock seam
// (common::clock().monotonic_ms()), so a test drives the timers with a
// common::FakeClock and run_once(0); the wait itself is poll()'s timeout.
//
// Order within one pass: first the handlers of the ready descriptors (in
// ascending descriptor order), then the timers that are due, earliest due
// first; timers due at the same millisecond run in the order they were
// created. A periodic timer that fell behind (a long handler, a stopped
// process) runs once and skips the periods it missed; its next due time
// stays on its grid.
//
// Handlers may watch, unwatch, add, cancel or re-arm anything, themselves
// included, while the loop dispatches:
// - a descriptor unwatched by an earlier handler of the same pass is not
//   called; one unwatched and watched again in the same pass (a closed
//   socket whose number an accept reused) is not called with the readiness
//   of the old one;
// - a ready descriptor whose events were changed is called only for the
//   events it still asks for (errors and hang-ups always);
// - a timer cancelled or re-armed by an earlier handler of the same pass
//   does not run in it; a timer created or re-armed during a pass runs in a
//   later pass at the earliest, even with delay 0 (no handler can starve
//   the descriptors);
// - a one-shot timer may re-arm itself from its own handler (it is pending
//   again) or cancel itself; a handler object stays alive until its call
//   returns, whatever the call removes.
// A watched descriptor that poll() reports invalid (POLLNVAL: closed
// without unwatch) is passed to its handler once and then unwatched, so a
// forgotten unwatch cannot make the loop spin.
//
// run() also returns once runtime::shutdown_requested() is set
// (runtime/signals.h): a stop signal interrupts poll() with EINTR (the
// signal plans install their handlers without SA_RESTART), and a signal
// that arrives just before poll() is seen through the shutdown wake pipe,
// which every loop watches.
//
// One loop belongs to one thread.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace runtime {

class EventLoop {
 public:
  using FdHandler = std::function<void(short revents)>;
  using TimerHandler = std::function<void()>;
  // Names one timer; 0 is no timer. Ids are never reused within a loop.
  using TimerId = uint64_t;
  static constexpr TimerId kNoTimer = 0;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches fd for `events` (POLLIN, POLLOUT); replaces an earlier watch of
  // fd. The handler gets the ready events (with POLLERR, POLLHUP, POLLNVAL).
  void watch(int fd, short events, FdHandler handler);
  // Changes the events of a watched fd (no effect when fd is not watched).
  void set_events(int fd, short events);
  void unwatch(int fd);
  bool watching(int fd) const;

  // Calls handler every `interval_ms` (> 0), first after one interval.
  // kNoTimer (and nothing scheduled) for an interval of 0 or less.
  TimerId every(int64_t interval_ms, TimerHandler handler);
  // Calls handler once, after `delay_ms` (negative counts as 0).
  TimerId after(int64_t delay_ms, TimerHandler handler);
  // Takes a pending timer away. False when it is not pending (fired
  // one-shot, cancelled, kNoTimer).
  bool cancel(TimerId id);
  // Moves a pending timer's next due time to now + delay_ms; a periodic
  // timer then keeps its interval from there. A one-shot may re-arm itself
  // from its own handler. False when the timer is not pending.
  bool rearm(TimerId id, int64_t delay_ms);
  bool pending(TimerId id) const;
  // Milliseconds until the timer is due (0 when overdue); -1 when it is not
  // pending.
  int64_t remaining_ms(TimerId id) const;

  // Runs passes until stop() is called or shutdown is requested. False
  // when poll() failed (other than EINTR; errno tells).
  bool run();
  // One pass: waits at most `max_wait_ms` (-1: until something happens;
  // 0: does not sleep) and runs the handlers of what is ready and due.
  // Returns the number of handlers called, -1 when poll() failed (other
  // than EINTR). A call of stop() ends the pass after the current handler.
  int run_once(int64_t max_wait_ms = -1);
  // Ends run() (and the current pass) after the handler that calls it.
  void stop() { stop_ = true; }

  // Called in every pass right after the wait, before any handler, with
  // what the wait gave: the number of watched descriptors that are ready
  // (the shutdown wake pipe not counted), 0 when it timed out, -1 when
  // poll() failed or a signal interrupted it (errno tells). A call of
  // stop() from the hook ends the pass before any handler. For loops that
  // report or act on each wake as a whole (the PC servers' debug lines);
  // an empty function removes it.
  void set_wake_hook(std::function<void(int ready)> hook) { wake_hook_ = std::move(hook); }

  // The wait of the next pass, capped at max_wait_ms (-1: no cap): 0 when a
  // timer is due, -1 when nothing is pending and there is no cap.
  int64_t next_wait_ms(int64_t max_wait_ms = -1) const;

  // Monotonic milliseconds of the clock seam.
  static int64_t now_ms();

 private:
  struct Watch {
    short events;
    uint64_t serial;  // changes with every watch(): a reused number is another watch
    std::shared_ptr<FdHandler> handler;
  };
  struct Timer {
    int64_t interval_ms;  // 0: once
    int64_t due_ms;
    bool queued;          // in queue_ (false while a one-shot runs)
    uint64_t armed;       // changes with every (re)arm: a re-armed timer is not the one a pass saw due
    std::shared_ptr<TimerHandler> handler;
  };

  TimerId add_timer(int64_t interval_ms, int64_t due_ms, TimerHandler handler);
  int dispatch_fds(const std::vector<pollfd>& fds, const std::vector<uint64_t>& serials, std::size_t count);
  int dispatch_timers();

  std::map<int, Watch> watches_;
  std::map<TimerId, Timer> timers_;
  std::set<std::pair<int64_t, TimerId>> queue_;  // (due, id) of the queued timers
  TimerId last_id_ = 0;
  uint64_t last_serial_ = 0;
  uint64_t last_armed_ = 0;
  bool stop_ = false;
  std::function<void(int ready)> wake_hook_;
  std::vector<pollfd> fds_;
  std::vector<uint64_t> serials_;
  std::vector<std::pair<TimerId, uint64_t>> due_;  // (id, armed) of the timers a pass runs
};

}  // namespace runtime

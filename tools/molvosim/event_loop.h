// The simulator's single poll loop: descriptors with handlers and periodic
// timers. Nothing busy-waits: poll() sleeps until a descriptor is ready or
// the next timer is due.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace molvosim {

class EventLoop {
 public:
  using FdHandler = std::function<void(short revents)>;
  using TimerHandler = std::function<void()>;

  // Watches fd for `events` (POLLIN, POLLOUT); replaces an earlier watch.
  void watch(int fd, short events, FdHandler handler);
  void set_events(int fd, short events);
  void unwatch(int fd);

  // Calls handler every `interval_ms` (> 0), first after one interval.
  void every(int64_t interval_ms, TimerHandler handler);
  // Calls handler once, after `delay_ms` (>= 0).
  void after(int64_t delay_ms, TimerHandler handler);

  // Runs until stop() is called.
  void run();
  void stop() { running_ = false; }

  static int64_t now_ms();

 private:
  struct Watch {
    short events;
    FdHandler handler;
  };
  struct Timer {
    int64_t interval_ms;  // 0: once
    int64_t due_ms;
    TimerHandler handler;
  };
  std::map<int, Watch> watches_;
  std::vector<Timer> timers_;
  bool running_ = false;
};

}  // namespace molvosim

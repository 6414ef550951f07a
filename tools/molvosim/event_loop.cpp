/*
 * Runs a single-threaded poll loop. watch and unwatch keep a map from descriptor to events and
 * handler, and every and after append timers. run polls with a timeout set by the nearest due
 * timer, then calls the handlers of ready descriptors and then the due timers. Handlers may change
 * watches or timers, or call stop, while run is active.
 */
#include "event_loop.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace molvosim {

int64_t EventLoop::now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void EventLoop::watch(int fd, short events, FdHandler handler) {
  watches_[fd] = Watch{events, std::move(handler)};
}

void EventLoop::set_events(int fd, short events) {
  auto it = watches_.find(fd);
  if (it != watches_.end()) it->second.events = events;
}

void EventLoop::unwatch(int fd) { watches_.erase(fd); }

void EventLoop::every(int64_t interval_ms, TimerHandler handler) {
  if (interval_ms <= 0) return;
  timers_.push_back(Timer{interval_ms, now_ms() + interval_ms, std::move(handler)});
}

void EventLoop::after(int64_t delay_ms, TimerHandler handler) {
  timers_.push_back(Timer{0, now_ms() + (delay_ms > 0 ? delay_ms : 0), std::move(handler)});
}

void EventLoop::run() {
  running_ = true;
  std::vector<pollfd> fds;
  while (running_) {
    int64_t now = now_ms();
    // With no timers the timeout stays at -1, so poll blocks until a descriptor is ready.
    int timeout = -1;
    for (const Timer& t : timers_) {
      int64_t wait = t.due_ms > now ? t.due_ms - now : 0;
      if (timeout < 0 || wait < timeout) timeout = static_cast<int>(wait);
    }
    fds.clear();
    for (const auto& [fd, w] : watches_) fds.push_back(pollfd{fd, w.events, 0});
    int n = ::poll(fds.data(), fds.size(), timeout);
    // A poll error other than an interrupted call ends run even without stop.
    if (n < 0 && errno != EINTR) return;
    if (n > 0) {
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        // A handler may have removed or replaced this watch.
        auto it = watches_.find(p.fd);
        if (it == watches_.end()) continue;
        // The handler is copied first because it may unwatch or replace its own watch, which would
        // destroy the stored function during the call.
        FdHandler h = it->second.handler;
        h(p.revents);
        if (!running_) return;
      }
    }
    now = now_ms();
    bool fired_once = false;
    // Catch-up example: a timer with interval 500 and due at 1000, reached at 2300 after a stall,
    // moves to 2500 and runs once. The handler is copied because adding a timer can reallocate
    // timers_.
    for (std::size_t i = 0; i < timers_.size(); ++i) {
      if (timers_[i].due_ms > now) continue;
      TimerHandler h = timers_[i].handler;
      if (timers_[i].interval_ms == 0) {
        // Done after this call; removed below.
        timers_[i].due_ms = INT64_MAX;
        fired_once = true;
      } else {
        // Skip missed periods instead of firing a burst after a stall.
        while (timers_[i].due_ms <= now) timers_[i].due_ms += timers_[i].interval_ms;
      }
      h();
      if (!running_) return;
    }
    if (fired_once) {
      timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                   [](const Timer& t) { return t.interval_ms == 0 && t.due_ms == INT64_MAX; }),
                    timers_.end());
    }
  }
}

}  // namespace molvosim

#include "runtime/event_loop.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/clock.h"
#include "runtime/signals.h"

namespace runtime {

int64_t EventLoop::now_ms() { return common::clock().monotonic_ms(); }

void EventLoop::watch(int fd, short events, FdHandler handler) {
  watches_[fd] = Watch{events, ++last_serial_, std::make_shared<FdHandler>(std::move(handler))};
}

void EventLoop::set_events(int fd, short events) {
  auto it = watches_.find(fd);
  if (it != watches_.end()) it->second.events = events;
}

void EventLoop::unwatch(int fd) { watches_.erase(fd); }

bool EventLoop::watching(int fd) const { return watches_.count(fd) != 0; }

EventLoop::TimerId EventLoop::add_timer(int64_t interval_ms, int64_t due_ms, TimerHandler handler) {
  const TimerId id = ++last_id_;
  timers_[id] = Timer{interval_ms, due_ms, true, ++last_armed_, std::make_shared<TimerHandler>(std::move(handler))};
  queue_.emplace(due_ms, id);
  return id;
}

EventLoop::TimerId EventLoop::every(int64_t interval_ms, TimerHandler handler) {
  if (interval_ms <= 0) return kNoTimer;
  return add_timer(interval_ms, now_ms() + interval_ms, std::move(handler));
}

EventLoop::TimerId EventLoop::after(int64_t delay_ms, TimerHandler handler) {
  return add_timer(0, now_ms() + (delay_ms > 0 ? delay_ms : 0), std::move(handler));
}

bool EventLoop::cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  const bool was_pending = it->second.queued;
  if (was_pending) queue_.erase({it->second.due_ms, id});
  // A one-shot that is running is gone already as far as callers can tell;
  // it is erased when its handler returns.
  if (was_pending) timers_.erase(it);
  return was_pending;
}

bool EventLoop::rearm(TimerId id, int64_t delay_ms) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  Timer& t = it->second;
  // A one-shot that is running may re-arm itself.
  if (t.queued) queue_.erase({t.due_ms, id});
  t.due_ms = now_ms() + (delay_ms > 0 ? delay_ms : 0);
  t.queued = true;
  t.armed = ++last_armed_;
  queue_.emplace(t.due_ms, id);
  return true;
}

bool EventLoop::pending(TimerId id) const {
  auto it = timers_.find(id);
  return it != timers_.end() && it->second.queued;
}

int64_t EventLoop::remaining_ms(TimerId id) const {
  auto it = timers_.find(id);
  if (it == timers_.end() || !it->second.queued) return -1;
  const int64_t left = it->second.due_ms - now_ms();
  return left > 0 ? left : 0;
}

int64_t EventLoop::next_wait_ms(int64_t max_wait_ms) const {
  int64_t wait = -1;
  if (!queue_.empty()) {
    const int64_t left = queue_.begin()->first - now_ms();
    wait = left > 0 ? left : 0;
  }
  if (max_wait_ms >= 0 && (wait < 0 || wait > max_wait_ms)) wait = max_wait_ms;
  return wait;
}

bool EventLoop::run() {
  stop_ = false;
  while (!stop_ && !shutdown_requested()) {
    if (run_once(-1) < 0) return false;
  }
  return true;
}

int EventLoop::run_once(int64_t max_wait_ms) {
  stop_ = false;
  fds_.clear();
  serials_.clear();
  for (const auto& [fd, w] : watches_) {
    fds_.push_back(pollfd{fd, w.events, 0});
    serials_.push_back(w.serial);
  }
  const std::size_t watched = fds_.size();
  const int wake_fd = shutdown_wake_fd();
  if (wake_fd >= 0) fds_.push_back(pollfd{wake_fd, POLLIN, 0});

  int64_t wait = next_wait_ms(max_wait_ms);
  if (wait > INT_MAX) wait = INT_MAX;
  // A shutdown that is already requested does not wait for anything.
  if (shutdown_requested()) wait = 0;
  const int n = ::poll(fds_.data(), fds_.size(), static_cast<int>(wait));
  const int poll_errno = errno;
  const bool woken = n > 0 && wake_fd >= 0 && fds_[watched].revents != 0;
  if (woken) drain_shutdown_wake();
  if (wake_hook_) {
    // A copy: the hook may replace itself.
    const std::function<void(int)> hook = wake_hook_;
    errno = poll_errno;
    hook(n < 0 ? -1 : n - (woken ? 1 : 0));
  }
  if (n < 0 && poll_errno != EINTR) {
    errno = poll_errno;
    return -1;
  }
  if (stop_) return 0;

  int called = 0;
  if (n > 0) {
    called += dispatch_fds(fds_, serials_, watched);
    if (stop_) return called;
  }
  return called + dispatch_timers();
}

int EventLoop::dispatch_fds(const std::vector<pollfd>& fds, const std::vector<uint64_t>& serials,
                            std::size_t count) {
  int called = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const pollfd& p = fds[i];
    if (p.revents == 0) continue;
    auto it = watches_.find(p.fd);
    // Unwatched, or watched anew, by an earlier handler of this pass.
    if (it == watches_.end() || it->second.serial != serials[i]) continue;
    const short ready = p.revents & (it->second.events | POLLERR | POLLHUP | POLLNVAL);
    if (ready == 0) continue;
    // The handler object lives until its call returns, even when the call
    // unwatches its descriptor.
    const std::shared_ptr<FdHandler> h = it->second.handler;
    (*h)(ready);
    ++called;
    if (ready & POLLNVAL) {
      auto again = watches_.find(p.fd);
      if (again != watches_.end() && again->second.serial == serials[i]) watches_.erase(again);
    }
    if (stop_) break;
  }
  return called;
}

int EventLoop::dispatch_timers() {
  const int64_t now = now_ms();
  // Only what is due when the pass looks: timers made or re-armed by these
  // handlers wait for a later pass.
  due_.clear();
  for (auto q = queue_.begin(); q != queue_.end() && q->first <= now; ++q) {
    due_.emplace_back(q->second, timers_[q->second].armed);
  }
  int called = 0;
  for (const auto& [id, armed] : due_) {
    auto it = timers_.find(id);
    // Cancelled, or re-armed, by an earlier handler of this pass.
    if (it == timers_.end() || !it->second.queued || it->second.armed != armed) continue;
    Timer& t = it->second;
    queue_.erase({t.due_ms, id});
    if (t.interval_ms > 0) {
      // Skip the periods that were missed, keeping the grid.
      t.due_ms += t.interval_ms * ((now - t.due_ms) / t.interval_ms + 1);
      queue_.emplace(t.due_ms, id);
    } else {
      t.queued = false;
    }
    const bool once = t.interval_ms == 0;
    const std::shared_ptr<TimerHandler> h = t.handler;
    (*h)();
    ++called;
    if (once) {
      // Done unless its handler re-armed it.
      auto after = timers_.find(id);
      if (after != timers_.end() && !after->second.queued) timers_.erase(after);
    }
    if (stop_) break;
  }
  return called;
}

}  // namespace runtime

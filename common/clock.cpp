/*
 * Implements the clock seam: clock() hands out the Clock installed by set_clock, or else one
 * function-local system Clock whose wall time is time() plus the sandbox offset. FakeClock keeps
 * wall and monotonic milliseconds in two atomics, and advance_ms moves both together.
 * set_host_clock calls settimeofday, or in a sandbox only logs the request and answers 0 or an
 * errno taken from the environment.
 */
#include "common/clock.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "common/files.h"
#include "common/sandbox.h"

namespace common {
namespace {

Clock& system_clock() {
  static Clock c;
  return c;
}

// Built on first use, so a call made during static initialisation finds it ready; set_clock's
// release store pairs with clock()'s acquire load.
std::atomic<Clock*>& current() {
  static std::atomic<Clock*> c{nullptr};
  return c;
}

}  // namespace

Clock::~Clock() = default;

// time_t is 64 bits on every build (_TIME_BITS=64 on i386), so nothing here
// ends in 2038.
int64_t Clock::now() const { return static_cast<int64_t>(::time(nullptr)) + sandbox_clock_offset(); }

int64_t Clock::monotonic_ms() const {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Clock::sleep_ms(int64_t ms) {
  if (ms <= 0) return;
  struct timespec req {};
  req.tv_sec = static_cast<time_t>(ms / 1000);
  req.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  // When a signal interrupts the sleep, rem holds the time left and becomes the next request, so
  // the total sleep is not cut short.
  struct timespec rem {};
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}


int64_t from_host_time(int64_t host_seconds) { return host_seconds + sandbox_clock_offset(); }

bool Clock::set_now(int64_t seconds) { return set_host_clock(seconds) == 0; }

Clock& clock() {
  Clock* c = current().load(std::memory_order_acquire);
  return c != nullptr ? *c : system_clock();
}

void set_clock(Clock* c) { current().store(c, std::memory_order_release); }

int set_host_clock(int64_t seconds) {
  if (sandboxed()) {
    const std::string dir = host_path("/var/log");
    make_dirs(dir);
    std::ofstream(dir + "/host-clock.log", std::ios::app) << "set host clock " << seconds << "\n";
    const char* forced = std::getenv("APPLIANCE_HOST_CLOCK_ERRNO");
    if (forced != nullptr) {
      char* end = nullptr;
      const long e = std::strtol(forced, &end, 10);
      // Only a whole decimal number from 1 to 4095 is answered; empty, partial or out-of-range
      // text falls back to success.
      if (end != forced && *end == '\0' && e > 0 && e < 4096) return static_cast<int>(e);
    }
    return 0;
  }
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(seconds);
  if (static_cast<int64_t>(tv.tv_sec) != seconds) return EOVERFLOW;
  tv.tv_usec = 0;
  return ::settimeofday(&tv, nullptr) == 0 ? 0 : errno;
}

FakeClock::FakeClock(int64_t wall_seconds, int64_t monotonic_ms)
    : wall_ms_(wall_seconds * 1000), mono_ms_(monotonic_ms) {}

int64_t FakeClock::now() const {
  // Example: -1500 ms gives -((1500 + 999) / 1000) = -2, where plain division would give -1.
  int64_t ms = wall_ms_.load();
  // Floor division so that times before 1970 still round down.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

int64_t FakeClock::monotonic_ms() const { return mono_ms_.load(); }

void FakeClock::sleep_ms(int64_t ms) {
  if (ms > 0) advance_ms(ms);
}

bool FakeClock::set_now(int64_t seconds) {
  set(seconds);
  return true;
}

void FakeClock::set(int64_t wall_seconds) { wall_ms_.store(wall_seconds * 1000); }

// Wall time is kept in milliseconds so that short steps add up: starting from a whole second, two
// advance_ms(600) calls move now() by exactly one second.
void FakeClock::advance_ms(int64_t ms) {
  wall_ms_.fetch_add(ms);
  mono_ms_.fetch_add(ms);
}

}  // namespace common

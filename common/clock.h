// Time seam: every timer and expiry of the system reads the time through
// common::clock(), so tests can run them on a FakeClock without sleeping.
#pragma once

#include <atomic>
#include <cstdint>

namespace common {

// The system clock. Derived classes replace what they need.
class Clock {
 public:
  virtual ~Clock();
  // Wall-clock seconds since 1970: time(nullptr), plus the sandbox's clock
  // offset (APPLIANCE_CLOCK_OFFSET, common/sandbox.h) in a sandbox root.
  virtual int64_t now() const;
  // Milliseconds of CLOCK_MONOTONIC.
  virtual int64_t monotonic_ms() const;
  // Sleeps for ms milliseconds (continues after signals).
  virtual void sleep_ms(int64_t ms);
  // Sets the wall clock to `seconds` since 1970 through set_host_clock()
  // below (in a sandbox root only logged). False when it could not be set.
  virtual bool set_now(int64_t seconds);
};

// A time the host's kernel stamped (a file's modification time) on the
// programs' wall clock: in a sandbox with a clock offset it is moved by the
// same offset, so files written meanwhile are "now" for the programs too.
int64_t from_host_time(int64_t host_seconds);

// The clock in use (the system clock unless a test set another one).
Clock& clock();
// Installs c as the clock in use; nullptr restores the system clock. The
// caller keeps ownership and keeps c alive while it is installed.
void set_clock(Clock* c);

// A clock that moves only when told to. sleep_ms() advances it instead of
// sleeping. Reads and updates are atomic.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t wall_seconds = 1700000000, int64_t monotonic_ms = 1000000);
  int64_t now() const override;
  int64_t monotonic_ms() const override;
  void sleep_ms(int64_t ms) override;
  bool set_now(int64_t seconds) override;

  // Sets the wall clock (the monotonic clock is left as it is).
  void set(int64_t wall_seconds);
  // Moves both the wall and the monotonic clock forward.
  void advance_ms(int64_t ms);

 private:
  std::atomic<int64_t> wall_ms_;
  std::atomic<int64_t> mono_ms_;
};

// Sets the host's wall clock to `seconds` since 1970 and 0 microseconds.
// Returns 0, or the error number of the failure (EPERM, EINVAL, ...).
//
// In a sandbox (APPLIANCE_ROOT set) the host clock is never touched: the call
// appends "set host clock <seconds>" to <root>/var/log/host-clock.log and
// answers 0, or, when the environment variable APPLIANCE_HOST_CLOCK_ERRNO
// holds a positive error number, answers that number so that tests can see
// the failure paths.
int set_host_clock(int64_t seconds);

// Installs a clock for the lifetime of the object (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) { set_clock(c); }
  ~ScopedClock() { set_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace common

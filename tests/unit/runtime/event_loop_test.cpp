// The event loop: timers on a fake clock driven by run_once(0), descriptors
// over real pipes, and the shutdown wake-up in a forked child.
#include "runtime/event_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "runtime/signals.h"

namespace {

class EventLoopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  // Moves the fake clock and runs one pass that does not sleep.
  int pass(int64_t advance_ms = 0) {
    clock_.advance_ms(advance_ms);
    return loop_.run_once(0);
  }
  // A pipe with a byte waiting in it: its read end is readable.
  int readable_pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_NONBLOCK), 0);
    fds_.push_back(p[0]);
    fds_.push_back(p[1]);
    EXPECT_EQ(::write(p[1], "x", 1), 1);
    return p[0];
  }

  common::FakeClock clock_;
  common::ScopedClock scoped_{&clock_};
  runtime::EventLoop loop_;
  std::string order_;
  std::vector<int> fds_;
};

TEST_F(EventLoopTest, TimersRunEarliestFirstAndInCreationOrderWithinAMillisecond) {
  loop_.after(30, [this] { order_ += "A"; });
  loop_.after(10, [this] { order_ += "B"; });
  loop_.every(10, [this] { order_ += "c"; });
  loop_.after(10, [this] { order_ += "D"; });
  EXPECT_EQ(loop_.next_wait_ms(), 10);
  EXPECT_EQ(loop_.next_wait_ms(4), 4);
  EXPECT_EQ(pass(9), 0);
  EXPECT_EQ(pass(1), 3);
  EXPECT_EQ(order_, "BcD");
  // Due at 30: the periodic timer was made before A.
  pass(20);
  EXPECT_EQ(order_, "BcDcA");
  // Nothing but the periodic timer is left.
  EXPECT_EQ(loop_.next_wait_ms(), 10);
}

TEST_F(EventLoopTest, APeriodicTimerThatFellBehindRunsOnceAndKeepsItsGrid) {
  const auto id = loop_.every(100, [this] { order_ += "t"; });
  pass(350);  // due at 100, 200, 300: once
  EXPECT_EQ(order_, "t");
  EXPECT_EQ(loop_.remaining_ms(id), 50);  // next at 400, not 450
  pass(50);
  EXPECT_EQ(order_, "tt");
  EXPECT_EQ(loop_.every(0, [] {}), runtime::EventLoop::kNoTimer);
}

TEST_F(EventLoopTest, RearmMovesADeadlineAndCancelTakesItAway) {
  // A login deadline: each thing the client says gives it the full time again.
  const auto deadline = loop_.after(100, [this] { order_ += "expired"; });
  pass(60);
  EXPECT_TRUE(loop_.rearm(deadline, 100));
  pass(60);
  EXPECT_EQ(order_, "");
  EXPECT_EQ(loop_.remaining_ms(deadline), 40);
  pass(40);
  EXPECT_EQ(order_, "expired");
  EXPECT_FALSE(loop_.pending(deadline));
  EXPECT_FALSE(loop_.rearm(deadline, 10));  // a fired one-shot is gone
  EXPECT_EQ(loop_.remaining_ms(deadline), -1);

  const auto tick = loop_.every(50, [this] { order_ += "!"; });
  EXPECT_TRUE(loop_.rearm(tick, 10));  // a periodic timer keeps its interval from there
  pass(10);
  pass(49);
  pass(1);
  EXPECT_EQ(order_, "expired!!");
  EXPECT_TRUE(loop_.cancel(tick));
  EXPECT_FALSE(loop_.cancel(tick));
  EXPECT_FALSE(loop_.cancel(runtime::EventLoop::kNoTimer));
  pass(1000);
  EXPECT_EQ(order_, "expired!!");
  EXPECT_EQ(loop_.next_wait_ms(), -1);  // nothing pending: poll sleeps until a descriptor is ready
}

TEST_F(EventLoopTest, HandlersChangeTimersDuringAPass) {
  runtime::EventLoop::TimerId second = 0, self = 0, zero = 0;
  // The first handler cancels one timer due in the same pass and re-arms
  // another one that is due too; neither runs in this pass.
  runtime::EventLoop::TimerId third = 0;
  loop_.after(10, [&] {
    order_ += "1";
    loop_.cancel(second);
    loop_.rearm(third, 0);
    // Made during the pass with delay 0: a later pass, never this one.
    zero = loop_.after(0, [&] { order_ += "z"; });
  });
  second = loop_.after(10, [&] { order_ += "2"; });
  third = loop_.after(10, [&] { order_ += "3"; });
  // A one-shot that re-arms itself twice; the state it captures lives
  // through its own call even when the call ends the timer.
  auto count = std::make_shared<int>(0);
  self = loop_.after(10, [&, count] {
    order_ += "s";
    if (++*count < 3) {
      EXPECT_TRUE(loop_.rearm(self, 5));
    }
  });
  pass(10);
  EXPECT_EQ(order_, "1s");
  EXPECT_TRUE(loop_.pending(zero));
  EXPECT_TRUE(loop_.pending(self));
  pass(0);
  EXPECT_EQ(order_, "1s3z");
  pass(5);
  pass(5);
  pass(5);
  EXPECT_EQ(order_, "1s3zss");
  EXPECT_FALSE(loop_.pending(self));

  // A periodic timer that cancels itself from its own handler.
  runtime::EventLoop::TimerId periodic = 0;
  periodic = loop_.every(10, [&] {
    order_ += "p";
    EXPECT_TRUE(loop_.cancel(periodic));
  });
  pass(10);
  pass(10);
  EXPECT_EQ(order_, "1s3zssp");
}

TEST_F(EventLoopTest, DescriptorHandlersSeeOnlyTheirOwnWatch) {
  const int a = readable_pipe();
  const int b = readable_pipe();
  const int c = readable_pipe();
  ASSERT_LT(a, b);
  ASSERT_LT(b, c);
  // a's handler takes b away and gives c a new watch (as when a socket is
  // closed and an accept gets its number again): neither old readiness is
  // passed on in this pass. Timers run after the descriptors.
  loop_.after(0, [this] { order_ += "T"; });
  loop_.watch(a, POLLIN, [&](short ev) {
    order_ += (ev & POLLIN) ? "a" : "?";
    loop_.unwatch(b);
    loop_.watch(c, POLLIN, [this](short) { order_ += "C"; });
  });
  loop_.watch(b, POLLIN, [this](short) { order_ += "b"; });
  loop_.watch(c, POLLIN, [this](short) { order_ += "c"; });
  EXPECT_EQ(pass(), 2);
  EXPECT_EQ(order_, "aT");
  EXPECT_FALSE(loop_.watching(b));
  // A handler that unwatches itself; the new watch of c is called now.
  loop_.watch(a, POLLIN, [&](short) {
    order_ += "A";
    loop_.unwatch(a);
  });
  pass();
  EXPECT_EQ(order_, "aTAC");
  EXPECT_FALSE(loop_.watching(a));
  // Events no longer asked for are not passed on.
  loop_.set_events(c, POLLOUT);
  EXPECT_EQ(pass(), 0);
  loop_.unwatch(c);
}

TEST_F(EventLoopTest, AClosedDescriptorIsReportedOnceAndThenUnwatched) {
  // A number well above anything open, so nothing reuses it meanwhile.
  const int closed = 900;
  ASSERT_EQ(::fcntl(closed, F_GETFD), -1);
  int calls = 0;
  short seen = 0;
  loop_.watch(closed, POLLIN, [&](short ev) {
    ++calls;
    seen = ev;
  });
  pass();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(seen & POLLNVAL);
  EXPECT_FALSE(loop_.watching(closed));
}

TEST_F(EventLoopTest, StopEndsThePassAfterTheCurrentHandler) {
  loop_.after(0, [this] {
    order_ += "1";
    loop_.stop();
  });
  loop_.after(0, [this] { order_ += "2"; });
  EXPECT_TRUE(loop_.run());  // returns after the first handler
  EXPECT_EQ(order_, "1");
  pass();
  EXPECT_EQ(order_, "12");  // still due, runs in the next pass
}

// run() in a child that installed the PC servers' plan: nothing is pending,
// so it sleeps in poll() without a timeout until SIGINT, then returns.
TEST(EventLoopShutdown, AStopSignalEndsRunWithNothingPending) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(p[0]);
    if (!runtime::install_signals(runtime::pc_server_signals())) _exit(3);
    runtime::EventLoop loop;
    if (loop.next_wait_ms() != -1) _exit(4);
    if (::write(p[1], "R", 1) != 1) _exit(5);
    const bool ok = loop.run();
    _exit(ok && runtime::shutdown_requested() ? 7 : 6);
  }
  ::close(p[1]);
  char c = 0;
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  ::close(p[0]);
  ::usleep(20000);  // most likely asleep in poll() by now; the wake pipe covers it if not
  ::kill(pid, SIGINT);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 7);
}

TEST(EventLoopShutdown, ARequestBeforeTheWaitIsNotSleptThrough) {
  runtime::EventLoop loop;
  int ran = 0;
  loop.after(60000, [&] { ++ran; });
  const int wake = runtime::shutdown_wake_fd();
  ASSERT_GE(wake, 0);
  pollfd p{wake, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  // A request (as from the stop signal's handler) leaves a byte in the
  // wake pipe, which every pass watches: a signal that comes between the
  // check of the flag and the sleep in poll() still ends the sleep.
  runtime::request_shutdown();
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_GE(loop.run_once(-1), 0);  // returns at once, not after a minute
  EXPECT_TRUE(loop.run());
  EXPECT_EQ(ran, 0);
  runtime::clear_shutdown();
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

// The wake hook: what each wait gave, before any handler, and a stop from
// the hook ends the pass unhandled.
class WakeHookTest : public EventLoopTest {
 protected:
  void SetUp() override {
    runtime::clear_shutdown();
    runtime::drain_shutdown_wake();
    loop_.set_wake_hook([this](int ready) { order_ += "wake" + std::to_string(ready) + " "; });
  }
  void TearDown() override {
    runtime::clear_shutdown();
    runtime::drain_shutdown_wake();
    EventLoopTest::TearDown();
  }
};

TEST_F(WakeHookTest, ItSeesWhatTheWaitGaveBeforeAnyHandler) {
  const int a = readable_pipe();
  const int b = readable_pipe();
  loop_.watch(a, POLLIN, [this](short) { order_ += "a "; });
  loop_.watch(b, POLLIN, [this](short) { order_ += "b "; });
  loop_.after(0, [this] { order_ += "t "; });
  EXPECT_EQ(loop_.run_once(0), 3);
  EXPECT_EQ(order_, "wake2 a b t ");

  // A time-out is 0; the shutdown wake pipe is not counted.
  loop_.unwatch(a);
  loop_.unwatch(b);
  order_.clear();
  loop_.run_once(0);
  runtime::request_shutdown();
  loop_.run_once(0);
  EXPECT_EQ(order_, "wake0 wake0 ");
}

TEST_F(WakeHookTest, AStopFromTheHookEndsThePassUnhandled) {
  const int a = readable_pipe();
  loop_.watch(a, POLLIN, [this](short) { order_ += "a "; });
  loop_.after(0, [this] { order_ += "t "; });
  loop_.set_wake_hook([this](int) {
    order_ += "wake ";
    loop_.stop();
  });
  EXPECT_EQ(loop_.run_once(0), 0);
  EXPECT_EQ(order_, "wake ");
  // Without the hook the same pass handles both.
  loop_.set_wake_hook(nullptr);
  EXPECT_EQ(loop_.run_once(0), 2);
  EXPECT_EQ(order_, "wake a t ");
}

}  // namespace

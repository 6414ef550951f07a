// The event loop's wake hook: what each wait gave, before any handler, and
// a stop from the hook ends the pass unhandled.
#include "runtime/event_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "runtime/signals.h"

namespace {

class WakeHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::clear_shutdown();
    runtime::drain_shutdown_wake();
    loop_.set_wake_hook([this](int ready) { order_ += "wake" + std::to_string(ready) + " "; });
  }
  void TearDown() override {
    runtime::clear_shutdown();
    runtime::drain_shutdown_wake();
    for (int fd : fds_) ::close(fd);
  }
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

// Shared fixture of the authentication tests: a zeroed device image on the
// heap, a fake clock and a private message queue that receives the login
// events (so no test posts to the dispatcher's queue of the host).
#pragma once

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/device_image/molvo_def.h"
#include "libapicore/device/authentication_handler.h"
#include "libapicore/device/login_event.h"

namespace authtest {

using nlohmann::json;

// Start time of the fake clock in seconds; tests move the clock by offsets from it, so windows and
// expiries read as kT0 + n.
constexpr int64_t kT0 = 1700000000;

// Layout that msgrcv fills: a long message type followed by the payload, where the size passed to
// msgrcv counts only the 36-byte body.
struct EventMessage {
  long mtype;
  uint8_t body[36];
};

class AuthFixture : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so clock_ exists before scoped_ takes its
  // address, and the value-initializing new yields an all-zero image.
  AuthFixture() : image_(new dimg::molvo_def()), clock_(kT0), scoped_(&clock_) {}

  void SetUp() override {
    // Each test gets a fresh private queue; if it cannot be made, the fatal assertion ends SetUp
    // and Google Test skips the test body.
    queue_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(queue_, 0);
    qel::set_login_event_queue(queue_);
  }

  void TearDown() override {
    // Detaches the handler before removing the queue; queue_ stays -1 when SetUp failed or when a
    // test already removed the queue, so nothing is removed twice.
    qel::set_login_event_queue(-1);
    if (queue_ >= 0) msgctl(queue_, IPC_RMID, nullptr);
  }

  dimg::profile_def& profile(int p) { return image_->profiles[p]; }

  // A profile that may log in (in use, valid) with this name and password.
  void add_user(int p, const std::string& user, const std::string& password, uint8_t in_use = 1,
                uint8_t valid = 1, uint8_t host_level = 3) {
    dimg::profile_def& pr = profile(p);
    // Both fields are cleared, then filled with at most their size, so a value as long as the
    // field leaves no terminator and a longer one is cut.
    std::memset(pr.username, 0, sizeof pr.username);
    std::memset(pr.data_password, 0, sizeof pr.data_password);
    std::memcpy(pr.username, user.data(), std::min(user.size(), sizeof pr.username));
    std::memcpy(pr.data_password, password.data(), std::min(password.size(), sizeof pr.data_password));
    pr.in_use = in_use;
    pr.valid = valid;
    pr.access_level[0] = host_level;
  }

  static json login_request(const std::string& user, const std::string& password, uint32_t address = 0x0A000001,
                            uint32_t port = 40000) {
    return json{{"Auth", {{"username", user}, {"password", password}, {"ip_address", address}, {"port", port}}}};
  }

  static json token_request(const std::string& token, uint32_t port = 40000) {
    return json{{"Auth", {{"auth", token}, {"ip_address", 0x0A000001u}, {"port", port}}}};
  }

  json login(const std::string& user, const std::string& password, uint32_t address = 0x0A000001,
             uint32_t port = 40000) {
    return handler_.doAuthentication(login_request(user, password, address, port), image_.get());
  }

  json check(const std::string& token, uint32_t port = 40000) {
    return handler_.doAuthentication(token_request(token, port), image_.get());
  }

  // Events posted since the last call, oldest first.
  std::vector<std::array<uint8_t, 36>> events() {
    std::vector<std::array<uint8_t, 36>> out;
    EventMessage m{};
    // Drains without blocking: type 0 takes the oldest message, and the loop ends at the first
    // call that returns anything but a full body, including the -1 of an empty queue.
    while (msgrcv(queue_, &m, sizeof m.body, 0, IPC_NOWAIT) == static_cast<ssize_t>(sizeof m.body)) {
      EXPECT_EQ(m.mtype, 1);
      std::array<uint8_t, 36> b{};
      std::memcpy(b.data(), m.body, b.size());
      out.push_back(b);
    }
    return out;
  }

  // at() throws when Result or its member is absent, so a missing member fails the test instead of
  // reading a null.
  static std::string detail(const json& outcome) { return outcome.at("Result").at("detail").get<std::string>(); }
  static int code(const json& outcome) { return outcome.at("Result").at("error_code").get<int>(); }

  std::unique_ptr<dimg::molvo_def> image_;
  common::FakeClock clock_;
  common::ScopedClock scoped_;
  // Declared after the clock members, so it is constructed with the fake clock installed and
  // destroyed before the clock is removed.
  qel::AuthenticationHandler handler_;
  int queue_ = -1;
};

}  // namespace authtest

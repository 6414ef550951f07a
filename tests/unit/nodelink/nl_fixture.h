// Test fixture for the node link: a sandbox root with a record-command
// stand-in, a private zero-filled image, a fake clock, a private event queue
// and node connections made of socket pairs (the test holds the node's end).
#pragma once

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/event_queue.h"
#include "common/sandbox.h"
#include "nodelink/connections.h"
#include "nodelink/frame.h"
#include "nodelink/state.h"
#include "nodelink/tables.h"
#include "tests/unit/sandbox_root.h"

namespace nltest {

using Bytes = std::vector<uint8_t>;

inline uint32_t ip(int a, int b, int c, int d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

// A node frame as a node would send it.
inline Bytes frame(uint16_t id, uint8_t cmd, const Bytes& payload = {}, uint8_t f5 = 0) {
  Bytes f(payload.size() + nl::kFrameOverhead);
  coding::store_be16(f.data(), static_cast<uint16_t>(f.size()));
  coding::store_be16(f.data() + 2, id);
  f[4] = cmd;
  f[5] = f5;
  std::copy(payload.begin(), payload.end(), f.begin() + 8);
  f.back() = 0xA5;
  return f;
}

inline Bytes signon_payload(uint32_t addr, const std::string& name, uint8_t mask = 0,
                            std::vector<uint8_t> types = Bytes(8, 15)) {
  Bytes p(48, 0);
  coding::store_be32(p.data(), addr);
  p[4] = mask;
  for (int i = 0; i < 8; ++i) p[8 + i] = types[i];
  std::memcpy(p.data() + 16, name.data(), std::min<std::size_t>(name.size(), 32));
  return p;
}

// Input data: 11 records with type t and status s, value v.
inline Bytes input_payload(uint8_t t, uint8_t s, float v, float mn, float mx) {
  Bytes p(176, 0);
  for (int c = 0; c < 11; ++c) {
    coding::store_le_f32(p.data() + 16 * c, v);
    coding::store_le_f32(p.data() + 16 * c + 4, mn);
    coding::store_le_f32(p.data() + 16 * c + 8, mx);
    p[16 * c + 12] = t;
    p[16 * c + 13] = s;
  }
  return p;
}

class NodeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tool = root_ + "/nolt/shmem_save";
    {
      std::ofstream s(tool);
      s << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/../records.log\"\n";
    }
    ::chmod(tool.c_str(), 0755);
    img_ = std::make_unique<dimg::molvo_def>();
    std::memset(img_.get(), 0, sizeof(dimg::molvo_def));
    clock_ = std::make_unique<common::FakeClock>();
    common::set_clock(clock_.get());
    nl::g.timers = nl::timers_t{};
    nl::g.signon_any_address = 0;
    nl::g.debug_screen = nl::g.debug_file = 0;
    nl::init_state(img_.get());
    queue_ = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    nl::g.event_queue_id = queue_;
  }

  void TearDown() override {
    nl::net_reset();
    for (int fd : node_ends_) ::close(fd);
    common::set_clock(nullptr);
    if (queue_ >= 0) ::msgctl(queue_, IPC_RMID, nullptr);
    nl::g.event_queue_id = -1;
  }

  // A connection from `peer`: returns the host's descriptor; *node gets the
  // node's end.
  int connect_node(uint32_t peer, int* node) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    nl::conn_add(sv[0], peer);
    node_ends_.push_back(sv[1]);
    *node = sv[1];
    return sv[0];
  }

  // Feeds a frame as if it arrived on host descriptor fd.
  void feed(int fd, const Bytes& f) { nl::conn_feed(fd, f.data(), static_cast<int>(f.size())); }

  // Everything the host wrote to a node so far.
  static Bytes drain(int node) {
    Bytes out;
    uint8_t buf[8192];
    for (;;) {
      const ssize_t r = ::recv(node, buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

  // Splits a byte stream into frames.
  static std::vector<Bytes> frames(const Bytes& s) {
    std::vector<Bytes> out;
    std::size_t i = 0;
    while (i + 2 <= s.size()) {
      const std::size_t n = coding::load_be16(s.data() + i);
      if (n < 9 || i + n > s.size()) break;
      out.emplace_back(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + n));
      i += n;
    }
    return out;
  }

  // A node signed on as a new unit; returns the host descriptor.
  int signed_on_node(uint32_t addr, const std::string& name, int* node, uint8_t level = 2) {
    const int fd = connect_node(addr, node);
    feed(fd, frame(7, 0x23, signon_payload(addr, name), level));
    drain(*node);
    return fd;
  }

  std::vector<std::string> records() const {
    std::ifstream in(root_ + "/records.log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  std::vector<common::EventBody> events() {
    std::vector<common::EventBody> out;
    common::EventBody b;
    while (common::receive_event(queue_, &b)) out.push_back(b);
    return out;
  }

  Bytes store_file() const {
    std::ifstream in(nl::store_file_path(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  void write_store(const Bytes& b) const {
    std::ofstream out(nl::store_file_path(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
  }

  static Bytes store_bytes(const std::vector<std::pair<uint32_t, uint8_t>>& slots, uint32_t tot) {
    Bytes b(640, 0);
    for (int i = 0; i < 32; ++i) b[20 * i + 16] = 255;
    nl::tbl_entry e0{};
    std::memcpy(b.data() + 12, &tot, 4);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      uint8_t* p = b.data() + 20 * (i + 1);
      std::memcpy(p + 4, &slots[i].first, 4);
      p[16] = slots[i].second;
    }
    (void)e0;
    return b;
  }

  dimg::unit_def& unit(int u) { return img_->units[u]; }

  testenv::SandboxRoot box_{{"/nolt/conf"}, "nltest"};
  const std::string root_ = box_.root();
  std::unique_ptr<dimg::molvo_def> img_;
  std::unique_ptr<common::FakeClock> clock_;
  int queue_ = -1;
  std::vector<int> node_ends_;
};

}  // namespace nltest

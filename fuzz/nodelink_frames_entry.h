// One input of the node-frame fuzzer: arbitrary bytes arriving on a node
// connection that has signed on as unit 1 while a host command (id 1) is
// outstanding on it. Its channels are transducers of every sub_type, so
// reported values and alarms run through the conversions; queued alarms are
// then forwarded and acknowledged, and the scheduler serves what the frames
// left in the image. Events and saves go to hooks; the log lines to
// /dev/null. Shared by the libFuzzer target and the seed regression
// test of the normal build.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/sandbox.h"
#include "nodelink/connections.h"
#include "nodelink/dispatcher.h"
#include "nodelink/protocol.h"
#include "nodelink/scheduler.h"
#include "nodelink/state.h"
#include "nodelink/tables.h"

namespace nlfuzz {

inline int no_record(const char* const*, int) { return 0; }
inline void no_event(const uint8_t*, std::size_t) {}

inline std::string& fuzz_root() {
  static std::string root;
  return root;
}

inline void remove_root() {
  if (fuzz_root().empty()) return;
  std::string cmd = "rm -rf '" + fuzz_root() + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

inline dimg::molvo_def* image() {
  static std::unique_ptr<dimg::molvo_def> img = [] {
    char tmpl[] = "/tmp/nlfuzz.XXXXXX";
    const char* root = ::mkdtemp(tmpl);
    if (root) {
      fuzz_root() = root;
      std::atexit(remove_root);
      ::setenv("APPLIANCE_ROOT", root, 1);
      common::reload_sandbox_root();
      const std::string base(root);
      std::string cmd = "mkdir -p '" + base + "/nolt/conf' '" + base + "/var/log'";
      if (std::system(cmd.c_str()) != 0) std::abort();
      // The log lines are formatted as always, but go nowhere: a long run
      // would otherwise fill the temporary root.
      if (::symlink("/dev/null", (base + "/var/log/syslog").c_str()) != 0) std::abort();
    }
    // Saves and events are handed to hooks: no process per save, and no
    // message queue that would outlive the process.
    nl::g.record_hook = no_record;
    nl::g.event_hook = no_event;
    return std::make_unique<dimg::molvo_def>();
  }();
  return img.get();
}

inline void drain(int fd) {
  uint8_t buf[8192];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

inline int capture_dispatcher(const uint8_t*) { return 0; }

inline void run_one(const uint8_t* data, std::size_t size) {
  dimg::molvo_def* img = image();
  std::memset(img, 0, sizeof *img);
  nl::init_state(img);
  nl::g.timers.flash_pause_ms = 0;
  nl::g.timers.output_wait_ms = 0;
  nl::g.dispatcher_hook = capture_dispatcher;
  for (int c = 0; c < dimg::kChannelsPerUnit; ++c) {
    dimg::channel_def& ch = img->units[1].channel[c];
    ch.type = 12;
    ch.sub_type = static_cast<uint8_t>(c);
    ch.table_low = 10.0f;
    ch.table_high = c == 5 ? 10.0f : 110.0f;
    ch.alarm_low = -20.0f;
    ch.alarm_high = 40.0f;
  }
  nl::net_reset();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  const uint32_t peer = (10u << 24) | 5u;  // 10.0.0.5
  nl::conn_add(sv[0], peer);
  uint8_t f[57] = {0, 57, 0, 1, 0x23, 3, 0, 0, 10, 0, 0, 5};
  std::memcpy(f + 8 + 16, "fuzz", 4);
  f[56] = 0xA5;
  nl::conn_feed(sv[0], f, sizeof f);
  drain(sv[1]);
  nl::g.tx.send = nl::g.tx.has_been_ack = 1;
  nl::build_host_command(sv[0], 1, 0x00, nullptr, 0, 0);
  nl::transmit_step();
  // Bytes as they come: in pieces split at every 0x7F byte of the input, so
  // the fuzzer also drives the reassembly of frames.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0x7F) {
      if (i > start) nl::conn_feed(sv[0], data + start, static_cast<int>(i - start));
      start = i + 1;
      drain(sv[1]);
    }
  }
  nl::transmit_step();
  drain(sv[1]);
  // Forward what was queued; the dispatcher takes each message.
  for (int i = 0; i < 4 && (nl::g.alarm_count > 0 || nl::dispatcher_waiting()); ++i) {
    nl::forward_step();
    const uint16_t id = nl::g.disp.disp_id;
    const uint8_t ack[6] = {5, 0x1B, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0xA5};
    nl::handle_dispatcher_ack(ack, 5);
    drain(sv[1]);
  }
  // The scheduler serves the flags the frames left behind.
  nl::g.tx.send = nl::g.tx.has_been_ack = 1;
  nl::host_command_step();
  nl::deferred_programming_step();
  drain(sv[1]);
  nl::net_reset();
  ::close(sv[1]);
}

}  // namespace nlfuzz

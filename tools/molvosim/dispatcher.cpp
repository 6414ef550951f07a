/*
 * Stands in for the alarm dispatcher on the two alarm FIFOs and the event message queue. open
 * registers a pipe watch and a queue poll timer with the event loop. on_pipe_readable reassembles
 * packets through the decoder and acknowledges well-formed alarm messages; drain_queue reads
 * queued events. Every message is logged before its hook is called, and close undoes open,
 * removing the queue only when this object created it.
 */
#include "dispatcher.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/coding.h"
#include "common/event_queue.h"
#include "common/logfiles.h"
#include "common/sandbox.h"
#include "util.h"

namespace molvosim {
namespace {

constexpr const char* kAlarmPipeDir = "/var/tmp/alarmpipes";
constexpr uint8_t kAlarmMessageType = 11;
constexpr uint8_t kAckType = 0x1B;

std::string num(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

}  // namespace

Dispatcher::Dispatcher(runtime::EventLoop& loop, std::string log_path, bool acknowledge)
    : loop_(loop), log_path_(std::move(log_path)), acknowledge_(acknowledge) {}

Dispatcher::~Dispatcher() { close(); }

bool Dispatcher::open(int queue_poll_ms) {
  const std::string dir = common::host_path(kAlarmPipeDir);
  const std::string in = dir + "/nodelink2dispatcher";
  const std::string out = dir + "/dispatcher2nodelink";
  std::string error;
  in_fd_ = open_own_fifo(in, &error);
  // The outgoing FIFO is tried only after the incoming one opened, so `error` holds the first
  // failure.
  if (in_fd_ >= 0) out_fd_ = open_own_fifo(out, &error);
  if (in_fd_ < 0 || out_fd_ < 0) {
    complain("cannot open the alarm pipes under " + dir + ": " + error);
    return false;
  }
  loop_.watch(in_fd_, POLLIN, [this](short) { on_pipe_readable(); });

  // An exclusive create shows whether this process owns the queue; an existing queue is attached
  // instead and left in place by close.
  queue_ = ::msgget(common::kEventQueueKey, IPC_CREAT | IPC_EXCL | 0666);
  if (queue_ >= 0) {
    created_queue_ = true;
  } else {
    queue_ = ::msgget(common::kEventQueueKey, 0);
  }
  // A missing queue is reported but does not fail open: alarms still arrive through the pipes, and
  // only event polling is skipped.
  if (queue_ < 0) {
    complain("cannot open the event queue: " + std::string(std::strerror(errno)));
  } else {
    loop_.every(queue_poll_ms, [this] { drain_queue(); });
  }
  return true;
}

// Every handle is reset to -1, so a second call, such as from the destructor, does nothing.
void Dispatcher::close() {
  if (created_queue_ && queue_ >= 0) ::msgctl(queue_, IPC_RMID, nullptr);
  created_queue_ = false;
  queue_ = -1;
  for (int* fd : {&in_fd_, &out_fd_}) {
    if (*fd >= 0) {
      loop_.unwatch(*fd);
      ::close(*fd);
      *fd = -1;
    }
  }
}

void Dispatcher::on_pipe_readable() {
  uint8_t buf[4096];
  for (;;) {
    ssize_t r = ::read(in_fd_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // The decoder holds partial data, so a packet split across reads comes out of next() only once
    // it is complete.
    decoder_.feed(buf, static_cast<std::size_t>(r));
  }
  std::vector<uint8_t> p;
  while (decoder_.next(p)) {
    const std::string h = hex(p.data(), p.size());
    // Packets shorter than 101 bytes, or of another type, are logged raw; the alarm fields below
    // read up to byte 25.
    if (p.size() < 101 || p[1] != kAlarmMessageType) {
      append_line(log_path_, "message type=" + std::to_string(p.size() > 1 ? p[1] : 0) +
                                 " length=" + std::to_string(p[0]) + " hex=" + h);
      continue;
    }
    const uint8_t* m = p.data();
    const uint16_t id = coding::load_le16(m + 2);
    bool acked = false;
    if (acknowledge_) {
      // The acknowledgement is a full pipe buffer whose first four bytes are length 4, kAckType
      // and the two id bytes as received; the rest is zero.
      uint8_t ack[common::kPipeBufSize] = {4, kAckType, m[2], m[3]};
      acked = common::write_packet(out_fd_, ack);
    }
    append_line(log_path_, "alarm disp_id=" + std::to_string(id) + " channel=" + std::to_string(m[4]) +
                               " unit=" + std::to_string(m[5]) + " input_type=" + std::to_string(m[6]) +
                               " alarm_type=" + std::to_string(m[7]) +
                               " limit=" + num(coding::load_le_f32(m + 8)) +
                               " value=" + num(coding::load_le_f32(m + 12)) +
                               " time=" + std::to_string(coding::load_le32(m + 16)) +
                               " priority=" + std::to_string(coding::load_le16(m + 24)) +
                               " acked=" + (acked ? "1" : "0") + " hex=" + h);
    say("dispatcher: alarm " + std::to_string(id) + " from unit " + std::to_string(m[5]) + " channel " +
        std::to_string(m[4]) + (acked ? ", acknowledged" : ", not acknowledged"));
    if (on_alarm_) on_alarm_(p.data(), p.size());
  }
}

void Dispatcher::drain_queue() {
  if (queue_ < 0) return;
  struct {
    long mtype;
    uint8_t body[512];
  } msg{};
  for (;;) {
    // A non-blocking read of any message type; MSG_NOERROR truncates longer bodies to 512 bytes.
    // The loop ends at the first error, normally an empty queue.
    ssize_t n = ::msgrcv(queue_, &msg, sizeof msg.body, 0, IPC_NOWAIT | MSG_NOERROR);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Once the queue is removed or invalid, polling stops; the timer still fires but returns at
      // once.
      if (errno == EIDRM || errno == EINVAL) queue_ = -1;
      return;
    }
    const uint8_t* b = msg.body;
    std::string line = "event";
    if (n >= static_cast<ssize_t>(common::kEventBodySize)) {
      // The kind is matched on the first byte alone but logged as the whole little-endian word.
      const uint8_t kind = b[0];
      char addr[16];
      std::snprintf(addr, sizeof addr, "0x%08x", coding::load_le32(b + 16));
      line += " kind=" + std::to_string(coding::load_le32(b)) + " time=" + std::to_string(coding::load_le32(b + 4)) +
              " addr=" + addr;
      if (kind == logs::kEventLogin) {
        line += " type=" + std::to_string(b[21]) + " profile=" + std::to_string(b[22]) +
                " origin=" + std::to_string(b[28]);
      } else if (kind == logs::kEventNode) {
        line += " ip=" + std::to_string(b[16]) + "." + std::to_string(b[17]) + "." + std::to_string(b[18]) + "." +
                std::to_string(b[19]) + " unit=" + std::to_string(b[23]) + " cause=" + std::to_string(b[25]) +
                " state=" + std::to_string(b[27]);
      } else if (kind == logs::kEventPowergate) {
        line += " outlet_state=" + std::to_string(b[21]) + " unit=" + std::to_string(b[23]) +
                " outlet=" + std::to_string(b[24]) + " in_use=" + std::to_string(b[28]);
      }
    }
    line += " mtype=" + std::to_string(msg.mtype) + " size=" + std::to_string(n) +
            " hex=" + hex(b, static_cast<std::size_t>(n));
    append_line(log_path_, line);
    say("dispatcher: " + line);
    if (on_event_) on_event_(b, static_cast<std::size_t>(n));
  }
}

}  // namespace molvosim

// The alarm dispatcher stand-in: takes alarm messages from
// /var/tmp/alarmpipes/nodelink2dispatcher, acknowledges each on
// dispatcher2nodelink, and takes event messages from the queue with key
// 1234. Everything received goes to one log file, one line each:
//
//   alarm disp_id=N channel=C unit=U input_type=T alarm_type=A limit=F value=F time=S priority=P acked=0|1 hex=...
//   message type=T length=N hex=...            (other pipe messages)
//   event kind=K time=S addr=0xXXXXXXXX ... hex=<36 body bytes>
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/pipe_packet.h"
#include "runtime/event_loop.h"

namespace molvosim {

class Dispatcher {
 public:
  Dispatcher(runtime::EventLoop& loop, std::string log_path, bool acknowledge);
  ~Dispatcher();

  // Creates the FIFOs and the queue. False when the FIFOs cannot be made.
  bool open(int queue_poll_ms);
  // Removes the queue when this dispatcher created it.
  void close();

  // Called with each alarm message (from its length byte) and each event
  // message body received, after it is logged.
  using MessageHook = std::function<void(const uint8_t* data, std::size_t size)>;
  void set_on_alarm(MessageHook hook) { on_alarm_ = std::move(hook); }
  void set_on_event(MessageHook hook) { on_event_ = std::move(hook); }

 private:
  void on_pipe_readable();
  void drain_queue();

  runtime::EventLoop& loop_;
  std::string log_path_;
  bool acknowledge_;
  int in_fd_ = -1;   // nodelink2dispatcher
  int out_fd_ = -1;  // dispatcher2nodelink
  int queue_ = -1;
  bool created_queue_ = false;
  common::PipePacketDecoder decoder_;
  MessageHook on_alarm_;
  MessageHook on_event_;
};

}  // namespace molvosim

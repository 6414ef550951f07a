// Pushing new event records ("ELU ...") and data log moments ("DLU ...") to
// the status clients.
//
// Each of the four event files and the four data log pairs keeps its own
// mark: the newest time stamp already sent from it. A file is read again
// when it changed since its mark; event records with a time stamp at the
// mark are sent unless that very record was sent already, later ones always;
// data moments are sent when they are later than the mark. Marks move only
// to what was actually sent, so a record written in the same second as a
// read is sent in the next pass, and a file skipped in a pass (its reader
// byte taken by another reader, or the writer busy on it) keeps its mark.
//
// The interlock is the shared one (common/logfiles): the reading byte is
// taken with a compare-and-swap and given back after the file is read; a
// file that cannot be taken at once is skipped, never waited for.
//
// Marks and record time stamps are unsigned 32-bit seconds, as the log files
// hold them (common/logfiles.h): they order correctly until 2106-02-07, past
// the signed limit of 2038-01-19. The clock is narrowed to them through
// uint32_t; file times stay 64-bit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace dimg {
struct molvo_def;
}

namespace pcstatus {

// Idle ticks between two update passes.
constexpr int kLogUpdateTicks = 30;

// 0x02 "ELU " + 56 upper-case hex digits + "\n" 0x07 for the 28 bytes of a record.
std::string event_packet(const uint8_t* record28);
// The moment block (time stamp, count, 7 bytes per sample) as 0x02 "DLU " hex "\n" 0x07.
std::string data_packet(const std::string& block);

class LogUpdater {
 public:
  using Sender = std::function<void(const std::string& framed)>;

  LogUpdater(dimg::molvo_def* image, uint32_t start_time, int ticks = kLogUpdateTicks);

  // One idle tick; true when the updates are due (the ticker starts over).
  bool tick();
  // Nobody is connected: every mark becomes `now`.
  void skip_to(uint32_t now);

  // Sends the new moments of the four pairs (only while the data log is
  // enabled). Returns the number of samples sent.
  int send_data(const Sender& send);
  // Sends the new records of the four event files. Returns how many.
  int send_events(const Sender& send);

  uint32_t event_mark(int i) const { return events_[i].after; }
  uint32_t data_mark(int i) const { return data_after_[i]; }
  int ticker() const { return ticker_; }

 private:
  struct EventMark {
    uint32_t after = 0;
    // Records with time stamp `after` already sent, by content: how many.
    std::map<std::string, int> sent_at_after;
  };

  int send_event_file(int i, const Sender& send);
  int send_data_pair(int i, const Sender& send);

  dimg::molvo_def* image_;
  int ticks_;
  int ticker_;
  EventMark events_[4];
  uint32_t data_after_[4];
};

// PCSTATUS_LOG_TICKS or kLogUpdateTicks.
int log_update_ticks();

}  // namespace pcstatus

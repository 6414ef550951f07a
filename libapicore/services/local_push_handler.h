// The local push handler: keeps a connection to the programming server on
// 127.0.0.1:9000 and turns the change lines it echoes to all its clients
// into change triples (group, slave, channel) for a callback.
//
// The programming server frames each reply as 0x02, text, 0x07; the reply to
// a set is "G S C name value" and the line "OK". Lines naming the same
// record collapse into one report; a report is made when a line for another
// record arrives, at an "OK" line (or any line without a key), or once the
// stream has been quiet for the quiet period (one second).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qel {

class DeviceSocket;

class LocalPushNotificationHandler {
 public:
  using Callback = std::function<void(int code, int key1, int key2)>;

  // The programming server's port; fixed, not read from the configuration.
  static constexpr int kProgrammingServerPort = 9000;
  // Reads wait for 16 bytes or this long; a read that brings nothing
  // reports the pending change.
  static constexpr int kQuietPeriodMs = 1000;

  LocalPushNotificationHandler() = default;
  explicit LocalPushNotificationHandler(Callback callback) : callback_(std::move(callback)) {}

  // Creates a new socket object (replacing any earlier one).
  virtual void start();

  // Connects to the programming server and reads its stream until it ends.
  // True when the stream ended, false when there was no socket or no
  // connection could be made.
  bool run();

  // Reports the pending triple (if any) to the callback, then empties it.
  void push(std::vector<int>& pending);

  // One line of the stream -> (group, slave, channel), or empty.
  std::vector<int> parse_line(std::string line);

  // Handles the complete lines of `text` (all but the part after the last
  // newline) and returns the new pending triple.
  std::vector<int> parse_stream(const std::string& text, std::vector<int> pending);

  // The text after the last newline (the whole text without one).
  static std::string get_last_line(const std::string& text);

  // Quiet period of the stream; values below 1 restore the default.
  void set_quiet_period_ms(int ms) { quiet_period_ms_ = ms > 0 ? ms : kQuietPeriodMs; }
  int quiet_period_ms() const { return quiet_period_ms_; }

 protected:
  Callback callback_;
  std::shared_ptr<DeviceSocket> socket_;

 private:
  int quiet_period_ms_ = kQuietPeriodMs;
};

// The local push handler of the server: follows the programming server for
// `attempts` runs, pausing `retry_pause_ms` between two, and reports each
// change to `on_change`. Returns when the attempts are spent.
void follow_programming_server(const LocalPushNotificationHandler::Callback& on_change, int quiet_period_ms,
                               int retry_pause_ms, int attempts);

}  // namespace qel

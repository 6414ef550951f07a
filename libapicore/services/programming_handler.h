// Download and upload of the device's programming file over the local
// programming service (127.0.0.1:4002).
//
// Each transfer uses one fresh connection: connect, log in with the
// requesting user's name and data password, wait for the service's greeting
// (a refused login closes the connection without one), then send "d\r\n" and
// take every byte up to the end of the stream, or send "u\r\n" followed by
// the file and close. Every read has a deadline, and the whole transfer
// (connect to end of stream) has one more: a service that trickles bytes
// cannot hold the request lock longer than that. A stalled or slow service,
// a lost connection or a refused login raises GenericException and never
// passes for a (short) file.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "libapicore/services/device_socket.h"

namespace dimg {
struct molvo_def;
}

namespace qel {

class ProgrammingHandler {
 public:
  static constexpr int kGreetingTimeoutMs = 5000;
  static constexpr int kDrainTimeoutMs = 250;
  static constexpr int kTransferTimeoutMs = 30000;
  static constexpr int kProgrammingPort = 4002;
  // Limit of a whole transfer; the environment variable
  // APICORE_PROGRAMMING_LIMIT_MS sets another one.
  static constexpr int kTotalTimeoutMs = 120000;

  // A handler with its own local device socket set to port 4002; the socket
  // connects only when a transfer starts.
  ProgrammingHandler();
  explicit ProgrammingHandler(std::shared_ptr<DeviceSocket> socket, std::string download_command = "d\r\n",
                              std::string upload_command = "u\r\n");
  virtual ~ProgrammingHandler() = default;

  // The whole programming file as raw bytes.
  virtual std::string get_programming(const std::string& user, const std::string& password);
  // Sends the file; true once it was handed over and the connection closed.
  virtual bool set_programming(const std::string& user, const std::string& password, const std::string& data);

  // Connects; throws when there is no socket or it cannot connect.
  bool open();
  // Logs in and waits for the greeting; throws when the service refuses or
  // the transfer's limit passes.
  void login(const std::string& user, const std::string& password);

  // Deadline of each read while the file arrives (time without any byte).
  void set_transfer_timeout(int ms) { transfer_timeout_ms_ = ms > 0 ? ms : kTransferTimeoutMs; }
  void set_greeting_timeout(int ms) { greeting_timeout_ms_ = ms > 0 ? ms : kGreetingTimeoutMs; }
  // Limit of a whole transfer, however the bytes arrive.
  void set_total_timeout(int ms) { total_timeout_ms_ = ms > 0 ? ms : kTotalTimeoutMs; }

  const std::shared_ptr<DeviceSocket>& socket() const { return socket_; }

 private:
  std::shared_ptr<DeviceSocket> socket_;
  std::string download_command_;
  std::string upload_command_;
  int transfer_timeout_ms_ = kTransferTimeoutMs;
  int greeting_timeout_ms_ = kGreetingTimeoutMs;
  int total_timeout_ms_;
  // End of the current transfer's limit (none before the first transfer).
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();

  void start_transfer();
  // Milliseconds left of the transfer's limit, at most `cap`; throws the
  // limit's error when none are left.
  int time_left(int cap) const;
  [[noreturn]] void throw_over_limit() const;
};

// The bodies of the commands "doReadProgramming" and "doUpdateProgramming":
// the user name and data password of the requesting profile
// (request["Auth"]["profile_id"]) log in to the service.
namespace programming_commands {

// {"Data": {"programming": {"value": Base64 of the file}}, "Result": ...};
// any failure is answered with code 2 and its text.
nlohmann::json read(ProgrammingHandler& handler, const dimg::molvo_def* image, const nlohmann::json& request);

// Decodes request["Data"]["programming"]["value"] (strict Base64; anything
// else is answered with code 2) and uploads it. Failures of the transfer
// raise their exception for the request pipeline to answer.
nlohmann::json update(ProgrammingHandler& handler, const dimg::molvo_def* image, const nlohmann::json& request);

// User name and data password of a profile, each up to its first zero byte
// and never beyond its field. Throws GenericException for a profile
// number outside the table.
void profile_credentials(const dimg::molvo_def* image, const nlohmann::json& profile_id, std::string* user,
                         std::string* password);

}  // namespace programming_commands

}  // namespace qel

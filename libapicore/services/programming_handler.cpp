/*
 * Downloads and uploads the programming file over the local programming service, using one
 * connection per transfer, and turns JSON commands into those transfers. Each transfer first sets
 * a deadline with start_transfer; open then connects, and login sends the credentials and waits
 * for the greeting. Every later wait asks time_left for its length, so no single read can outlast
 * the whole limit. A CloseOnExit guard closes the socket on any early exit. The
 * programming_commands functions take the profile's user name and data password from the device
 * image and wrap the outcome in a JSON reply.
 */
#include "libapicore/services/programming_handler.h"

#include <algorithm>
#include <exception>
#include <iostream>

#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/env_setting.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/exceptions.h"
#include "libapicore/core/logger.h"
#include "libapicore/services/file_functions.h"

namespace qel {

namespace {

// Closes the socket when a transfer leaves early, so no half-used connection
// is left behind for the next command.
class CloseOnExit {
 public:
  // Holds a raw pointer; the handler's shared_ptr keeps the socket alive at least as long as the
  // guard, which lives on the transfer's stack.
  explicit CloseOnExit(DeviceSocket* socket) : socket_(socket) {}
  ~CloseOnExit() {
    if (socket_ == nullptr) return;
    try {
      // Exceptions from close are swallowed, because a destructor that throws during exception
      // unwinding would terminate the program.
      if (socket_->is_open()) socket_->close();
    } catch (...) {
    }
  }
  // After release the destructor does nothing, and the caller must close the socket itself.
  void release() { socket_ = nullptr; }

 private:
  DeviceSocket* socket_;
};

}  // namespace

// The port is set after delegation; no connection is made until open.
ProgrammingHandler::ProgrammingHandler() : ProgrammingHandler(std::make_shared<DeviceSocketBoost>()) {
  socket_->set_port(kProgrammingPort);
}

// The total limit comes from the environment once, at construction, with the default and the
// bounds 1 and 3600000 handed to env_int; set_total_timeout can change it later.
ProgrammingHandler::ProgrammingHandler(std::shared_ptr<DeviceSocket> socket, std::string download_command,
                                       std::string upload_command)
    : socket_(std::move(socket)),
      download_command_(std::move(download_command)),
      upload_command_(std::move(upload_command)),
      total_timeout_ms_(common::env_int("APICORE_PROGRAMMING_LIMIT_MS", kTotalTimeoutMs, 1, 3600000)) {}

void ProgrammingHandler::start_transfer() {
  // The deadline is reset for each transfer, so a handler can be reused after a failed one.
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_timeout_ms_);
}

int ProgrammingHandler::time_left(int cap) const {
  // ceil rounds up, so 0.3 ms left counts as 1 and the last part of a millisecond still gets a
  // read. Example: a 120000 ms limit with 90000 ms gone and cap 250 gives min(250, 30000) = 250;
  // with 100 ms left and cap 30000 it gives 100.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
  if (left < 1) throw_over_limit();
  return static_cast<int>(std::min<long long>(cap, left));
}

void ProgrammingHandler::throw_over_limit() const {
  throw GenericExceptionStream() << "Timed out: the transfer of the programming file with the host took longer than "
                                 << total_timeout_ms_ << " ms";
}

bool ProgrammingHandler::open() {
  if (!socket_) throw GenericExceptionStream() << "No socket provided for accessing the programming file";
  if (!socket_->open()) {
    throw GenericExceptionStream()
        << "Failed to open programming socket on the host for accessing the programming file";
  }
  return socket_->is_open();
}

// time_left is evaluated before each call, so a limit that has already passed throws the limit's
// error instead of starting the dialogue.
void ProgrammingHandler::login(const std::string& user, const std::string& password) {
  // The service answers a good password with its greeting and refuses a bad
  // one by closing the connection; sending the password is not enough.
  if (!qel::login(user, password, socket_.get(), time_left(total_timeout_ms_)) ||
      !await_login_greeting(socket_.get(), time_left(greeting_timeout_ms_))) {
    time_left(1);  // the limit's error when that is what ended the dialogue
    throw GenericExceptionStream()
        << "Failed to login to the programming socket on the host for accessing the programming file";
  }
}

std::string ProgrammingHandler::get_programming(const std::string& user, const std::string& password) {
  start_transfer();
  open();
  CloseOnExit guard(socket_.get());
  login(user, password);

  // Whatever the service still sends after its greeting is not part of the file.
  std::string chunk;
  bool eof = false;
  // Reads of up to 6 bytes with 250 ms waits (less near the deadline) drain the leftovers until
  // one read brings nothing; end of stream here means the service closed before the command could
  // be sent.
  while (socket_->is_open()) {
    if (socket_->read(chunk, 6, eof, time_left(kDrainTimeoutMs)) == 0 || eof) break;
  }
  if (eof || !socket_->is_open()) {
    Logger(std::cerr) << "Socket was closed while preparing to send programming?";
    throw GenericExceptionStream()
        << "The programming socket on the host closed before sending the programming file";
  }
  // The download command goes out only after the drain, so earlier bytes cannot be mistaken for
  // the start of the file.
  socket_->write(download_command_);

  // The file ends with the service's end of stream. A read error or a read
  // that brings nothing before its deadline ends the transfer as a failure.
  std::string file;
  for (;;) {
    eof = false;
    const std::size_t n = socket_->read(chunk, 16, eof, time_left(transfer_timeout_ms_));
    // The chunk is appended before testing eof, so bytes that arrive together with the end of
    // stream are kept.
    file += chunk;
    if (eof) break;
    if (!socket_->is_open()) {
      throw GenericExceptionStream()
          << "Lost the programming socket on the host while reading the programming file";
    }
    if (n == 0) {
      time_left(1);  // the whole transfer's limit rather than a pause
      throw GenericExceptionStream() << "Timed out waiting for the programming file from the host";
    }
  }
  Logger(std::cerr) << "Done sending programming file";
  return file;
}

bool ProgrammingHandler::set_programming(const std::string& user, const std::string& password,
                                         const std::string& data) {
  start_transfer();
  open();
  CloseOnExit guard(socket_.get());
  login(user, password);
  // No reply is read after the upload: true means only that both writes and the close returned
  // without throwing.
  socket_->write(upload_command_);
  socket_->write(data);
  guard.release();
  socket_->close();
  return true;
}

namespace programming_commands {

using json = nlohmann::json;

void profile_credentials(const dimg::molvo_def* image, const json& profile_id, std::string* user,
                         std::string* password) {
  // get<int> throws when profile_id is not a number; the null image and the range are both checked
  // before the profile table is indexed.
  const int profile = profile_id.get<int>();
  if (image == nullptr || profile < 0 || profile >= dimg::kNumProfiles) {
    throw GenericExceptionStream() << "Invalid profile " << profile << " for accessing the programming file";
  }
  const dimg::profile_def& p = image->profiles[profile];
  *user = dimg::read_text(p.username);
  *password = dimg::read_text(p.data_password);
}

json read(ProgrammingHandler& handler, const dimg::molvo_def* image, const json& request) {
  json reply = json::object();
  try {
    std::string user, password;
    profile_credentials(image, request.at("Auth").at("profile_id"), &user, &password);
    const std::string file = handler.get_programming(user, password);
    reply["Data"]["programming"]["value"] = FileFunctions::base64_encode(file);
    reply["Result"] = create_result(kOk, "");
  } catch (const std::exception& e) {
    // The reply is rebuilt, so a failure after Data was set never carries a partial file next to
    // the error.
    reply = json::object();
    reply["Result"] = create_result(kError, e.what());
  }
  return reply;
}

json update(ProgrammingHandler& handler, const dimg::molvo_def* image, const json& request) {
  // Missing keys or a non-string value throw here, outside any catch, and go to the caller's
  // request pipeline.
  const std::string& text = request.at("Data").at("programming").at("value").get_ref<const std::string&>();
  std::string bytes;
  json reply = json::object();
  // The Base64 is checked before the profile, so bad data never opens a connection.
  if (!FileFunctions::base64_decode_strict(text, bytes)) {
    reply["Result"] = create_result(kError, FileFunctions::kInvalidBase64Detail);
    return reply;
  }
  std::string user, password;
  profile_credentials(image, request.at("Auth").at("profile_id"), &user, &password);
  handler.set_programming(user, password, bytes);
  reply["Result"] = create_result(kOk, "");
  return reply;
}

}  // namespace programming_commands

}  // namespace qel

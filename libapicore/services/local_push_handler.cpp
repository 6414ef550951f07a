#include "libapicore/services/local_push_handler.h"

#include <exception>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/pclink_framing.h"
#include "libapicore/core/api_processing.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/logger.h"
#include "libapicore/core/reply_text.h"
#include "libapicore/core/schema_exception.h"
#include "libapicore/core/system_api.h"
#include "libapicore/services/device_socket.h"

namespace qel {

namespace {

constexpr unsigned kReadSize = 16;

void close_quietly(DeviceSocket& socket) {
  try {
    socket.close();
  } catch (const std::exception& e) {
    Logger(std::cerr) << "Closing the local push notification socket failed: " << e.what();
  }
}

}  // namespace

void LocalPushNotificationHandler::start() { socket_ = std::make_shared<DeviceSocketBoost>(); }

bool LocalPushNotificationHandler::run() {
  if (!socket_) {
    Logger(std::cerr) << "No socket provided to local push notification handler";
    return false;
  }
  socket_->set_port(kProgrammingServerPort);
  if (socket_->is_open()) {
    Logger(std::cerr) << "Socket seemed to be open already, trying to close";
    close_quietly(*socket_);
  }
  if (!socket_->open()) {
    Logger(std::cerr) << "Failed to open local socket on device for local push notifications";
    return false;
  }

  std::string buffer;
  std::vector<int> pending;
  std::string chunk;
  while (socket_->is_open()) {
    bool eof = false;
    const std::size_t n = socket_->read(chunk, kReadSize, eof, quiet_period_ms_);
    if (n > 0) {
      buffer += chunk;
      pending = parse_stream(buffer, pending);
      buffer = get_last_line(buffer);
    }
    if (eof) {
      // The programming server ended the stream. The socket closes itself
      // at the end of the stream; a socket that would stay open answers
      // every further read at once with nothing, so it is closed here.
      if (socket_->is_open()) close_quietly(*socket_);
      break;
    }
    if (n == 0 && socket_->is_open()) push(pending);
  }
  // A change still pending when the stream ends is not reported.
  Logger(std::cerr) << "Local push notification socket closed.";
  return true;
}

void LocalPushNotificationHandler::push(std::vector<int>& pending) {
  if (pending.size() == 3 && callback_) callback_(pending[0], pending[1], pending[2]);
  pending.clear();
}

std::vector<int> LocalPushNotificationHandler::parse_line(std::string line) {
  const std::size_t stx = line.find(pclink::kStx);
  if (stx != std::string::npos) line.erase(0, stx + 1);
  if (line == "OK") return {};

  std::vector<std::string> tokens;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t blank = line.find(' ', begin);
    tokens.push_back(line.substr(begin, blank == std::string::npos ? std::string::npos : blank - begin));
    if (blank == std::string::npos) break;
    begin = blank + 1;
  }
  if (tokens.size() <= 2) return {};

  std::vector<int> triple;
  try {
    for (int i = 0; i < 3; ++i) triple.push_back(std::stoi(tokens[i]));
  } catch (const std::invalid_argument&) {
    Logger(std::cerr) << "Failed to parse tokens for local push notification handler.";
    return {};
  } catch (const std::out_of_range&) {
    // A number too large for an int names no record.
    Logger(std::cerr) << "Failed to parse tokens for local push notification handler.";
    return {};
  }
  return triple;
}

std::vector<int> LocalPushNotificationHandler::parse_stream(const std::string& text, std::vector<int> pending) {
  const std::size_t last_newline = text.rfind('\n');
  if (last_newline == std::string::npos) return pending;

  std::size_t begin = 0;
  while (begin <= last_newline) {
    const std::size_t end = text.find('\n', begin);
    std::vector<int> triple = parse_line(text.substr(begin, end - begin));
    begin = end + 1;
    if (triple.empty()) {
      push(pending);
    } else if (pending.empty()) {
      pending = std::move(triple);
    } else if (pending != triple) {
      push(pending);
      pending = std::move(triple);
    }
    // The same record again: still one report.
  }
  return pending;
}

std::string LocalPushNotificationHandler::get_last_line(const std::string& text) {
  const std::size_t last_newline = text.rfind('\n');
  if (last_newline == std::string::npos) return text;
  return text.substr(last_newline + 1);
}

// ---------------------------------------------------------------------------
// Notices derived from the reply to a change request.
// ---------------------------------------------------------------------------

std::vector<std::string> SystemAPI::formRequestForPushNotification(const std::string& reply) {
  using json = nlohmann::json;
  json parsed;
  try {
    parsed = json::parse(reply);
  } catch (const json::parse_error&) {
    json failure = json::object();
    failure["Result"] = create_result(kInvalidJsonRequest,
                                           "Could not process the request as it is not valid JSON.");
    return {reply_text(failure)};
  }
  return formRequestForPushNotification(std::move(parsed), nullptr);
}

std::vector<std::string> SystemAPI::formRequestForPushNotification(json parsed,
                                                                   const std::vector<json>* profile_ids) {
  std::vector<std::string> texts;
  try {
    if (!parsed.is_array()) {
      json wrapped = json::array();
      wrapped.push_back(std::move(parsed));
      parsed = std::move(wrapped);
    }
    std::size_t index = 0;
    for (json& e : parsed) {
      const std::size_t element = index++;
      const json& command = e["Request"]["command"];
      if (command == "doUpdateNodeFlash" || command == "doUpdateProgramming") continue;
      const json& mode = e["Request"]["mode"];
      if (mode == "read" || mode == "edit" || mode == "info" || mode == "auth") continue;
      if (!(e["Result"]["error_code"] == 0)) continue;

      json& request = e["Request"];
      request.erase("sequence");
      request.erase("requestId");
      if (profile_ids != nullptr && element < profile_ids->size()) {
        request["profile_id"] = (*profile_ids)[element];
      } else {
        request["profile_id"] = e["Auth"]["profile_id"];
      }
      e.erase("Auth");
      e.erase("Result");
      json data;
      if (e.contains("Data")) {
        data = std::move(e["Data"]);
        e.erase("Data");
      }

      // The notice names the changed record only: its primary key members.
      // Nothing else of the reply (values, and so no secret) is passed on.
      const json keys = APIProcessing::get_primary_keys_for_command(request["command"].get<std::string>());
      if (keys.is_null()) {
        Logger(std::cerr) << "ERROR: push notification internal: data from request command"
                               << request["command"].dump() << " is null";
        continue;
      }
      if (keys.is_array() && data.is_object()) {
        for (const json& name : keys) {
          if (!name.is_string()) continue;
          auto member = data.find(name.get<std::string>());
          if (member != data.end()) e["Data"][name.get<std::string>()] = *member;
        }
      }
      texts.push_back(reply_text(e));
    }
  } catch (const json::exception& e) {
    json failure = json::object();
    failure["Result"] = create_result(kError, std::string("Exception: ") + e.what());
    return {reply_text(failure)};
  } catch (const SchemaException& e) {
    // Without the schema no notice can be derived; said once, like a
    // JSON error.
    json failure = json::object();
    failure["Result"] = create_result(kError, std::string("Exception: ") + e.what());
    return {reply_text(failure)};
  }
  return texts;
}

}  // namespace qel

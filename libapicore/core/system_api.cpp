#include "libapicore/core/system_api.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>

#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "libapicore/core/command_table.h"
#include "libapicore/core/pipeline_steps.h"
#include "libapicore/core/reply_text.h"

namespace qel {

using json = nlohmann::json;

const char* const kBuildVersion = "2.0.DEV.0e101ac";

unsigned ip_addres_string_to_uint(const std::string& text) {
  std::string host = text;
  auto percent = host.find('%');
  if (percent != std::string::npos) host.resize(percent);
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return 0;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  return 0;
}

namespace {

const char* const kColourOn = "\x1b[1;31m";
const char* const kColourOff = "\x1b[0m";

// Nesting depth of a JSON text, counted on the raw text (brackets inside
// strings do not count). Stops counting once the limit is passed.
bool nesting_within(const std::string& text, int limit) {
  // Depth rises on '[' or '{' and falls on ']' or '}' outside strings; with limit 2, "[[[1]]]"
  // fails at the third '['. Unbalanced closers only lower the count, and the parser rejects such
  // text afterwards.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash inside a string escapes the next character, so an escaped quote does not end
      // the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// A JSON number as a long; out-of-range floating values are clamped.
long to_long(const json& value) {
  // NaN gives 0, and values at or beyond the range of long give its limits, because converting an
  // out-of-range double to long is undefined.
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isnan(d)) return 0;
    if (d >= static_cast<double>(std::numeric_limits<long>::max())) return std::numeric_limits<long>::max();
    if (d <= static_cast<double>(std::numeric_limits<long>::min())) return std::numeric_limits<long>::min();
    return static_cast<long>(d);
  }
  if (value.is_number_unsigned()) return static_cast<long>(value.get<unsigned long long>());
  return value.get<long>();
}

// A reply holding only "Result". When it answers an element, handle_element adds the header
// afterwards.
json failure_reply(int code, const std::string& detail) {
  json reply = json::object();
  reply["Result"] = create_result(code, detail);
  return reply;
}

// The steps of the pipeline, each refusing as a missing step must
// (pipeline_steps.h).
json authenticate(const PipelineSteps& steps, SystemAPI& api, const json& request) {
  // Without the step every element fails with code 4 and a null profile id, so handle_element
  // never reaches authorize or a handler.
  if (steps.authenticate) return steps.authenticate(api, request);
  json outcome = json::object();
  outcome["Auth"]["profile_id"] = nullptr;
  outcome["Result"] = create_result(kInvalidAuthentication, "Authentication is not available");
  return outcome;
}

void authorize(const PipelineSteps& steps, SystemAPI& api, json& request) {
  // Without the step nothing is added to "Auth", so access checks find no levels and refuse.
  if (steps.authorize) steps.authorize(api, request);
}

json validate_command(const PipelineSteps& steps, const std::string& command, const json& request, int level) {
  // Each schema step throws SchemaException when it is missing; doRequest catches it and answers
  // the whole message with code 2.
  if (!steps.validate_command) throw SchemaException();
  return steps.validate_command(command, request, level);
}

json access_level_validation(const PipelineSteps& steps, const json& request, int level) {
  if (!steps.access_level_validation) throw SchemaException();
  return steps.access_level_validation(request, level);
}

json build_info_response(const PipelineSteps& steps, long version, long sequence, const std::string& command) {
  if (!steps.build_info_response) throw SchemaException();
  return steps.build_info_response(version, sequence, command);
}

json list_commands(const PipelineSteps& steps, long version, long sequence, const json& request) {
  if (!steps.list_commands) throw SchemaException();
  return steps.list_commands(version, sequence, request);
}

json primary_keys_for_command(const PipelineSteps& steps, const std::string& command) {
  if (!steps.primary_keys_for_command) throw SchemaException();
  return steps.primary_keys_for_command(command);
}

}  // namespace

// The steps are built first. Then each command marked own_lock gets its own mutex, which
// handle_element reaches with at(), so every such command needs its entry here. In test mode the
// image is a zeroed heap block seeded with test data; otherwise the shared image is attached.
SystemAPI::SystemAPI(bool test_mode) : test_mode_(test_mode), steps_(assemble_pipeline()) {
  for (const Command& c : command_table()) {
    if (c.own_lock) own_locks_.try_emplace(&c);
  }
  if (test_mode_) {
    image_ = static_cast<molvo_def*>(std::calloc(1, dimg::kImageSize));
    // Thrown before seeding, so a failed allocation leaves no object to destroy.
    if (image_ == nullptr) throw GenericException("Failed to allocate the test image.");
    seed_test_image();
    return;
  }
  attach_shared_image();
}

// Releases the image the way it was obtained: free for the test block, detach for the shared one.
SystemAPI::~SystemAPI() {
  if (test_mode_) {
    std::free(image_);
  } else {
    detach_shared_image();
  }
  image_ = nullptr;
}

// A name missing from the command table gives an empty handler, which callers test with operator
// bool.
SystemAPI::CommandHandler SystemAPI::find_command(const std::string& name) {
  const Command* entry = command_entry(name);
  if (entry == nullptr) return {};
  return bind_command(*entry);
}

SystemAPI::CommandHandler SystemAPI::bind_command(const Command& entry) {
  if (!stand_ins_.empty()) {
    const std::string name = entry.name;
    const auto stand_in = stand_ins_.find(name);
    if (stand_in != stand_ins_.end()) {
      if (!stand_in->second) {
        return [name](json&, json&) { return failure_reply(kError, "Command not implemented: " + name); };
      }
      return [this, fn = stand_in->second](json& request, json& validation) { return fn(*this, request, validation); };
    }
  }
  return [this, fn = entry.handler](json& request, json& validation) { return fn(*this, request, validation); };
}

bool SystemAPI::replace_command_handler(const std::string& command, StandInHandler handler) {
  if (command_entry(command) == nullptr) return false;
  stand_ins_[command] = std::move(handler);
  return true;
}

bool SystemAPI::replace_command_prepare(const std::string& command, StandInPrepare prepare) {
  if (command_entry(command) == nullptr) return false;
  prepare_stand_ins_[command] = std::move(prepare);
  return true;
}

SystemAPI::CommandsMap SystemAPI::create_commands_map() {
  CommandsMap map;
  for (const Command& c : command_table()) map[c.name] = find_command(c.name);
  return map;
}

namespace {

// The request locks a change holds on this thread while its handler runs
// (set by serve and handle_element), so that its record commands can let
// them go.
struct HeldRequestLocks {
  // A slot is null outside the scope that hands its lock over.
  std::unique_lock<std::mutex>* request = nullptr;
  std::unique_lock<std::mutex>* pipeline = nullptr;
};
// One record per thread, so only the thread running the handler sees the locks it holds.
thread_local HeldRequestLocks t_held_locks;

// Sets one of the held locks for a scope.
class HeldLockScope {
 public:
  // Saves the slot's previous value and restores it on exit, so nested scopes and exceptions leave
  // the slot as it was.
  HeldLockScope(std::unique_lock<std::mutex>*& slot, std::unique_lock<std::mutex>* lock)
      : slot_(slot), before_(slot) {
    slot_ = lock;
  }
  ~HeldLockScope() { slot_ = before_; }
  HeldLockScope(const HeldLockScope&) = delete;
  HeldLockScope& operator=(const HeldLockScope&) = delete;

 private:
  std::unique_lock<std::mutex>*& slot_;
  std::unique_lock<std::mutex>* before_;
};

}  // namespace

json SystemAPI::handle_element(json& R, const std::string& client_address, int remote_port,
                                ElementOutcome* outcome) {
  // Serialises elements across all requests of this object. It is released early only for own_lock
  // commands, and briefly by record commands.
  std::unique_lock<std::mutex> guard(pipeline_mutex_);
  // A missing or non-numeric "sequence" becomes 0 and "version" becomes 1; these defaults also go
  // back in the reply header.
  if (!R["Request"]["sequence"].is_number()) R["Request"]["sequence"] = 0;
  const long sequence = to_long(R["Request"]["sequence"]);
  if (!R["Request"]["version"].is_number()) R["Request"]["version"] = 1;
  const long version = to_long(R["Request"]["version"]);

  // Read without adding members: the header goes back to the client as it
  // came, with only "sequence", "version" and "type" filled in.
  std::string command;
  std::string mode;
  const json& header = R["Request"];
  const auto command_it = header.find("command");
  if (command_it != header.end() && command_it->is_string()) command = command_it->get<std::string>();
  const auto mode_it = header.find("mode");
  // Without a string "mode" the command counts as absent, so the element gets the "No command
  // and/or mode" error, doAuth included.
  if (mode_it != header.end() && mode_it->is_string()) {
    mode = mode_it->get<std::string>();
  } else {
    command.clear();
  }

  // Set before authenticate runs, since the step reads them from the element.
  R["Auth"]["ip_address"] = ip_addres_string_to_uint(client_address);
  R["Auth"]["port"] = remote_port;

  json auth = authenticate(steps_, *this, R);
  json reply;
  bool reply_has_request = false;  // reply is the request element itself
  // Any error code other than 0, or none at all, makes the authentication outcome the reply;
  // nothing further runs.
  if (!(auth["Result"]["error_code"] == 0)) {
    reply = std::move(auth);
  } else {
    // The granted "Auth" replaces the element's, then authorize adds the access levels to it.
    R["Auth"] = std::move(auth["Auth"]);
    authorize(steps_, *this, R);
    // Filled as soon as authentication succeeds, whatever the command's result. profile_id is
    // copied as any JSON value; the token is copied only when it is a string.
    if (outcome != nullptr) {
      outcome->authenticated = true;
      const json& granted = R["Auth"];
      const auto id = granted.find("profile_id");
      if (id != granted.end()) outcome->profile_id = *id;
      const auto token = granted.find("auth");
      if (token != granted.end() && token->is_string()) outcome->session_token = token->get<std::string>();
    }

    // The command's entry of the command map (looked up alone rather than
    // building all 100 entries for every element).
    const Command* entry = command_entry(command);
    CommandHandler handler = entry != nullptr ? bind_command(*entry) : CommandHandler();
    // doAuth needs no table entry. Its reply is the element itself carrying the authentication
    // result, so the header is already in place (reply_has_request).
    if (command == "doAuth") {
      reply = std::move(R);
      reply_has_request = true;
      reply["Result"] = std::move(auth["Result"]);
    } else if (!handler) {
      reply = list_commands(steps_, version, sequence, R);
      reply["Result"]["error_code"] = static_cast<int>(kError);
      reply["Result"]["message"] = error_messages().at(kError);
      reply["Result"]["detail"] = command.empty() ? std::string("No command and/or mode provided in request")
                                                  : "Unkown command \"" + command + "\"";
    } else if (mode == "info") {
      reply = create_info_response(version, sequence, command);
    } else if (mode == "auth") {
      const int level = entry->level;
      reply = json::object();
      reply["Result"] = access_level_validation(steps_, R, level);
      reply["Data"]["access_level"] = level;
    } else {
      // A command with a prepare hook hands its handler what the hook took
      // out of the request (the firmware content) in place of the request.
      json prepared;
      bool has_prepare = entry->prepare != nullptr;
      const auto stand_in = prepare_stand_ins_.find(command);
      if (stand_in != prepare_stand_ins_.end()) {
        has_prepare = true;
        if (stand_in->second) stand_in->second(R, prepared);
      } else if (has_prepare) {
        entry->prepare(R, prepared);
      }
      // "read" and "edit" pass NoAccess to validate_command; every other mode passes the command's
      // level.
      const int level = (mode == "read" || mode == "edit") ? static_cast<int>(NoAccess)
                                                           : static_cast<int>(entry->level);
      json validation = validate_command(steps_, command, R, level);
      // Only a validation with error code 0 runs the handler; otherwise the reply is that
      // validation's Result alone.
      if (validation["Result"]["error_code"] == 0) {
        // The pipeline slot is never set in this branch, so record commands in such a handler run
        // without releasing the request locks.
        if (entry->own_lock) {
          // Waits of this handler (the log interlock) hold up only this
          // request; it is serialised with its own kind alone.
          guard.unlock();
          std::lock_guard<std::mutex> own(own_locks_.at(entry));
          reply = handler(has_prepare ? prepared : R, validation);
        } else {
          // Hands this guard to wait_outside_request_locks for the handler's run; the slot is
          // restored when the scope ends.
          HeldLockScope held(t_held_locks.pipeline, &guard);
          reply = handler(has_prepare ? prepared : R, validation);
        }
      } else {
        reply = json::object();
        reply["Result"] = validation["Result"];
      }
    }
  }

  // The element is not used again: its header moves into the reply.
  if (!reply_has_request) reply["Request"] = std::move(R["Request"]);
  reply["Request"]["type"] = "reply";
  // logged_out is set only for an authenticated element of a session-ending command that actually
  // ran (not info or auth); it is true when the Result's error code is 0.
  if (outcome != nullptr && outcome->authenticated && command_has_effect(command, kEndsSession) && mode != "info" &&
      mode != "auth") {
    const auto result = reply.find("Result");
    if (result != reply.end() && result->is_object()) {
      const auto code = result->find("error_code");
      outcome->logged_out = code != result->end() && *code == 0;
    }
  }
  return reply;
}

std::string SystemAPI::doRequest(const std::string& message, const std::string& client_address,
                                 int remote_port) {
  return doRequest(message, client_address, remote_port, nullptr);
}

std::string SystemAPI::doRequest(const std::string& message, const std::string& client_address, int remote_port,
                                 RequestOutcome* outcome) {
  // Reset first, so after any failure the caller sees no replies and no element outcomes.
  if (outcome != nullptr) {
    outcome->replies = json::array();
    outcome->elements.clear();
  }
  try {
    // A message deeper than kMaxRequestDepth is thrown as a parse_error, so the first catch
    // answers it as invalid JSON.
    if (!nesting_within(message, kMaxRequestDepth)) {
      // Treated like unparsable input: the parser is not asked to build
      // (and later copy and print) arbitrarily deep values.
      throw json::parse_error::create(101, 0, "request nested too deeply", nullptr);
    }
    json parsed = json::parse(message);
    // A lone object is handled as a message of one element.
    if (!parsed.is_array()) {
      json wrapped = json::array();
      wrapped.push_back(std::move(parsed));
      parsed = std::move(wrapped);
    }
    json replies = json::array();
    // One outcome per element, filled by handle_element in element order.
    std::vector<ElementOutcome> elements(parsed.size());
    std::size_t index = 0;
    for (json& element : parsed) {
      replies.push_back(handle_element(element, client_address, remote_port, &elements[index++]));
    }
    std::string text;
    // A single reply is written bare, even when the message was an array of one. "[]" is answered
    // with "null". More replies form an array in element order.
    if (replies.size() == 1) {
      text = reply_text(replies[0]);
    } else if (replies.empty()) {
      text = "null";
    } else {
      text = reply_text(replies);
    }
    if (outcome != nullptr) {
      outcome->replies = std::move(replies);
      outcome->elements = std::move(elements);
    }
    return text;
  } catch (const json::parse_error&) {
    // The catches run from the more derived type: parse_error is a json::exception and
    // SchemaException a std::exception, so swapping them would give the wrong answer. Each failure
    // answers the whole message, without a header.
    Logger(std::cerr) << kColourOn << "nlohmann::detail::parse_error" << kColourOff;
    return reply_text(failure_reply(kInvalidJsonRequest, "Could not process the request as it is not valid JSON."));
  } catch (const json::exception& e) {
    Logger(std::cerr) << kColourOn << "json::exception" << kColourOff;
    return reply_text(failure_reply(kError, std::string("Exception: ") + e.what()));
  } catch (const SchemaException& e) {
    Logger(std::cerr) << kColourOn << "APIProcessing::SchemaException" << kColourOff;
    return reply_text(failure_reply(kError, std::string("Exception: ") + e.what()));
  } catch (const std::exception& e) {
    Logger(std::cerr) << kColourOn << "std::exception" << kColourOff << " " << e.what();
    return reply_text(failure_reply(kError, std::string("Exception: ") + e.what()));
  } catch (...) {
    Logger(std::cerr) << kColourOn << "unknown exception" << kColourOff;
    return reply_text(failure_reply(kError, "Exception: unknown error"));
  }
}


// A message that may wait long is never classed as a change, so it never takes the change mutex.
SystemAPI::MessageKind SystemAPI::message_kind(std::string_view message) {
  if (may_wait_long(message)) return MessageKind::kMayWaitLong;
  return may_change(message) ? MessageKind::kChange : MessageKind::kRead;
}

bool SystemAPI::serve(const std::string& message, const std::string& client_address, int remote_port,
                      std::string& reply, RequestOutcome& outcome) {
  return serve(message, message_kind(message), client_address, remote_port, reply, outcome);
}

bool SystemAPI::serve(const std::string& message, MessageKind kind, const std::string& client_address,
                      int remote_port, std::string& reply, RequestOutcome& outcome) {
  // kMayWaitLong runs without the request mutex. kChange also holds the change mutex for the whole
  // request, taken before the request mutex, so changes stay one at a time even while a record
  // command has let the request locks go.
  const bool holds_request_lock = kind != MessageKind::kMayWaitLong;
  const bool change = kind == MessageKind::kChange;
  std::unique_lock<std::mutex> change_lock(change_mutex_, std::defer_lock);
  if (change) change_lock.lock();
  std::unique_lock<std::mutex> lock(request_mutex_);
  // After an accepted restart every later message is refused with false, without being parsed.
  if (rebooting_) return false;
  if (!holds_request_lock) lock.unlock();
  {
    // Only a change hands its request lock to record commands; a read keeps it throughout.
    HeldLockScope held(t_held_locks.request, change ? &lock : nullptr);
    reply = doRequest(message, client_address, remote_port, &outcome);
  }
  // Taken again so that rebooting_ is set under the request mutex.
  if (!holds_request_lock) lock.lock();
  if (rebootAccepted(outcome)) rebooting_ = true;
  return true;
}

// Releases the locks only when this thread has handed over both and owns both: a change whose
// handler runs under the pipeline guard. Otherwise the command runs with the locks as they are.
bool SystemAPI::wait_outside_request_locks(const std::function<bool()>& record_command) {
  const HeldRequestLocks held = t_held_locks;
  if (held.request == nullptr || held.pipeline == nullptr || !held.request->owns_lock() ||
      !held.pipeline->owns_lock()) {
    return record_command();
  }
  // Taken again in the order they were taken in, whatever the command does.
  struct Retake {
    HeldRequestLocks locks;
    ~Retake() {
      locks.request->lock();
      locks.pipeline->lock();
    }
  };
  // Pipeline is released first, the reverse of the order serve and handle_element take them.
  // Retake's destructor takes request then pipeline, even if record_command throws, so each
  // caller's unique_lock owns its mutex again on return.
  held.pipeline->unlock();
  held.request->unlock();
  Retake retake{held};
  return record_command();
}

bool SystemAPI::may_wait_long(std::string_view message) { return may_run_outside_request_lock(message); }

// A text scan that picks the lock kind before parsing, leaning toward change. Any backslash counts
// as a change, since escapes could hide a mode. Each "mode" followed by ':' needs a quoted value
// among read, edit, info and auth. For example {"mode":"write"} or "mode": 5 is a change, while
// "x":"mode" is skipped as a value.
bool SystemAPI::may_change(std::string_view message) {
  static constexpr std::string_view kKey = "\"mode\"";
  static constexpr std::string_view kReadOnly[] = {"read", "edit", "info", "auth"};
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (message.find('\\') != std::string_view::npos) return true;  // escapes: not told from the text
  for (std::size_t at = message.find(kKey); at != std::string_view::npos; at = message.find(kKey, at + 1)) {
    std::size_t i = at + kKey.size();
    while (i < message.size() && blank(message[i])) ++i;
    if (i >= message.size() || message[i] != ':') continue;  // a value "mode", not a key
    ++i;
    while (i < message.size() && blank(message[i])) ++i;
    if (i >= message.size() || message[i] != '"') return true;
    const std::size_t end = message.find('"', i + 1);
    // An unterminated value counts as a change.
    if (end == std::string_view::npos) return true;
    const std::string_view mode = message.substr(i + 1, end - i - 1);
    bool read_only = false;
    for (std::string_view r : kReadOnly) read_only = read_only || mode == r;
    if (!read_only) return true;
  }
  // Every mode only reads (without any mode the message is refused).
  return false;
}

// doAuth counts as a command although it is not in the command table.
bool SystemAPI::names_command(std::string_view name) {
  return name == "doAuth" || command_entry(name) != nullptr;
}

// Without their steps there are no sessions and no upload right.
std::size_t SystemAPI::session_count() { return steps_.session_count ? steps_.session_count(*this) : 0; }

bool SystemAPI::may_upload(int profile) { return steps_.may_upload && steps_.may_upload(*this, profile); }

std::vector<std::string> SystemAPI::push_notices(json replies, const std::vector<json>* profile_ids) {
  // Without the step there are no notices.
  if (!steps_.reply_notices) return {};
  return steps_.reply_notices(std::move(replies), profile_ids);
}

// Both sources of change hints do nothing when their step is missing.
void SystemAPI::run_value_monitor(const ChangeCallback& on_change, int scan_interval_ms) {
  if (steps_.run_value_monitor) steps_.run_value_monitor(*this, on_change, scan_interval_ms);
}

void SystemAPI::follow_programming_server(const ChangeCallback& on_change, int quiet_period_ms, int retry_pause_ms,
                                          int attempts) {
  if (steps_.follow_programming_server) {
    steps_.follow_programming_server(*this, on_change, quiet_period_ms, retry_pause_ms, attempts);
  }
}

// Looks only at the reply's command, not its mode or result. A reply that does not parse yields a
// value that is not an object, so it is not a reboot.
bool SystemAPI::isRebooting(const std::string& reply) {
  json parsed = json::parse(reply, nullptr, false);
  if (!parsed.is_object()) return false;
  auto request = parsed.find("Request");
  if (request == parsed.end() || !request->is_object()) return false;
  auto command = request->find("command");
  return command != request->end() && command->is_string() &&
         command_has_effect(command->get_ref<const std::string&>(), kRestarts);
}

bool SystemAPI::rebootAccepted(const RequestOutcome& outcome) {
  // Needs exactly one reply, so a restart inside a message of several elements never sets
  // rebooting_.
  if (!outcome.replies.is_array() || outcome.replies.size() != 1) return false;
  const json& reply = outcome.replies[0];
  if (!reply.is_object()) return false;
  const auto request = reply.find("Request");
  if (request == reply.end() || !request->is_object()) return false;
  const auto command = request->find("command");
  if (command == request->end() || !command->is_string() ||
      !command_has_effect(command->get_ref<const std::string&>(), kRestarts)) {
    return false;
  }
  // Only a restart that was carried out: asking about the command ("info",
  // "auth") answers code 0 as well.
  const auto mode = request->find("mode");
  if (mode == request->end() || !mode->is_string() || mode->get_ref<const std::string&>() != "write") return false;
  const auto result = reply.find("Result");
  if (result == reply.end() || !result->is_object()) return false;
  const auto code = result->find("error_code");
  // The code must be the integer 0.
  return code != result->end() && code->is_number_integer() && *code == 0;
}

json SystemAPI::codeToCommand(int code) {
  const Command* c = command_for_push_code(code);
  // Null for a code that has no command.
  if (c == nullptr) return nullptr;
  return c->name;
}

// Builds a hint naming the command of a push code, and sets the "value" of its first two primary
// keys to key1 and key2. Keys ["unit","input","x"] with 4 and 7 give
// "Data":{"unit":{"value":4},"input":{"value":7}}. Non-string keys are skipped, and an unknown
// code leaves only a null command.
std::string SystemAPI::readData(int code, int key1, int key2) {
  json hint = json::object();
  hint["Request"]["command"] = codeToCommand(code);
  const json& command = hint["Request"]["command"];
  if (!command.is_null()) {
    json keys = primary_keys_for_command(steps_, command.get<std::string>());
    if (keys.is_array()) {
      // Commands with more than two keys receive only the first two.
      const int values[2] = {key1, key2};
      for (std::size_t i = 0; i < keys.size() && i < 2; ++i) {
        if (keys[i].is_string()) hint["Data"][keys[i].get<std::string>()]["value"] = values[i];
      }
    }
  }
  return reply_text(hint);
}

json SystemAPI::create_info_response(long version, long sequence, const std::string& command) {
  json info = build_info_response(steps_, version, sequence, command);
  // The command's class-choice member, filled from the image's classes.
  const Command* entry = command_entry(command);
  // Only commands with an info_choices member get the choice list; others return the schema's
  // answer unchanged.
  const std::string member = entry != nullptr && entry->info_choices != nullptr ? entry->info_choices : "";
  if (member.empty()) return info;

  json choices = json::array();
  // The list starts with ["255","none"], then has [index, name] for each class whose name is not
  // empty.
  choices.push_back(json::array({"255", "none"}));
  for (int i = 0; i < dimg::kNumClasses; ++i) {
    const auto& cls = image_->classes[i];
    if (cls.name[0] == 0) continue;
    choices.push_back(json::array({std::to_string(i), dimg::read_text(cls.name, sizeof cls.name)}));
  }
  // Under both "Data" and "Parameters" the member's range is reset to null, then filled as
  // range[0].value with every pair.
  for (const char* part : {"Data", "Parameters"}) {
    json& entry = info[part][member];
    entry["range"] = nullptr;
    for (const json& pair : choices) entry["range"][0]["value"].push_back(pair);
  }
  return info;
}

}  // namespace qel

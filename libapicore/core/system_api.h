// SystemAPI: the facade of the API library, and all the server sees of it.
// The server creates one object for the whole run and hands it every
// WebSocket message (serve); the object also answers what the server needs
// to know about sessions and rights, and runs the push sources. Its members
// are defined in core/ only; what it needs of the layers above core comes
// through its pipeline steps (pipeline_steps.h, assembled in api.cpp).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "libapicore/core/error_codes.h"
#include "libapicore/core/exceptions.h"
#include "libapicore/core/logger.h"
#include "libapicore/core/pipeline_steps.h"
#include "libapicore/core/record_commands.h"
#include "libapicore/core/schema_exception.h"

namespace dimg {
struct molvo_def;
}
using dimg::molvo_def;

namespace qel {

struct Command;
// Build version that the firmware read reports.
extern const char* const kBuildVersion;

// Deepest nesting of arrays and objects accepted in a request.
constexpr int kMaxRequestDepth = 128;

// Client address text -> 32-bit number (first octet most significant);
// IPv6 text and anything that is not dotted IPv4 give 0.
unsigned ip_addres_string_to_uint(const std::string& text);

class SystemAPI {
 public:
  using json = nlohmann::json;

  enum AccessLevel : int { NoAccess = 0, User = 1, SiteAdmin = 2, MasterAdmin = 3 };

  // Level -> display name ("No Access", "User", "Site Admin", "Master Admin").
  static const std::map<int, std::string> access_level_kvp;
  // Command -> level required outside the modes "read", "edit", "info", "auth".
  static const std::map<std::string, AccessLevel> command_access_levels;

  using CommandHandler = std::function<json(json&, json&)>;
  using CommandsMap = std::map<std::string, CommandHandler>;

  // test_mode false: attach the device image named by the shared-memory id
  // file (throws GenericException on failure). true: work on a private
  // zero-filled image of the same size. Either way the object's pipeline
  // steps are assembled here (assemble_pipeline, libapicore/api.cpp).
  explicit SystemAPI(bool test_mode);
  virtual ~SystemAPI();
  SystemAPI(const SystemAPI&) = delete;
  SystemAPI& operator=(const SystemAPI&) = delete;

  // What the server learns about one answered request element besides its
  // reply: who sent it, under which session, and whether that session ended.
  struct ElementOutcome {
    bool authenticated = false;  // the element's login or token was accepted
    json profile_id;             // the requester's profile; null when not authenticated
    std::string session_token;   // the session it ran under (a login: the new one)
    bool logged_out = false;     // a successful command ended that session (kEndsSession)
  };
  // The reply of a whole message as values: `replies` holds one reply
  // element per request element (empty when the message as a whole failed),
  // `elements` the matching outcomes.
  struct RequestOutcome {
    json replies = json::array();
    std::vector<ElementOutcome> elements;
  };

  // Answers one WebSocket message for the server: the request locks live
  // here. A message that may wait long (may_wait_long) runs without the
  // request lock, its elements one by one under the pipeline's guard (its
  // log reads under their own locks); any other message holds the request
  // lock throughout. Once an accepted restart has been answered
  // (rebootAccepted) every later message is ignored: false, nothing
  // answered.
  bool serve(const std::string& message, const std::string& client_address, int remote_port, std::string& reply,
             RequestOutcome& outcome);
  // How a message is answered, from one look at its raw text (may_wait_long,
  // then may_change).
  enum class MessageKind { kRead, kChange, kMayWaitLong };
  static MessageKind message_kind(std::string_view message);
  // serve for a message whose kind the caller has taken already.
  bool serve(const std::string& message, MessageKind kind, const std::string& client_address, int remote_port,
             std::string& reply, RequestOutcome& outcome);
  // True when a message may hold a command that waits long (a look at the
  // raw text, may_run_outside_request_lock). The server answers such
  // messages off its I/O thread.
  static bool may_wait_long(std::string_view message);
  // True when a message may change something (a look at the raw text: a
  // "mode" other than "read", "edit", "info" or "auth", or one that cannot
  // be told from the text). Such a message is served as a change: changes
  // one at a time, and while one waits for a record command the request
  // locks are free for messages that only read (wait_outside_request_locks).
  // The server answers changes off its I/O thread.
  static bool may_change(std::string_view message);
  // Runs `record_command` (a record command and the wait for it). In a
  // change served by serve, the request locks are let go meanwhile, so that
  // reads are answered while the record is written; the change keeps its
  // place before any other change. Anywhere else it just runs.
  bool wait_outside_request_locks(const std::function<bool()>& record_command);
  // True when `name` is a command of the API or "doAuth".
  static bool names_command(std::string_view name);

  // Open sessions.
  std::size_t session_count();
  // True when `profile` has, on some unit, a level that reaches a command
  // carrying a file: its connection may send large messages.
  bool may_upload(int profile);

  // Answers one WebSocket message (one request element or an array of them).
  // Never throws. Safe to call from several threads: the pipeline's shared
  // state is guarded inside; the log readers run outside that guard (see
  // Command::own_lock) so that their waits hold up no one else.
  std::string doRequest(const std::string& message, const std::string& client_address, int remote_port);
  // The same, also handing the reply elements and outcomes to the caller so
  // that it need not parse the text again.
  std::string doRequest(const std::string& message, const std::string& client_address, int remote_port,
                        RequestOutcome* outcome);

  // True when `outcome` answers an accepted restart: a single reply whose
  // "Request"."command" is a command that restarts the appliance (kRestarts
  // in the command table), "Request"."mode" is "write" and
  // "Result"."error_code" is 0 (the rule of apisrv::reboot_accepted).
  static bool rebootAccepted(const RequestOutcome& outcome);

  // True when the reply answers a request of a command that restarts the
  // appliance.
  static bool isRebooting(const std::string& reply);

  // Text of the read-request hint for a change triple (code, key1, key2).
  std::string readData(int code, int key1, int key2);

  // Change-group code -> command name (the command table's push code
  // column), or null.
  static json codeToCommand(int code);

  // The notices for the other connections derived from the reply elements
  // of a message (services/push_notices.h): one text per successful change
  // element, naming the command, the caller's profile (profile_ids[i], when
  // given, for element i) and the record's primary keys.
  std::vector<std::string> push_notices(json replies, const std::vector<json>* profile_ids);

  // The push sources, each run on a thread of the server and reporting
  // change triples (code, key1, key2) for readData: the value monitor (scans
  // the image every `scan_interval_ms`; does not return) and the local push
  // handler (follows the programming server's echo, `attempts` runs
  // `retry_pause_ms` apart; returns when they are spent).
  using ChangeCallback = PipelineSteps::ChangeCallback;
  void run_value_monitor(const ChangeCallback& on_change, int scan_interval_ms);
  void follow_programming_server(const ChangeCallback& on_change, int quiet_period_ms, int retry_pause_ms,
                                 int attempts);

  // The reply of mode "info".
  json create_info_response(long version, long sequence, const std::string& command);

  // The command map of this object: every command bound to its handler.
  CommandsMap create_commands_map();
  // One entry of the command map; empty for a name that is not a command.
  CommandHandler find_command(const std::string& name);

  // Tests: a stand-in for the table's handler of `command` in this object.
  // An empty function leaves the command without a handler (it answers code
  // 2, "Command not implemented: <name>"). False, and nothing changes, for a
  // name that is not a command. Not while requests are being answered.
  using StandInHandler = std::function<json(SystemAPI&, json&, json&)>;
  bool replace_command_handler(const std::string& command, StandInHandler handler);
  // Tests: a stand-in for the table's prepare hook of `command` (see
  // CommandPrepareFn), or one for a command that has none. False, and
  // nothing changes, for a name that is not a command. Not while requests
  // are being answered.
  using StandInPrepare = std::function<void(json& request, json& prepared)>;
  bool replace_command_prepare(const std::string& command, StandInPrepare prepare);

  // The pipeline steps of this object (pipeline_steps.h). Tests replace
  // them; not while requests are being answered.
  PipelineSteps& pipeline_steps() { return steps_; }

  // The record commands of this object's handlers (record_commands.h): the
  // programs themselves unless a test put a stand-in in. Not while requests
  // are being answered.
  RecordRunner& record_runner() { return *record_runner_; }
  void set_record_runner(std::unique_ptr<RecordRunner> runner) { record_runner_ = std::move(runner); }

  molvo_def* getSharedMem() const { return image_; }
  bool isTestMode() const { return test_mode_; }

  // A component object owned by this SystemAPI, created on first use
  // (authentication state, log readers, ...). Used on the request path.
  template <typename T>
  T& component() {
    std::lock_guard<std::mutex> lock(components_mutex_);
    auto& slot = components_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *std::static_pointer_cast<T>(slot);
  }

 private:
  CommandHandler bind_command(const Command& entry);
  json handle_element(json& request, const std::string& client_address, int remote_port, ElementOutcome* outcome);
  void attach_shared_image();
  void seed_test_image();
  void detach_shared_image();

  molvo_def* image_ = nullptr;
  bool test_mode_ = false;
  PipelineSteps steps_;
  std::mutex components_mutex_;
  // The request locks. request_mutex_ holds a whole message (serve) unless
  // it may wait long; pipeline_mutex_ guards the pipeline's shared state
  // (sessions, the image's records, handlers) for one request element at a
  // time; own_locks_ (below) serialise each own-lock command alone.
  std::mutex request_mutex_;
  // Held by a change (may_change) for its whole message, before
  // request_mutex_: changes never overlap, also while one of them has let
  // the request locks go for its record command.
  std::mutex change_mutex_;
  bool rebooting_ = false;  // guarded by request_mutex_
  std::mutex pipeline_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> components_;
  // One mutex per own-lock row of the command table (Command::own_lock).
  std::map<const Command*, std::mutex> own_locks_;
  std::map<std::string, StandInHandler> stand_ins_;
  std::unique_ptr<RecordRunner> record_runner_ = program_record_runner();
  std::map<std::string, StandInPrepare> prepare_stand_ins_;
};

}  // namespace qel

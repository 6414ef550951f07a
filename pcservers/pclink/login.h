// The login dialogue of the PC link, as a per-connection state machine so
// the event loop keeps serving other clients and the watchdog while a peer
// types (or stays silent):
//
//   server: "login: "      (waits up to 10 s for a line of at most 34 chars)
//   client: user name line
//   server: "password: "   (waits up to 5 s)
//   client: password line
//   server: "%3d%3d"        access level and profile index, on success
//
// A failed login answers nothing; the caller closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace dimg {
struct molvo_def;
}

namespace pclink {

constexpr std::size_t kLoginLineMax = 34;

struct LoginCheck {
  bool ok = false;
  int level = -1;    // normalised access level for unit 0 (on success)
  int profile = -1;  // the profile found (also on a wrong password), else -1
};

// True when profile p may log in: in use (1) and valid, or not in use and
// valid 3 or 4.
bool profile_eligible(uint8_t in_use, uint8_t valid);

// Looks the user up among the 64 profiles and checks the password. A
// profile whose normalised level for unit 0 is No Access cannot log in.
LoginCheck check_login(const dimg::molvo_def& image, const std::string& user, const std::string& password);

// Strips a line as the dialogue does: its last character (the line feed),
// then a trailing carriage return.
std::string strip_login_line(std::string line);

// Waits of the dialogue (PCLINK_LOGIN_WAIT_MS / PCLINK_PASSWORD_WAIT_MS set
// them; defaults 10 s and 5 s; outside a sandbox root only shorter).
int login_wait_ms();
int password_wait_ms();

// Limits on logins, for the server's protection against password guessing
// and against peers that hold dialogues open (environment variables;
// defaults in brackets; outside a sandbox root a variable may only tighten
// its default, common::env_defence_limit):
//   PCLINK_MAX_LOGINS           connections in the login dialogue at once,
//                               all addresses together; more are closed at
//                               once (10)
//   PCLINK_LOGINS_PER_ADDRESS   connections of one address in the login
//                               dialogue at once; more are closed at once (2)
//   PCLINK_LOGIN_FREE_FAILURES  failed logins of one address in a row that
//                               delay nothing; after them each failure
//                               closes the address for a delay (3)
//   PCLINK_LOGIN_DELAY_MS       the first delay (1000); each further failure
//                               doubles it ...
//   PCLINK_LOGIN_DELAY_MAX_MS   ... up to this (60000)
struct LoginLimits {
  int max_logins = 10;
  int per_address = 2;
  int free_failures = 3;
  int first_delay_ms = 1000;
  int max_delay_ms = 60000;
  static LoginLimits from_env();
};

// Failed logins per peer address. An address's failures make a gate: until
// gate_ms() the address gets no login dialogue (its connections are closed
// at once and its dialogues in progress are failed), so one address gets at
// most one outcome per delay however many connections it opens. A success
// clears the address; an address without failures for ten minutes is
// forgotten. The table is bounded: when full, the address longest without a
// failure goes.
class LoginThrottle {
 public:
  static constexpr int64_t kForgetMs = 600000;
  static constexpr std::size_t kMaxAddresses = 4096;

  explicit LoginThrottle(LoginLimits limits = LoginLimits()) : limits_(limits) {}

  // Until when logins of `peer` are refused (0 or a past time: not refused).
  int64_t gate_ms(uint32_t peer) const;
  // True while `peer`'s gate is closed.
  bool gated(uint32_t peer, int64_t now_ms) const { return now_ms < gate_ms(peer); }
  // A login outcome of `peer` given at `now_ms`.
  void record(uint32_t peer, bool succeeded, int64_t now_ms);
  int failures(uint32_t peer) const;
  std::size_t size() const { return entries_.size(); }
  // The wait after the n-th failure in a row (0 before the free ones are used up).
  int delay_after(int failures) const;
  const LoginLimits& limits() const { return limits_; }

 private:
  struct Entry {
    int failures = 0;
    int64_t gate_ms = 0;
    int64_t last_ms = 0;
  };
  LoginLimits limits_;
  std::map<uint32_t, Entry> entries_;
};

class LoginDialogue {
 public:
  enum class Step { kWaiting, kSucceeded, kFailed };

  // Starts the dialogue: output() holds "login: ".
  LoginDialogue(const dimg::molvo_def* image, int64_t now_ms);

  // Bytes from the peer.
  Step feed(const char* p, std::size_t n, int64_t now_ms);
  // The peer closed its side.
  Step peer_closed(int64_t now_ms);
  // Checks the wait of the current prompt.
  Step tick(int64_t now_ms);

  Step step() const { return step_; }
  int64_t deadline_ms() const { return deadline_ms_; }
  // Bytes to send to the peer (prompts, the final reply); taken once.
  std::string take_output();
  // Bytes that arrived after the password line (the first requests).
  std::string take_leftover();

  const std::string& user() const { return user_; }
  int level() const { return result_.level; }
  int profile() const { return result_.profile; }

 private:
  enum class Stage { kUser, kPassword, kDone };
  Step advance(int64_t now_ms, bool eof);
  bool take_line(std::string& line, bool eof);
  Step finish(const std::string& password);

  const dimg::molvo_def* image_;
  Stage stage_ = Stage::kUser;
  Step step_ = Step::kWaiting;
  int64_t deadline_ms_;
  std::string in_;
  std::string out_;
  std::string user_;
  LoginCheck result_;
};

}  // namespace pclink

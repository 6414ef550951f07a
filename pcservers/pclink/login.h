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
// them for tests; defaults 10 s and 5 s).
int login_wait_ms();
int password_wait_ms();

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

/*
 * Checks PC link logins and paces them. User names and passwords are compared against the device
 * image's profiles on their first 32 characters, and each byte is examined in every comparison. A
 * per-address throttle turns repeated failures into doubling delays. LoginDialogue reads the user
 * line, then the password line, each under its own deadline. The caller passes bytes in with
 * feed(), end of input with peer_closed() and time with tick(), and after each call collects the
 * prompts with take_output(). Once the dialogue is done, take_leftover() hands over the bytes that
 * followed the password line.
 */
#include "pcservers/pclink/login.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/env_setting.h"
#include "common/access_level.h"
#include "common/device_image/molvo_def.h"
#include "runtime/debuglog.h"

namespace pclink {
namespace {

// Only this many characters of a name or password count, so a longer input matches a stored value
// that shares its first 32 characters.
constexpr std::size_t kCompareWidth = 32;

using common::Tighter;

// A limit of the login defence from the environment (see LoginLimits).
int limit(const char* name, int fallback, Tighter tighter, int min) {
  return common::env_defence_int(name, fallback, tighter, min, 600000);
}

// The first 32 characters of a C string, zero-padded after its end, so two
// texts compare as strncmp(a, b, 32) does, without stopping early.
std::array<char, kCompareWidth> head32(const char* s, std::size_t max) {
  std::array<char, kCompareWidth> out{};
  // Stopping at `max` means a fixed-size profile field without a terminator is never read past its
  // size.
  for (std::size_t i = 0; i < kCompareWidth && i < max && s[i] != '\0'; ++i) out[i] = s[i];
  return out;
}

bool same32(const std::array<char, kCompareWidth>& a, const std::array<char, kCompareWidth>& b) {
  unsigned diff = 0;
  // Every byte's difference is ORed in, so all 32 bytes are always examined, whether or not an
  // early byte differs.
  for (std::size_t i = 0; i < kCompareWidth; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

LoginLimits LoginLimits::from_env() {
  LoginLimits l;
  l.max_logins = limit("PCLINK_MAX_LOGINS", l.max_logins, Tighter::kLower, 1);
  l.per_address = limit("PCLINK_LOGINS_PER_ADDRESS", l.per_address, Tighter::kLower, 1);
  l.free_failures = limit("PCLINK_LOGIN_FREE_FAILURES", l.free_failures, Tighter::kLower, 0);
  l.first_delay_ms = limit("PCLINK_LOGIN_DELAY_MS", l.first_delay_ms, Tighter::kHigher, 0);
  // The maximum is raised to at least the first delay, so the doubling in delay_after can never
  // cap below it.
  l.max_delay_ms = std::max(l.first_delay_ms, limit("PCLINK_LOGIN_DELAY_MAX_MS", l.max_delay_ms, Tighter::kHigher, 0));
  return l;
}

int LoginThrottle::delay_after(int failures) const {
  // With the defaults (3 free, 1000, 60000): failures 1 and 2 give 0, failure 3 gives 1000,
  // failure 5 gives 4000, and failure 9 doubles to 64000, which is capped to 60000.
  const int over = failures - limits_.free_failures + 1;
  if (over <= 0 || failures <= 0) return 0;
  int64_t d = limits_.first_delay_ms;
  // The doubling stops once the maximum is reached, so a huge failure count cannot overflow the
  // 64-bit value.
  for (int i = 1; i < over && d < limits_.max_delay_ms; ++i) d *= 2;
  return static_cast<int>(std::min<int64_t>(d, limits_.max_delay_ms));
}

int64_t LoginThrottle::gate_ms(uint32_t peer) const {
  const auto it = entries_.find(peer);
  return it == entries_.end() ? 0 : it->second.gate_ms;
}

int LoginThrottle::failures(uint32_t peer) const {
  const auto it = entries_.find(peer);
  return it == entries_.end() ? 0 : it->second.failures;
}

void LoginThrottle::record(uint32_t peer, bool succeeded, int64_t now_ms) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Addresses whose last failure is more than kForgetMs old are purged on every call, before
    // this outcome is applied.
    it = now_ms - it->second.last_ms > kForgetMs ? entries_.erase(it) : std::next(it);
  }
  if (succeeded) {
    // A success drops the address entirely, which resets both its count and its gate.
    entries_.erase(peer);
    return;
  }
  // Eviction happens only when a new address must be added; an address already present is updated
  // in place.
  if (entries_.size() >= kMaxAddresses && entries_.count(peer) == 0) {
    // Full: the address longest without a failure goes.
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_ms < oldest->second.last_ms) oldest = it;
    }
    entries_.erase(oldest);
  }
  Entry& e = entries_[peer];
  ++e.failures;
  e.last_ms = now_ms;
  // Each failure moves the gate forward from now, by a delay that grows with the failure count.
  e.gate_ms = now_ms + delay_after(e.failures);
}

int login_wait_ms() { return limit("PCLINK_LOGIN_WAIT_MS", 10000, Tighter::kLower, 0); }
int password_wait_ms() { return limit("PCLINK_PASSWORD_WAIT_MS", 5000, Tighter::kLower, 0); }

bool profile_eligible(uint8_t in_use, uint8_t valid) {
  // An in-use profile needs any non-zero valid; a profile not in use qualifies only with valid 3
  // or 4.
  if (in_use == 1) return valid != 0;
  return valid == 3 || valid == 4;
}

LoginCheck check_login(const dimg::molvo_def& image, const std::string& user, const std::string& password) {
  LoginCheck r;
  const auto want_user = head32(user.c_str(), user.size());
  int found = -1;
  for (int i = 0; i < dimg::kNumProfiles; ++i) {
    const dimg::profile_def& p = image.profiles[i];
    // This logs every profile name compared at level 10, including profiles that are not eligible.
    runtime::dbgln(10, "comparing '%s' to '%.32s'", user.c_str(), p.username);
    if (!profile_eligible(p.in_use, p.valid)) continue;
    // The first eligible profile whose name matches wins, and the later profiles are not looked
    // at.
    if (same32(want_user, head32(p.username, sizeof p.username))) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    runtime::dbgln(1, "User %s unknown!", user.c_str());
    return r;
  }
  // The profile index is set before the password check, so a wrong password still reports which
  // profile it was.
  r.profile = found;
  const dimg::profile_def& p = image.profiles[found];
  if (!same32(head32(password.c_str(), password.size()), head32(p.data_password, sizeof p.data_password))) {
    runtime::dbgln(1, "Incorrect password for user %s", user.c_str());
    return r;
  }
  // Only the access level for unit 0 decides whether the login goes ahead and what level it gets.
  const int level = common::normalize_access_level(p.access_level[0]);
  if (level == common::kLevelNoAccess) {
    runtime::dbgln(1, "No access for user %s", user.c_str());
    return r;
  }
  runtime::dbgln(1, "Logon by user: %s", user.c_str());
  r.ok = true;
  r.level = level;
  return r;
}

std::string strip_login_line(std::string line) {
  // The last character is dropped whatever it is. For a line cut at 34 characters, or taken at end
  // of input without a line feed, that character is part of the text.
  if (!line.empty()) line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

LoginDialogue::LoginDialogue(const dimg::molvo_def* image, int64_t now_ms)
    : image_(image), deadline_ms_(now_ms + login_wait_ms()), out_("login: ") {}

std::string LoginDialogue::take_output() {
  std::string o;
  o.swap(out_);
  return o;
}

std::string LoginDialogue::take_leftover() {
  // Leftover bytes are given out only after the password line is taken, so nothing typed during
  // the dialogue can become a request.
  if (stage_ != Stage::kDone) return std::string();
  std::string o;
  o.swap(in_);
  return o;
}

// A line as fgets() with room for 34 characters gives it: up to and with the
// first line feed, or the first 34 characters. At the end of input, what is
// there.
bool LoginDialogue::take_line(std::string& line, bool eof) {
  const std::size_t scan = in_.size() < kLoginLineMax ? in_.size() : kLoginLineMax;
  const std::size_t lf = in_.find('\n');
  std::size_t len = 0;
  // Example: with "bob\nsecret" buffered, the line feed is at 3, so "bob\n" is taken and "secret"
  // stays. With 40 bytes and the line feed at 36, only the first 34 bytes are taken.
  if (lf != std::string::npos && lf < scan) {
    len = lf + 1;
  } else if (in_.size() >= kLoginLineMax) {
    len = kLoginLineMax;
  } else if (eof) {
    len = in_.size();
  } else {
    return false;
  }
  line.assign(in_, 0, len);
  in_.erase(0, len);
  return true;
}

LoginDialogue::Step LoginDialogue::feed(const char* p, std::size_t n, int64_t now_ms) {
  // Once an outcome is reached, further input is ignored and the final step is returned again.
  if (step_ != Step::kWaiting) return step_;
  in_.append(p, n);
  return advance(now_ms, false);
}

LoginDialogue::Step LoginDialogue::peer_closed(int64_t now_ms) {
  if (step_ != Step::kWaiting) return step_;
  return advance(now_ms, true);
}

LoginDialogue::Step LoginDialogue::tick(int64_t now_ms) {
  // The dialogue fails only once its current deadline has passed; the stage picks the log message.
  if (step_ != Step::kWaiting || now_ms < deadline_ms_) return step_;
  runtime::dbgln(3, stage_ == Stage::kUser ? "Timeout on login" : "Timeout on password");
  step_ = Step::kFailed;
  return step_;
}

LoginDialogue::Step LoginDialogue::advance(int64_t now_ms, bool eof) {
  std::string line;
  if (stage_ == Stage::kUser) {
    // A partial line stays in in_ until more bytes or the end of input arrive.
    if (!take_line(line, eof)) return step_;
    runtime::dbgln(7, "login attempt by: '%s'", line.c_str());
    // An empty line is possible only at end of input with nothing buffered; otherwise a line holds
    // at least its line feed.
    if (line.empty()) {
      runtime::dbgln(2, "No user name given.");
      step_ = Step::kFailed;
      return step_;
    }
    user_ = strip_login_line(line);
    runtime::dbgln(3, "login attempt by %s", user_.c_str());
    out_ += "password: ";
    stage_ = Stage::kPassword;
    // The password gets a fresh wait counted from now, which replaces the login wait.
    deadline_ms_ = now_ms + password_wait_ms();
    // When the user and password lines arrive in one read, both stages run within this one call.
    line.clear();
  }
  if (stage_ == Stage::kPassword) {
    if (!take_line(line, eof)) return step_;
    std::string password;
    if (line.empty()) {
      runtime::dbgln(3, "Password is blank, but thats ok.");
    } else {
      password = strip_login_line(line);
    }
    // The stage becomes kDone before the check, so take_leftover works whatever the outcome.
    stage_ = Stage::kDone;
    return finish(password);
  }
  return step_;
}

LoginDialogue::Step LoginDialogue::finish(const std::string& password) {
  // The user name is empty here when the user line was only "\n" or "\r\n", which stripping leaves
  // empty.
  if (user_.empty()) {
    runtime::dbgln(3, "No user name given.");
    step_ = Step::kFailed;
    return step_;
  }
  if (image_ == nullptr) {
    runtime::dbgln(1, "User %s unknown!", user_.c_str());
    step_ = Step::kFailed;
    return step_;
  }
  result_ = check_login(*image_, user_, password);
  if (!result_.ok) {
    step_ = Step::kFailed;
    return step_;
  }
  char reply[16];
  // Example: level 5 and profile 12 give "  5 12", with each number right-aligned in three
  // columns.
  std::snprintf(reply, sizeof reply, "%3d%3d", result_.level, result_.profile);
  out_ += reply;
  step_ = Step::kSucceeded;
  return step_;
}

}  // namespace pclink

/*
 * Logs users in against the profiles of the device image, hands out random session tokens and
 * checks them on later requests. It also counts login attempts per second to word the refusals of
 * failed logins. Sessions live in sessions_ keyed by token, and each profile's tokens are listed
 * in login order in profile_sessions_, which caps how many it may hold. Attempts go into
 * AttemptWindow buckets: one window for all attempts, one per profile and one per port. All of
 * this state is guarded by mutex_, and every *_locked helper expects the caller to hold it.
 */
#include "libapicore/device/authentication_handler.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "common/clock.h"
#include "common/env_setting.h"
#include "common/device_image/molvo_def.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/logger.h"
#include "libapicore/device/login_event.h"

namespace qel {

namespace {

constexpr int kNumProfiles = static_cast<int>(dimg::kNumProfiles);
constexpr std::size_t kTokenBytes = 32;
// Two hexadecimal characters per random byte: 64 characters.
constexpr std::size_t kTokenLength = 2 * kTokenBytes;
// The profile byte sent with every failed-login event.
constexpr unsigned char kFailedLoginProfile = 99;
// Stored session names are cut to this width, the size of a profile's user-name field.
constexpr std::size_t kUserNameWidth = sizeof(dimg::profile_def::username);

constexpr const char* kHourText = "Too many login attempts in the last hour. ";
constexpr const char* kMinuteText = "Too many login attempts in the last minute. ";
constexpr const char* kInvalidToken = "Access Denied: Invalid authentication token provided.";
constexpr const char* kExpired = "Access Denied: Session has expired. Please log back in.";

// Throttle limits.
constexpr std::size_t kGeneralHourLimit = 1000;   // attempts >= limit
constexpr std::size_t kGeneralMinuteLimit = 100;  // attempts >= limit
constexpr std::size_t kProfileHourLimit = 60;     // attempts > limit
// The general limits trip on reaching the count (>=), the others on passing it: the 11th attempt
// of a profile within a minute trips it, but the general minute rule trips at the 100th.
constexpr std::size_t kProfileMinuteLimit = 10;   // attempts > limit
constexpr std::size_t kPortHourLimit = 120;       // attempts > limit
constexpr std::size_t kPortMinuteLimit = 30;      // attempts > limit
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;

// A missing member, a non-string member and a non-object Auth all give an empty string, so callers
// cannot tell them from an empty text.
std::string string_member(const json& auth, const char* name) {
  if (!auth.is_object()) return {};
  auto it = auth.find(name);
  if (it == auth.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

uint32_t uint_member(const json& auth, const char* name) {
  if (!auth.is_object()) return 0;
  auto it = auth.find(name);
  if (it == auth.end()) return 0;
  // Negative integers wrap in the cast (-1 becomes 4294967295), and any non-integer gives 0.
  if (it->is_number_unsigned()) return static_cast<uint32_t>(it->get<uint64_t>());
  if (it->is_number_integer()) return static_cast<uint32_t>(it->get<int64_t>());
  return 0;
}

const json& auth_of(const json& request) {
  // A static null value, so that the returned reference stays valid after the call.
  static const json kNone;
  if (!request.is_object()) return kNone;
  auto it = request.find("Auth");
  return it == request.end() ? kNone : *it;
}

// 32 bytes of the kernel's random generator (getrandom, the source OpenSSL's
// generator seeds itself from; starting that generator would keep its
// provider set-up resident in the server) as 64 lower-case hexadecimal
// characters; empty when the generator fails.
std::string new_token() {
  unsigned char raw[kTokenBytes];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted. The loop retries on EINTR and
  // gives up on any other failure or a zero return.
  while (got < sizeof raw) {
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token(kTokenLength, '0');
  for (std::size_t i = 0; i < kTokenBytes; ++i) {
    // High nibble first: the byte 0x3c becomes "3c".
    token[2 * i] = kHex[raw[i] >> 4];
    token[2 * i + 1] = kHex[raw[i] & 0x0f];
  }
  // The raw bytes are wiped once the text is built.
  OPENSSL_cleanse(raw, sizeof raw);
  return token;
}

bool token_equals(const std::string& a, const std::string& b) {
  // Texts of different lengths fail at once. Equal lengths are compared with CRYPTO_memcmp, which
  // reads every byte whatever it finds.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Only a Result member is sent back, with no Auth.
json denied(const char* detail) { return json{{"Result", create_result(kInvalidAuthentication, detail)}}; }

}  // namespace

LoginInfo::LoginInfo() : time(common::clock().now()) {}

LoginInfo::LoginInfo(std::string user, std::string tok, uint32_t addr, uint32_t prt, int32_t prof, int64_t t)
    : username(std::move(user)), token(std::move(tok)), address(addr), port(prt), profile(prof), time(t) {}

// Compares a fixed-width field, whose text ends at its first zero byte or at the width, with
// value. Both loops visit every byte whatever they find. For example, width 8 holding "admin" and
// zeros gives length 5. A field with no zero byte keeps length 8, and a value longer than the
// width fails on the length test.
bool field_equals(const char* field, std::size_t width, const std::string& value) {
  // Length of the field text, found without stopping at the zero byte.
  std::size_t length = width;
  unsigned char ended = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const unsigned char is_zero = static_cast<unsigned char>(field[i] == 0);
    const std::size_t candidate = ended ? length : i;
    length = is_zero ? candidate : length;
    ended |= is_zero;
  }
  unsigned diff = static_cast<unsigned>(length != value.size());
  for (std::size_t i = 0; i < width; ++i) {
    // Bytes past either text's end read as 0, so only the text part of the field can make a
    // difference.
    const unsigned char a = i < length ? static_cast<unsigned char>(field[i]) : 0;
    const unsigned char b = i < value.size() ? static_cast<unsigned char>(value[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

bool profile_is_login_candidate(const dimg::molvo_def* image, int profile) {
  if (image == nullptr || profile < 0 || profile >= kNumProfiles) return false;
  const dimg::profile_def& p = image->profiles[profile];
  // A slot qualifies when it is both in use and valid, or when its first access level is above 3
  // whatever its other flags.
  return (p.in_use != 0 && p.valid != 0) || p.access_level[0] > 3;
}

bool profile_has_user_name(const dimg::molvo_def* image, int profile, const std::string& name) {
  if (image == nullptr || profile < 0 || profile >= kNumProfiles) return false;
  const dimg::profile_def& p = image->profiles[profile];
  return field_equals(p.username, sizeof p.username, name);
}

// Buckets are (second, count) pairs in ascending seconds from head_ on. An attempt in the newest
// bucket's second adds to it, and a later second appends a bucket. total_ counts every attempt in
// the window.
void AttemptWindow::add(int64_t second) {
  ++total_;
  if (buckets() > 0 && seconds_.back().first == second) {
    ++seconds_.back().second;
    return;
  }
  if (buckets() == 0 || seconds_.back().first < second) {
    seconds_.emplace_back(second, 1);
    return;
  }
  // The clock went back: the entry goes where its second belongs.
  auto it = std::lower_bound(seconds_.begin() + static_cast<std::ptrdiff_t>(head_), seconds_.end(), second,
                             [](const std::pair<int64_t, uint32_t>& e, int64_t s) { return e.first < s; });
  if (it != seconds_.end() && it->first == second) {
    ++it->second;
  } else {
    seconds_.insert(it, {second, 1});
  }
}

// Drops buckets older than `oldest` by moving head_ forward and taking their counts off total_.
// The storage is released when nothing is left, and compacted once more than 64 dead buckets make
// up over half of it, as with 100 buckets and head_ at 70.
void AttemptWindow::purge(int64_t oldest) {
  while (head_ < seconds_.size() && seconds_[head_].first < oldest) {
    total_ -= seconds_[head_].second;
    ++head_;
  }
  if (head_ == seconds_.size()) {
    std::vector<std::pair<int64_t, uint32_t>>().swap(seconds_);
    head_ = 0;
  } else if (head_ > 64 && head_ * 2 > seconds_.size()) {
    seconds_.erase(seconds_.begin(), seconds_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

// Drops the oldest buckets while the rest still hold at least n, and always keeps the newest
// bucket. For n = 61 and counts [5, 50, 20] (75 in all), only the 5 goes and 70 remain. Dropping
// the 50 would leave 20, fewer than 61.
void AttemptWindow::keep_newest(uint64_t n) {
  if (total_ <= n) return;
  std::size_t head = head_;
  while (head + 1 < seconds_.size() && total_ - seconds_[head].second >= n) {
    total_ -= seconds_[head].second;
    ++head;
  }
  if (head == head_) return;
  seconds_.erase(seconds_.begin() + static_cast<std::ptrdiff_t>(head_), seconds_.begin() + static_cast<std::ptrdiff_t>(head));
}

uint64_t AttemptWindow::since(int64_t second) const {
  // When the oldest bucket is in range, every bucket is, so total_ is the answer without a scan.
  if (head_ < seconds_.size() && seconds_[head_].first >= second) return total_;
  uint64_t n = 0;
  // Sums from the newest bucket backward and stops at the first one older than `second`. Buckets
  // stamped after now count as well.
  for (std::size_t i = seconds_.size(); i > head_ && seconds_[i - 1].first >= second; --i) n += seconds_[i - 1].second;
  return n;
}

// The session lifetime comes from APICORE_SESSION_LIFETIME_S, clamped to 1..kSessionLifetime.
// There is one session list and one attempt window per profile slot.
AuthenticationHandler::AuthenticationHandler()
    : session_lifetime_(common::env_number("APICORE_SESSION_LIFETIME_S", kSessionLifetime, 1, kSessionLifetime)),
      profile_sessions_(static_cast<std::size_t>(kNumProfiles)),
      profile_attempts_(static_cast<std::size_t>(kNumProfiles)) {}

json AuthenticationHandler::doAuthentication(const json& request, const dimg::molvo_def* image) {
  const json& auth = auth_of(request);
  // A login needs both a non-empty user name and password. Failing that, a token is tried, and
  // failing that too, the reply carries a null profile_id.
  if (!string_member(auth, "username").empty() && !string_member(auth, "password").empty())
    return handle_login(request, image);
  if (!string_member(auth, "auth").empty()) return handle_auth_token(request, image);
  return json{{"Auth", {{"profile_id", nullptr}}},
              {"Result", create_result(kInvalidAuthentication, "No Authentication Information Supplied")}};
}

json AuthenticationHandler::handle_login(const json& request, const dimg::molvo_def* image) {
  const int64_t now = common::clock().now();
  const json& auth = auth_of(request);
  const std::string user = string_member(auth, "username");
  std::string password = string_member(auth, "password");
  const uint32_t address = uint_member(auth, "ip_address");
  const uint32_t port = uint_member(auth, "port");

  int32_t matched = -1;
  // The first candidate slot whose name and password both match wins. A slot whose name matches
  // but whose password does not is skipped, and the search goes on through later slots.
  if (image != nullptr && !user.empty() && !password.empty()) {
    for (int p = 0; p < kNumProfiles; ++p) {
      if (!profile_is_login_candidate(image, p)) continue;
      const dimg::profile_def& prof = image->profiles[p];
      if (!field_equals(prof.username, sizeof prof.username, user)) continue;
      if (field_equals(prof.data_password, sizeof prof.data_password, password)) {
        matched = p;
        break;
      }
    }
  }
  // The copy of the password is wiped once the search is done.
  OPENSSL_cleanse(&password[0], password.size());

  std::string token;
  // The token is made before the lock is taken. If the generator fails, the reply is kError and
  // the attempt is counted nowhere.
  if (matched >= 0) {
    token = new_token();
    if (token.empty()) {
      Logger(std::cerr) << "ERROR: could not create a session token";
      return json{{"Result", create_result(kError, "Could not create a session token.")}};
    }
  }

  // An attempt is counted for an hour in its groups' per-second windows; it
  // keeps no name. A profile or port group keeps only as many attempts as
  // its hour rule needs to see, and at most kMaxPortGroups ports are kept,
  // so a flood from any number of connections costs a bounded amount. A
  // session keeps the name (no longer than the user-name field, or it would
  // match no profile).
  std::unique_lock<std::mutex> lock(mutex_);
  all_attempts_.add(now);
  // Only attempts whose credentials matched a profile go into that profile's window. The global
  // and port windows take every attempt counted here, the port being the one named in Auth.
  if (matched >= 0) {
    AttemptWindow& w = profile_attempts_[static_cast<std::size_t>(matched)];
    w.add(now);
    w.keep_newest(kProfileHourLimit + 1);
  }
  auto group = port_attempts_.find(port);
  if (group == port_attempts_.end()) {
    // With the table full, the group whose newest attempt is oldest gives way to the new port. The
    // scan is linear.
    if (port_attempts_.size() >= kMaxPortGroups) {
      auto stalest = port_attempts_.begin();
      for (auto it = port_attempts_.begin(); it != port_attempts_.end(); ++it)
        if (it->second.newest() < stalest->second.newest()) stalest = it;
      port_attempts_.erase(stalest);
    }
    group = port_attempts_.emplace(port, AttemptWindow()).first;
  }
  group->second.add(now);
  group->second.keep_newest(kPortHourLimit + 1);
  purge_connections_locked(now);
  purge_sessions_locked(now);

  if (!token.empty()) {
    SendLoginEvent(LoginEventType::LoginSucceeded, static_cast<unsigned char>(matched), address);
    std::deque<std::string>& own = profile_sessions_[static_cast<std::size_t>(matched)];
    // Oldest sessions of the profile go until there is room. A listed token with no session left
    // is popped, so the loop always shrinks the list.
    while (own.size() >= kMaxSessionsPerProfile) {
      auto oldest = sessions_.find(own.front());
      if (oldest != sessions_.end()) {
        erase_session(oldest);
      } else {
        own.pop_front();
      }
    }
    own.push_back(token);
    sessions_.emplace(token, LoginInfo(user.substr(0, kUserNameWidth), token, address, port, matched, now));
    lock.unlock();
    return json{{"Auth", {{"auth", token}, {"session_expiration", session_lifetime_}, {"profile_id", matched}}},
                {"Result", create_result(kOk, "Successfully logged in with the supplied username and password")}};
  }

  // Each check returns at most one text, so the refusal may join up to three, one per group. They
  // only reword the refusal: a login whose credentials matched was answered above, without these
  // checks.
  const std::string throttle = throttle_general_locked(now) + throttle_profile_locked(now) + throttle_port_locked(now);
  lock.unlock();
  json outcome = json{{"Result", throttle.empty() ? create_result(kInvalidAuthentication, "Invalid Username or Password.")
                                                  : create_result(kInvalidAuthentication, "Access Denied: " + throttle)}};
  // The failure event is sent after the lock is released.
  SendLoginEvent(LoginEventType::LoginFailed, kFailedLoginProfile, address);
  return outcome;
}

json AuthenticationHandler::handle_auth_token(const json& request, const dimg::molvo_def* image) {
  const json& auth = auth_of(request);
  const std::string token = string_member(auth, "auth");
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = common::clock().now();
  const uint32_t port = uint_member(auth, "port");

  auto it = token.empty() ? sessions_.end() : sessions_.find(token);
  if (it == sessions_.end() || !token_equals(it->second.token, token)) return denied(kInvalidToken);
  const LoginInfo& session = it->second;

  // A session expires once it is older than its lifetime, or, when asked from another port, older
  // than kOtherPortLifetime. Expired sessions are left for the purge.
  if (session.time < now - session_lifetime_ || (session.port != port && session.time < now - kOtherPortLifetime))
    return denied(kExpired);

  // The slot must still hold a profile that may log in under the same name.
  if (!profile_is_login_candidate(image, session.profile) ||
      !profile_has_user_name(image, session.profile, session.username)) {
    // The profile slot has changed since the login, so its session is dropped at once.
    erase_session(it);
    return denied(kInvalidToken);
  }

  // Built member by member: a nested initialiser list copies every value.
  json reply = json::object();
  json& granted = reply["Auth"];
  granted["auth"] = session.token;
  // Seconds left: with a lifetime of 3600 and a login 600 s ago, 3000.
  granted["session_expiration"] = session.time + session_lifetime_ - now;
  granted["profile_id"] = session.profile;
  reply["Result"] = create_result(kOk, "Authentication token accepted.");
  return reply;
}

void AuthenticationHandler::removeAuthToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = token.empty() ? sessions_.end() : sessions_.find(token);
  if (it != sessions_.end() && token_equals(it->second.token, token)) {
    // A matched token sends a logout event and ends its session. Anything else is only logged.
    SendLoginEvent(LoginEventType::LoggedOut, static_cast<unsigned char>(it->second.profile), it->second.address);
    erase_session(it);
    return;
  }
  // The token itself is a credential (it may be another session's, or a guess)
  // and stays out of the log.
  Logger(std::cerr) << "ERROR: failed to remove auth token from sessions";
}

json AuthenticationHandler::doLogout(const json& request) {
  // at() throws when Auth or its auth member is missing, and get throws when it is not a string.
  // Otherwise the reply is kOk whether or not a session was removed.
  removeAuthToken(request.at("Auth").at("auth").get<std::string>());
  return json{{"Result", create_result(kOk, "")}};
}

void AuthenticationHandler::removeProfileSessions(int profile) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (profile < 0 || profile >= kNumProfiles) return;
  // Sessions are erased directly: no logout events are sent.
  for (const std::string& token : profile_sessions_[static_cast<std::size_t>(profile)]) sessions_.erase(token);
  std::deque<std::string>().swap(profile_sessions_[static_cast<std::size_t>(profile)]);
}

// The token is taken out of its profile's list by a linear search before the map entry goes. `it`
// is invalid afterwards.
void AuthenticationHandler::erase_session(std::unordered_map<std::string, LoginInfo>::iterator it) {
  const int32_t profile = it->second.profile;
  if (profile >= 0 && profile < kNumProfiles) {
    std::deque<std::string>& own = profile_sessions_[static_cast<std::size_t>(profile)];
    for (auto t = own.begin(); t != own.end(); ++t) {
      if (*t == it->first) {
        own.erase(t);
        break;
      }
    }
  }
  sessions_.erase(it);
}

// The public purge and throttle calls only take mutex_ around their *_locked counterparts.
void AuthenticationHandler::purge_sessions(int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  purge_sessions_locked(now);
}

void AuthenticationHandler::purge_connections(int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  purge_connections_locked(now);
}

std::string AuthenticationHandler::throttle_general_connections(int64_t now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return throttle_general_locked(now);
}

std::string AuthenticationHandler::throttle_profile_connections(int64_t now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return throttle_profile_locked(now);
}

std::string AuthenticationHandler::throttle_port_connections(int64_t now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return throttle_port_locked(now);
}

std::size_t AuthenticationHandler::session_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

std::size_t AuthenticationHandler::attempt_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(all_attempts_.total());
}

// Always 0: the attempt windows keep counts per second and no names.
std::size_t AuthenticationHandler::attempt_name_bytes() const { return 0; }

std::size_t AuthenticationHandler::attempt_buckets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = all_attempts_.buckets();
  for (const AttemptWindow& w : profile_attempts_) n += w.buckets();
  for (const auto& entry : port_attempts_) n += entry.second.buckets();
  return n;
}

void AuthenticationHandler::purge_sessions_locked(int64_t now) {
  // Each profile's sessions are in login order; a clock set back may leave
  // an older one behind a newer, so every session is looked at (at most
  // 64 profiles x kMaxSessionsPerProfile).
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Sessions with an empty token or older than kSessionPurgeAge are removed.
    if (it->second.token.empty() || it->second.time < now - kSessionPurgeAge) {
      // The next position is taken before erase, which invalidates `it`.
      auto next = std::next(it);
      erase_session(it);
      it = next;
    } else {
      ++it;
    }
  }
}

void AuthenticationHandler::purge_connections_locked(int64_t now) {
  const int64_t oldest = now - kAttemptPurgeAge;
  all_attempts_.purge(oldest);
  for (AttemptWindow& w : profile_attempts_) w.purge(oldest);
  for (auto it = port_attempts_.begin(); it != port_attempts_.end();) {
    it->second.purge(oldest);
    // Port groups left empty are removed, but the profile windows stay, one per slot.
    if (it->second.empty())
      it = port_attempts_.erase(it);
    else
      ++it;
  }
}

// An attempt counts for the last hour (minute) when it is at most 3600 (60)
// seconds old, the same bound the purge keeps; attempts stamped later than
// now (the clock was set back) count in both.
std::string AuthenticationHandler::throttle_general_locked(int64_t now) const {
  // The hour rule is checked first, and only one text is returned.
  if (all_attempts_.since(now - kHour) >= kGeneralHourLimit) return kHourText;
  if (all_attempts_.since(now - kMinute) >= kGeneralMinuteLimit) return kMinuteText;
  return {};
}

std::string AuthenticationHandler::throttle_profile_locked(int64_t now) const {
  // The first profile over a limit decides the text.
  for (const AttemptWindow& w : profile_attempts_) {
    if (w.empty()) continue;
    if (w.since(now - kHour) > kProfileHourLimit) return kHourText;
    if (w.since(now - kMinute) > kProfileMinuteLimit) return kMinuteText;
  }
  return {};
}

std::string AuthenticationHandler::throttle_port_locked(int64_t now) const {
  for (const auto& entry : port_attempts_) {  // ascending port order
    const AttemptWindow& w = entry.second;
    // The first port, in ascending order, over a limit decides the text.
    if (w.since(now - kHour) > kPortHourLimit) return kHourText;
    if (w.since(now - kMinute) > kPortMinuteLimit) return kMinuteText;
  }
  return {};
}

}  // namespace qel

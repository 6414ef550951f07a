#include "libapicore/device/authentication_handler.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <iostream>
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
constexpr std::size_t kTokenLength = 2 * kTokenBytes;
constexpr unsigned char kFailedLoginProfile = 99;
constexpr std::size_t kUserNameWidth = sizeof(dimg::profile_def::username);

constexpr const char* kHourText = "Too many login attempts in the last hour. ";
constexpr const char* kMinuteText = "Too many login attempts in the last minute. ";
constexpr const char* kInvalidToken = "Access Denied: Invalid authentication token provided.";
constexpr const char* kExpired = "Access Denied: Session has expired. Please log back in.";

// Throttle limits.
constexpr std::size_t kGeneralHourLimit = 1000;   // attempts >= limit
constexpr std::size_t kGeneralMinuteLimit = 100;  // attempts >= limit
constexpr std::size_t kProfileHourLimit = 60;     // attempts > limit
constexpr std::size_t kProfileMinuteLimit = 10;   // attempts > limit
constexpr std::size_t kPortHourLimit = 120;       // attempts > limit
constexpr std::size_t kPortMinuteLimit = 30;      // attempts > limit
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;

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
  if (it->is_number_unsigned()) return static_cast<uint32_t>(it->get<uint64_t>());
  if (it->is_number_integer()) return static_cast<uint32_t>(it->get<int64_t>());
  return 0;
}

const json& auth_of(const json& request) {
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
  while (got < sizeof raw) {
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token(kTokenLength, '0');
  for (std::size_t i = 0; i < kTokenBytes; ++i) {
    token[2 * i] = kHex[raw[i] >> 4];
    token[2 * i + 1] = kHex[raw[i] & 0x0f];
  }
  OPENSSL_cleanse(raw, sizeof raw);
  return token;
}

bool token_equals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

json denied(const char* detail) { return json{{"Result", create_result(kInvalidAuthentication, detail)}}; }

}  // namespace

LoginInfo::LoginInfo() : time(rt::clock().now()) {}

LoginInfo::LoginInfo(std::string user, std::string tok, uint32_t addr, uint32_t prt, int32_t prof, int64_t t)
    : username(std::move(user)), token(std::move(tok)), address(addr), port(prt), profile(prof), time(t) {}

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
    const unsigned char a = i < length ? static_cast<unsigned char>(field[i]) : 0;
    const unsigned char b = i < value.size() ? static_cast<unsigned char>(value[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

bool profile_is_login_candidate(const dimg::molvo_def* image, int profile) {
  if (image == nullptr || profile < 0 || profile >= kNumProfiles) return false;
  const dimg::profile_def& p = image->profiles[profile];
  return (p.in_use != 0 && p.valid != 0) || p.access_level[0] > 3;
}

bool profile_has_user_name(const dimg::molvo_def* image, int profile, const std::string& name) {
  if (image == nullptr || profile < 0 || profile >= kNumProfiles) return false;
  const dimg::profile_def& p = image->profiles[profile];
  return field_equals(p.username, sizeof p.username, name);
}

AuthenticationHandler::AuthenticationHandler()
    : session_lifetime_(rt::env_number("APICORE_SESSION_LIFETIME_S", kSessionLifetime, 1, kSessionLifetime)) {}

json AuthenticationHandler::doAuthentication(const json& request, const dimg::molvo_def* image) {
  const json& auth = auth_of(request);
  if (!string_member(auth, "username").empty() && !string_member(auth, "password").empty())
    return handle_login(request, image);
  if (!string_member(auth, "auth").empty()) return handle_auth_token(request, image);
  return json{{"Auth", {{"profile_id", nullptr}}},
              {"Result", create_result(kInvalidAuthentication, "No Authentication Information Supplied")}};
}

json AuthenticationHandler::handle_login(const json& request, const dimg::molvo_def* image) {
  const int64_t now = rt::clock().now();
  const json& auth = auth_of(request);
  const std::string user = string_member(auth, "username");
  std::string password = string_member(auth, "password");
  const uint32_t address = uint_member(auth, "ip_address");
  const uint32_t port = uint_member(auth, "port");

  int32_t matched = -1;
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
  OPENSSL_cleanse(&password[0], password.size());

  std::string token;
  if (matched >= 0) {
    token = new_token();
    if (token.empty()) {
      Logger(std::cerr) << "ERROR: could not create a session token";
      return json{{"Result", create_result(kError, "Could not create a session token.")}};
    }
  }

  // An attempt is kept for an hour whatever the name it came with; a name
  // longer than the user-name field can match no profile, so only as much
  // of it as the field holds is kept.
  LoginInfo record(user.substr(0, kUserNameWidth), token, address, port, matched, now);
  std::unique_lock<std::mutex> lock(mutex_);
  attempts_.push_back(record);
  purge_connections_locked(now);
  purge_sessions_locked(now);

  if (!token.empty()) {
    SendLoginEvent(LoginEventType::LoginSucceeded, static_cast<unsigned char>(matched), address);
    sessions_.push_back(std::move(record));
    lock.unlock();
    return json{{"Auth", {{"auth", token}, {"session_expiration", session_lifetime_}, {"profile_id", matched}}},
                {"Result", create_result(kOk, "Successfully logged in with the supplied username and password")}};
  }

  const std::string throttle = throttle_general_locked(now) + throttle_profile_locked(now) + throttle_port_locked(now);
  lock.unlock();
  json outcome = json{{"Result", throttle.empty() ? create_result(kInvalidAuthentication, "Invalid Username or Password.")
                                                  : create_result(kInvalidAuthentication, "Access Denied: " + throttle)}};
  SendLoginEvent(LoginEventType::LoginFailed, kFailedLoginProfile, address);
  return outcome;
}

json AuthenticationHandler::handle_auth_token(const json& request, const dimg::molvo_def* image) {
  const json& auth = auth_of(request);
  const std::string token = string_member(auth, "auth");
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = rt::clock().now();
  const uint32_t port = uint_member(auth, "port");

  auto it = sessions_.begin();
  for (; it != sessions_.end(); ++it) {
    if (token_equals(it->token, token)) break;
  }
  if (token.empty() || it == sessions_.end()) return denied(kInvalidToken);

  if (it->time < now - session_lifetime_ || (it->port != port && it->time < now - kOtherPortLifetime))
    return denied(kExpired);

  // The slot must still hold a profile that may log in under the same name.
  if (!profile_is_login_candidate(image, it->profile) || !profile_has_user_name(image, it->profile, it->username)) {
    sessions_.erase(it);
    return denied(kInvalidToken);
  }

  // Built member by member: a nested initialiser list copies every value.
  json reply = json::object();
  json& granted = reply["Auth"];
  granted["auth"] = it->token;
  granted["session_expiration"] = it->time + session_lifetime_ - now;
  granted["profile_id"] = it->profile;
  reply["Result"] = create_result(kOk, "Authentication token accepted.");
  return reply;
}

void AuthenticationHandler::removeAuthToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (!it->token.empty() && token_equals(it->token, token)) {
      SendLoginEvent(LoginEventType::LoggedOut, static_cast<unsigned char>(it->profile), it->address);
      sessions_.erase(it);
      return;
    }
  }
  // The token itself is a credential (it may be another session's, or a guess)
  // and stays out of the log.
  Logger(std::cerr) << "ERROR: failed to remove auth token from sessions";
}

json AuthenticationHandler::doLogout(const json& request) {
  removeAuthToken(request.at("Auth").at("auth").get<std::string>());
  return json{{"Result", create_result(kOk, "")}};
}

void AuthenticationHandler::removeProfileSessions(int profile) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->profile == profile)
      it = sessions_.erase(it);
    else
      ++it;
  }
}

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
  return attempts_.size();
}

std::size_t AuthenticationHandler::attempt_name_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t bytes = 0;
  for (const LoginInfo& a : attempts_) bytes += a.username.size();
  return bytes;
}

void AuthenticationHandler::purge_sessions_locked(int64_t now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->token.empty() || it->time < now - kSessionPurgeAge)
      it = sessions_.erase(it);
    else
      ++it;
  }
}

void AuthenticationHandler::purge_connections_locked(int64_t now) {
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    if (it->time < now - kAttemptPurgeAge)
      it = attempts_.erase(it);
    else
      ++it;
  }
}

// An attempt counts for the last hour (minute) when it is at most 3600 (60)
// seconds old, the same bound the purge keeps.
std::string AuthenticationHandler::throttle_general_locked(int64_t now) const {
  std::size_t hour = 0, minute = 0;
  for (const LoginInfo& a : attempts_) {
    if (a.time >= now - kHour) ++hour;
    if (a.time >= now - kMinute) ++minute;
  }
  if (hour >= kGeneralHourLimit) return kHourText;
  if (minute >= kGeneralMinuteLimit) return kMinuteText;
  return {};
}

std::string AuthenticationHandler::throttle_profile_locked(int64_t now) const {
  std::size_t hour[kNumProfiles] = {};
  std::size_t minute[kNumProfiles] = {};
  for (const LoginInfo& a : attempts_) {
    if (a.profile < 0 || a.profile >= kNumProfiles) continue;
    if (a.time >= now - kHour) ++hour[a.profile];
    if (a.time >= now - kMinute) ++minute[a.profile];
  }
  for (int p = 0; p < kNumProfiles; ++p) {
    if (hour[p] > kProfileHourLimit) return kHourText;
    if (minute[p] > kProfileMinuteLimit) return kMinuteText;
  }
  return {};
}

std::string AuthenticationHandler::throttle_port_locked(int64_t now) const {
  std::map<uint32_t, std::pair<std::size_t, std::size_t>> per_port;  // ascending port order
  for (const LoginInfo& a : attempts_) {
    auto& counts = per_port[a.port];
    if (a.time >= now - kHour) ++counts.first;
    if (a.time >= now - kMinute) ++counts.second;
  }
  for (const auto& entry : per_port) {
    if (entry.second.first > kPortHourLimit) return kHourText;
    if (entry.second.second > kPortMinuteLimit) return kMinuteText;
  }
  return {};
}

}  // namespace qel

// Logins, session tokens and the throttling of failed logins.
//
// Every request element carries an "Auth" object. It either logs in with
// "username" and "password", checked against the user profiles of the device
// image and answered with a session token, or presents the "auth" token of an
// earlier login. Sessions and recent attempts live in memory only: a restart
// of the API ends every session.
//
// A session belongs to the profile slot and the user name it logged in with.
// A token stops working as soon as that slot no longer holds a profile that
// may log in under that user name, so a deleted or reused slot never
// inherits a session.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace dimg {
struct molvo_def;
}

namespace qel {

using json = nlohmann::json;

// One login attempt or one open session. No password is kept.
struct LoginInfo {
  LoginInfo();  // empty texts, address and port 0, profile -1, current time
  LoginInfo(std::string username, std::string token, uint32_t address, uint32_t port, int32_t profile,
            int64_t time);

  std::string username;
  std::string token;  // empty for a failed attempt
  uint32_t address = 0;
  uint32_t port = 0;
  int32_t profile = -1;  // matched profile 0..63, -1 when none matched
  int64_t time = 0;          // seconds since 1970
};

// Login attempts of one group (all, one profile, one port) counted per
// second of their time: the throttle windows (the last 60 and 3600
// seconds, both ends included) are counted exactly, and a group holds at
// most one entry per second of the last hour however many attempts come.
class AttemptWindow {
 public:
  void add(int64_t second);
  // Forgets the attempts before `oldest`.
  void purge(int64_t oldest);
  // Forgets the oldest seconds as long as `n` attempts remain: a rule
  // "more than n - 1 in a window" reads the same, and the group holds at
  // most n entries whatever the window.
  void keep_newest(uint64_t n);
  // The newest second with an attempt (the window must not be empty).
  int64_t newest() const { return seconds_.back().first; }
  // Attempts kept; attempts at `second` or later.
  uint64_t total() const { return total_; }
  uint64_t since(int64_t second) const;
  bool empty() const { return total_ == 0; }
  std::size_t buckets() const { return seconds_.size() - head_; }

 private:
  std::vector<std::pair<int64_t, uint32_t>> seconds_;  // ascending; [head_, end) in use
  std::size_t head_ = 0;
  uint64_t total_ = 0;
};

class AuthenticationHandler {
 public:
  // Times are 64-bit seconds on every build: a 32-bit `long` (i386) would
  // end sessions and throttles at 2038-01-19.
  static constexpr int64_t kSessionLifetime = 604800;    // 7 days from the login
  static constexpr int64_t kOtherPortLifetime = 86400;   // token used from another port
  static constexpr int64_t kSessionPurgeAge = 691200;    // 8 days
  static constexpr int64_t kAttemptPurgeAge = 3600;      // 1 hour
  // Open sessions of one profile slot; a login beyond it ends the slot's
  // oldest session (a client that logs in again and again without logging
  // out cannot make the list grow for a week). A site may have every
  // console and client of a control room log in as one profile: the limit
  // leaves room for as many as the reverse proxy lets connect (256).
  static constexpr std::size_t kMaxSessionsPerProfile = 256;
  // Ports with attempts in the last hour that are counted; past it the
  // port whose last attempt is oldest is forgotten (the port throttle only
  // changes the answer to a failed attempt).
  static constexpr std::size_t kMaxPortGroups = 1024;

  // The session lifetime is kSessionLifetime unless APICORE_SESSION_LIFETIME_S
  // (1 to 604800 seconds) shortens it for tests.
  AuthenticationHandler();

  // {"Auth": {...}, "Result": result object}. Logs in when "Auth" holds a
  // non-empty "username" and "password", checks "auth" otherwise.
  json doAuthentication(const json& request, const dimg::molvo_def* image);

  json handle_login(const json& request, const dimg::molvo_def* image);
  // Checks "Auth"."auth". The image is needed to check that the session's
  // profile slot still holds the user who logged in; a session whose slot
  // no longer does is dropped.
  json handle_auth_token(const json& request, const dimg::molvo_def* image);

  // Ends the session with this token and posts a logout event.
  void removeAuthToken(const std::string& token);
  // The "doLogout" command: ends the session named by request["Auth"]["auth"]
  // and answers {"Result": code 0}.
  json doLogout(const json& request);
  // Drops every session of a profile slot (the profile was deleted).
  void removeProfileSessions(int profile);

  // Purges: sessions older than 8 days (or without a token), attempts older
  // than one hour. handle_login runs both with every attempt.
  void purge_sessions(int64_t now);
  void purge_connections(int64_t now);

  // Each returns its message (ending with one blank) or "".
  std::string throttle_general_connections(int64_t now) const;
  std::string throttle_profile_connections(int64_t now) const;
  std::string throttle_port_connections(int64_t now) const;

  // Inspection (tests).
  std::size_t session_count() const;
  std::size_t attempt_count() const;        // attempts of the last hour
  std::size_t attempt_name_bytes() const;   // user-name bytes kept for attempts: none
  std::size_t attempt_buckets() const;      // per-second entries of all groups

 private:
  // The same operations for callers that already hold mutex_.
  void purge_sessions_locked(int64_t now);
  void purge_connections_locked(int64_t now);
  std::string throttle_general_locked(int64_t now) const;
  std::string throttle_profile_locked(int64_t now) const;
  std::string throttle_port_locked(int64_t now) const;

  void erase_session(std::unordered_map<std::string, LoginInfo>::iterator it);

  int64_t session_lifetime_;
  // Open sessions by token, and each profile's tokens in login order.
  std::unordered_map<std::string, LoginInfo> sessions_;
  std::vector<std::deque<std::string>> profile_sessions_;
  // Attempts of the last hour: all, per profile 0..63, per port (ascending).
  AttemptWindow all_attempts_;
  std::vector<AttemptWindow> profile_attempts_;
  std::map<uint32_t, AttemptWindow> port_attempts_;
  mutable std::mutex mutex_;
};

// True when profile slot `profile` (0..63) may log in: in use and valid, or
// a host access level byte above 3.
bool profile_is_login_candidate(const dimg::molvo_def* image, int profile);

// True when the "username" field of profile `profile` (0..63) equals `name`.
bool profile_has_user_name(const dimg::molvo_def* image, int profile, const std::string& name);

// Compares a text field of the image (up to its first zero byte, at most
// `width` bytes) with `value`, over the whole width without stopping early.
bool field_equals(const char* field, std::size_t width, const std::string& value);

}  // namespace qel

// Logins, token checks, expiry, purges, logout and the login events.
#include <iostream>
#include <set>
#include <sstream>

#include "libapicore/core/system_api.h"
#include "tests/unit/libapicore/device/auth_fixture.h"
#include "tests/unit/sandbox_root.h"

namespace authtest {
namespace {

using Session = AuthFixture;

// True only for exactly 64 characters that are all lowercase hex digits; uppercase or any other
// length fails.
bool is_lower_hex_token(const std::string& t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Captures what the library's logger writes to standard error.
class CerrCapture {
 public:
  // buf_ is declared before old_, so the string stream exists when its buffer is swapped into
  // cerr; the previous buffer is kept for the destructor to put back.
  CerrCapture() : old_(std::cerr.rdbuf(buf_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  std::ostringstream buf_;
  std::streambuf* old_;
};

// The image is rebuilt for each case but handler_ is not, so sessions and attempts pile up across
// cases; slot 7 holds the stored user every time.
TEST_F(Session, CandidateMatching) {
  const std::string full32 = "abcdefghijklmnopqrstuvwxyz012345";  // fills the field, no terminator
  struct Case {
    const char* what;
    uint8_t in_use, valid, host_level;
    std::string stored_user, stored_password, user, password;
    int expected;  // profile slot, -1 for a refusal
  } cases[] = {
      {"in use and valid", 1, 1, 3, "ann", "pw", "ann", "pw", 7},
      {"not in use", 0, 1, 3, "ann", "pw", "ann", "pw", -1},
      {"not valid", 1, 0, 3, "ann", "pw", "ann", "pw", -1},
      {"inactive, host level 4", 0, 0, 4, "ann", "pw", "ann", "pw", 7},
      {"inactive, host level 3", 0, 0, 3, "ann", "pw", "ann", "pw", -1},
      {"inactive, host byte with top bit", 0, 0, 131, "ann", "pw", "ann", "pw", 7},
      {"wrong password", 1, 1, 3, "ann", "pw", "ann", "pX", -1},
      {"password prefix", 1, 1, 3, "ann", "pw", "ann", "p", -1},
      {"password longer", 1, 1, 3, "ann", "pw", "ann", "pww", -1},
      {"user name prefix", 1, 1, 3, "ann", "pw", "an", "pw", -1},
      {"user name longer", 1, 1, 3, "ann", "pw", "anna", "pw", -1},
      {"user name case", 1, 1, 3, "ann", "pw", "Ann", "pw", -1},
      {"32-byte name and password", 1, 1, 3, full32, full32, full32, full32, 7},
      {"33 bytes against a full field", 1, 1, 3, full32, "pw", full32 + "6", "pw", -1},
      {"31 bytes against a full field", 1, 1, 3, full32, "pw", full32.substr(0, 31), "pw", -1},
      {"embedded zero byte", 1, 1, 3, "ann", "pw", "ann", std::string("pw\0x", 4), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    image_.reset(new dimg::molvo_def());
    add_user(7, c.stored_user, c.stored_password, c.in_use, c.valid, c.host_level);
    const json out = login(c.user, c.password);
    if (c.expected >= 0) {
      EXPECT_EQ(code(out), 0);
      EXPECT_EQ(detail(out), "Successfully logged in with the supplied username and password");
      EXPECT_EQ(out["Auth"]["profile_id"], c.expected);
      EXPECT_EQ(out["Auth"]["session_expiration"], 604800);
      EXPECT_TRUE(is_lower_hex_token(out["Auth"]["auth"].get<std::string>()));
    } else {
      // The whole answer is compared, so a refusal must carry no Auth member and must give the
      // same text for a wrong name as for a wrong password.
      EXPECT_EQ(out, (json{{"Result",
                            {{"error_code", 4}, {"message", "Invalid Authentication"},
                             {"detail", "Invalid Username or Password."}}}}));
    }
  }
}

// Slots are tried in ascending order and the first whose name and password both match wins: "two"
// reaches slot 5 past slot 2, and "one" stops at slot 2 before slot 9.
TEST_F(Session, DuplicateUserNamesPickTheProfileWhosePasswordMatches) {
  add_user(2, "amy", "one");
  add_user(5, "amy", "two");
  add_user(9, "amy", "one");  // later duplicate never reached
  EXPECT_EQ(login("amy", "two")["Auth"]["profile_id"], 5);
  EXPECT_EQ(login("amy", "one")["Auth"]["profile_id"], 2);
  EXPECT_EQ(detail(login("amy", "three")), "Invalid Username or Password.");
}

TEST_F(Session, MissingCredentialsGoToTheTokenPath) {
  add_user(1, "ann", "pw");
  const json none = {{"Auth", {{"profile_id", nullptr}}},
                     {"Result",
                      {{"error_code", 4}, {"message", "Invalid Authentication"},
                       {"detail", "No Authentication Information Supplied"}}}};
  // Each of these requests lacks usable credentials: an empty password, a non-string password, an
  // empty token, no Auth member, and a body that is not an object; all get the same answer.
  EXPECT_EQ(handler_.doAuthentication(login_request("ann", ""), image_.get()), none);
  EXPECT_EQ(handler_.doAuthentication(json{{"Auth", {{"username", "ann"}, {"password", 5}}}}, image_.get()), none);
  EXPECT_EQ(handler_.doAuthentication(json{{"Auth", {{"auth", ""}}}}, image_.get()), none);
  EXPECT_EQ(handler_.doAuthentication(json{{"Request", json::object()}}, image_.get()), none);
  EXPECT_EQ(handler_.doAuthentication(json::array(), image_.get()), none);
  // None of them was counted as a login attempt.
  EXPECT_EQ(handler_.attempt_count(), 0u);

  // An empty password with a token still checks the token.
  const std::string token = login("ann", "pw")["Auth"]["auth"];
  json req = login_request("ann", "");
  req["Auth"]["auth"] = token;
  EXPECT_EQ(detail(handler_.doAuthentication(req, image_.get())), "Authentication token accepted.");
}

TEST_F(Session, TokensAreRandomAndCheckedExactly) {
  add_user(4, "ann", "pw");
  std::set<std::string> tokens;
  // All eight logins come in one second from one address and port, so the tokens cannot be derived
  // from those inputs alone.
  for (int i = 0; i < 8; ++i) tokens.insert(login("ann", "pw")["Auth"]["auth"].get<std::string>());
  EXPECT_EQ(tokens.size(), 8u);  // same user, same second, same client: still distinct

  const std::string token = *tokens.begin();
  const json ok = check(token);
  EXPECT_EQ(ok, (json{{"Auth", {{"auth", token}, {"session_expiration", 604800}, {"profile_id", 4}}},
                      {"Result",
                       {{"error_code", 0}, {"message", "OK"}, {"detail", "Authentication token accepted."}}}}));

  std::string altered = token;
  // Flips the last character between '0' and '1', which keeps the length and the hex alphabet, so
  // only the value differs.
  altered[63] = altered[63] == '0' ? '1' : '0';
  for (const std::string& bad : {altered, token.substr(0, 63), token + "0", std::string("nonsense")}) {
    const json out = check(bad);
    EXPECT_EQ(out, (json{{"Result",
                          {{"error_code", 4}, {"message", "Invalid Authentication"},
                           {"detail", "Access Denied: Invalid authentication token provided."}}}}));
  }
}

TEST_F(Session, TokenExpiryAtTheEdges) {
  add_user(0, "ann", "pw");
  // The session is made at kT0 from address 1, port 5000; the cases then present it from that port
  // and from 5001.
  const std::string token = login("ann", "pw", 1, 5000)["Auth"]["auth"];
  const std::string expired = "Access Denied: Session has expired. Please log back in.";
  struct Case {
    long after;
    uint32_t port;
    long expiration;  // -1: refused as expired
  } cases[] = {
      {0, 5000, 604800},       {3600, 5000, 601200},   {3600, 5001, 601200},  {86400, 5001, 518400},
      {86401, 5001, -1},       {90000, 5001, -1},      {90000, 5000, 514800}, {604800, 5000, 0},
      {604801, 5000, -1},      {604800, 5001, -1},
  };
  // From the login's port the token lasts 604800 seconds, from another port only 86400, and both
  // bounds are inclusive; the remaining time is 604800 minus the age on either port (3600 gives
  // 601200), and a refusal on 5001 at 90000 leaves 5000 accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "after " << c.after << " port " << c.port);
    clock_.set(kT0 + c.after);
    const json out = check(token, c.port);
    if (c.expiration >= 0) {
      EXPECT_EQ(code(out), 0);
      EXPECT_EQ(out["Auth"]["session_expiration"], c.expiration);
    } else {
      EXPECT_EQ(code(out), 4);
      EXPECT_EQ(detail(out), expired);
      EXPECT_FALSE(out.contains("Auth"));
    }
  }
  // Refusing an expired token leaves the session for the purge.
  EXPECT_EQ(handler_.session_count(), 1u);
}

// Sessions that start just before the signed 32-bit limit (2038-01-19) and
// in 2040: the expiry and the login event's time stamp keep every bit.
TEST_F(Session, TimesPast2038) {
  add_user(0, "ann", "pw");
  // Two login times: an hour before the largest signed 32-bit value, and a later one beyond it.
  for (int64_t at : {int64_t{2147483647} - 3600, int64_t{2208988800}}) {
    SCOPED_TRACE(testing::Message() << "login at " << at);
    clock_.set(at);
    events();
    const json in = login("ann", "pw", 1, 5000);
    ASSERT_EQ(code(in), 0);
    const std::string token = in["Auth"]["auth"];
    const auto posted = events();
    ASSERT_EQ(posted.size(), 1u);
    uint32_t stamp = 0;
    // Bytes 4 to 7 hold the stamp little-endian: k runs from 3 down, so byte 7 ends up in the top
    // eight bits; at 0x65432100 the bytes are 00 21 43 65.
    for (int k = 3; k >= 0; --k) stamp = (stamp << 8) | posted[0][4 + k];
    EXPECT_EQ(stamp, static_cast<uint32_t>(at));  // unsigned 32-bit on the queue: until 2106

    clock_.set(at + 7200);
    json out = check(token, 5000);
    EXPECT_EQ(code(out), 0);
    // Two hours in, the remaining time is 604800 - 7200 = 597600; one second past the lifetime the
    // token is refused.
    EXPECT_EQ(out["Auth"]["session_expiration"], 604800 - 7200);
    clock_.set(at + 604801);
    EXPECT_EQ(code(check(token, 5000)), 4);
    handler_.removeAuthToken(token);
  }
}

TEST_F(Session, LifetimeSettingForTests) {
  add_user(0, "ann", "pw");
  struct Case {
    const char* value;
    int64_t lifetime;
  } cases[] = {{"5", 5}, {"604800", 604800}, {"0", 604800}, {"604801", 604800}, {"x", 604800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testenv::ScopedEnv env("APICORE_SESSION_LIFETIME_S", c.value);
    // A new handler is built while the variable is set, and handler_ is not used; 5 and 604800 are
    // taken, while 0, anything above 604800 and non-numbers fall back to 604800.
    qel::AuthenticationHandler handler;
    clock_.set(kT0);
    const json in = handler.doAuthentication(login_request("ann", "pw"), image_.get());
    EXPECT_EQ(in["Auth"]["session_expiration"], c.lifetime);
    const std::string token = in["Auth"]["auth"];
    clock_.set(kT0 + c.lifetime);
    EXPECT_EQ(code(handler.doAuthentication(token_request(token), image_.get())), 0);
    clock_.set(kT0 + c.lifetime + 1);
    EXPECT_EQ(code(handler.doAuthentication(token_request(token), image_.get())), 4);
  }
}

TEST_F(Session, PurgesRunWithEveryLogin) {
  add_user(0, "ann", "pw");
  // A success and a failure each add an attempt; only the success adds a session.
  login("ann", "pw");
  login("ann", "wrong");
  EXPECT_EQ(handler_.session_count(), 1u);
  EXPECT_EQ(handler_.attempt_count(), 2u);

  // Attempts live one hour, sessions eight days; the bounds are kept.
  clock_.set(kT0 + 3600);
  // The attempts from kT0 are exactly 3600 s old here and are kept, and this login adds a third;
  // one second later both are purged, leaving the one at +3600 and the new one.
  login("ann", "wrong");
  EXPECT_EQ(handler_.attempt_count(), 3u);
  clock_.set(kT0 + 3601);
  login("ann", "wrong");
  EXPECT_EQ(handler_.attempt_count(), 2u);  // the two from kT0 are gone

  // 691200 = 8 * 86400: the session from kT0 survives at exactly that age and goes one second
  // later, although its token already stopped being accepted at 604800.
  clock_.set(kT0 + 691200);
  login("ann", "wrong");
  EXPECT_EQ(handler_.session_count(), 1u);
  clock_.set(kT0 + 691201);
  login("ann", "wrong");
  EXPECT_EQ(handler_.session_count(), 0u);

  // The purge functions on their own.
  clock_.set(kT0);
  login("ann", "pw");
  handler_.purge_sessions(kT0 + 691200);
  EXPECT_EQ(handler_.session_count(), 1u);
  handler_.purge_sessions(kT0 + 691201);
  EXPECT_EQ(handler_.session_count(), 0u);
  EXPECT_EQ(handler_.attempt_count(), 3u);  // at kT0 + 691200, kT0 + 691201 and kT0
  // Attempts at most 3600 s older than the argument stay: here those at kT0 and kT0 + 691200 go,
  // while the one at kT0 + 691201 is exactly an hour old and stays.
  handler_.purge_connections(kT0 + 691201 + 3600);
  EXPECT_EQ(handler_.attempt_count(), 1u);
  handler_.purge_connections(kT0 + 691201 + 3601);
  EXPECT_EQ(handler_.attempt_count(), 0u);
}

// Failed attempts are kept for an hour; the names they came with must not
// be, or a few requests with huge names would hold the server's memory.
TEST_F(Session, AttemptsKeepNoMoreOfTheNameThanTheFieldHolds) {
  const std::string full(32, 'u');
  add_user(2, full, "pw");
  // 1 << 20 gives a 1048576-byte name; together with the 36-byte name below, that makes two failed
  // attempts, and neither keeps any byte of its name.
  login(std::string(1 << 20, 'x'), "wrong");
  login(full + "tail", "pw");  // longer than the field: no profile's name
  EXPECT_EQ(handler_.attempt_count(), 2u);
  EXPECT_EQ(handler_.attempt_name_bytes(), 0u);  // attempts keep no name at all

  // A name that fills the field logs in, and its session stays bound to it.
  const json granted = login(full, "pw");
  ASSERT_EQ(code(granted), 0) << granted;
  EXPECT_EQ(code(check(granted["Auth"]["auth"].get<std::string>())), 0);
}

// Each case logs bob into slot 3 and carl into slot 4, changes only slot 3, and expects bob's
// token to be refused while carl's stays valid.
TEST_F(Session, SessionIsBoundToItsProfileAndUserName) {
  add_user(3, "bob", "pw");
  add_user(4, "carl", "pw");
  struct Case {
    const char* what;
    void (*change)(dimg::molvo_def&);
  } cases[] = {
      {"profile no longer in use", [](dimg::molvo_def& m) { m.profiles[3].in_use = 0; }},
      {"profile no longer valid", [](dimg::molvo_def& m) { m.profiles[3].valid = 0; }},
      {"slot reused by another user",
       [](dimg::molvo_def& m) { std::memcpy(m.profiles[3].username, "eve\0", 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    add_user(3, "bob", "pw");
    const std::string token = login("bob", "pw")["Auth"]["auth"];
    const std::string other = login("carl", "pw")["Auth"]["auth"];
    ASSERT_EQ(code(check(token)), 0);
    c.change(*image_);
    EXPECT_EQ(detail(check(token)), "Access Denied: Invalid authentication token provided.");
    // Restoring the slot does not revive the session.
    add_user(3, "bob", "pw");
    EXPECT_EQ(detail(check(token)), "Access Denied: Invalid authentication token provided.");
    EXPECT_EQ(code(check(other)), 0);
  }

  // A profile that may only log in through its host level keeps its session.
  add_user(6, "root", "pw", 0, 0, 4);
  EXPECT_EQ(code(check(login("root", "pw")["Auth"]["auth"])), 0);

  // Deleting a profile drops its sessions at once.
  const std::string token = login("bob", "pw")["Auth"]["auth"];
  handler_.removeProfileSessions(3);
  EXPECT_EQ(detail(check(token)), "Access Denied: Invalid authentication token provided.");
}

// A profile holds at most kMaxSessionsPerProfile sessions: the next login
// ends the oldest one; other profiles' sessions are not touched.
TEST_F(Session, SessionsPerProfileAreCapped) {
  add_user(0, "ann", "pw");
  add_user(1, "bob", "pw");
  // Bob's session is older than all of ann's, yet it survives because the cap counts sessions per
  // profile.
  const json bob = login("bob", "pw");
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < qel::AuthenticationHandler::kMaxSessionsPerProfile + 2; ++i) {
    clock_.set(kT0 + static_cast<int64_t>(i));
    tokens.push_back(login("ann", "pw", 0x0A000001, 40000)["Auth"]["auth"]);
    events();
  }
  // After cap + 2 logins, the two oldest of ann's sessions are evicted, leaving cap of hers plus
  // bob's one.
  EXPECT_EQ(handler_.session_count(), qel::AuthenticationHandler::kMaxSessionsPerProfile + 1);
  EXPECT_EQ(detail(check(tokens[0])), "Access Denied: Invalid authentication token provided.");
  EXPECT_EQ(detail(check(tokens[1])), "Access Denied: Invalid authentication token provided.");
  EXPECT_EQ(code(check(tokens[2])), 0);
  EXPECT_EQ(code(check(tokens.back())), 0);
  EXPECT_EQ(code(check(bob["Auth"]["auth"])), 0);
  // Logging out of a session in the middle leaves room for one more.
  handler_.removeAuthToken(tokens[10]);
  EXPECT_EQ(handler_.session_count(), qel::AuthenticationHandler::kMaxSessionsPerProfile);
  // Back below the cap, this login evicts nothing: tokens[2], now the oldest, still checks.
  tokens.push_back(login("ann", "pw", 0x0A000001, 40000)["Auth"]["auth"]);
  EXPECT_EQ(code(check(tokens[2])), 0);
  EXPECT_EQ(handler_.session_count(), qel::AuthenticationHandler::kMaxSessionsPerProfile + 1);
  events();
}

// A control room where 200 consoles and clients log in as one profile (as
// many as the reverse proxy lets connect) keeps every one of their sessions.
TEST_F(Session, AControlRoomOfOneProfileKeepsEverySession) {
  add_user(0, "ann", "pw");
  std::vector<std::string> tokens;
  for (int i = 0; i < 200; ++i) {
    clock_.set(kT0 + i);
    // Each console has its own port and second; the test holds only if kMaxSessionsPerProfile is
    // at least 200.
    tokens.push_back(login("ann", "pw", 0x0A000001, 40000 + i)["Auth"]["auth"]);
    events();
  }
  EXPECT_EQ(handler_.session_count(), 200u);
  for (const std::string& token : tokens) EXPECT_EQ(code(check(token)), 0);
}

TEST_F(Session, LogoutEndsTheSessionOnce) {
  add_user(12, "ann", "pw");
  const std::string token = login("ann", "pw", 0xC0A8010A, 41000)["Auth"]["auth"];
  const std::string other = login("ann", "pw", 0xC0A8010A, 41001)["Auth"]["auth"];
  events();

  json req = token_request(token);
  {
    CerrCapture err;
    // A successful logout answers OK with an empty detail and writes nothing to cerr.
    EXPECT_EQ(handler_.doLogout(req),
              (json{{"Result", {{"error_code", 0}, {"message", "OK"}, {"detail", ""}}}}));
    EXPECT_EQ(err.text(), "");
  }
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  // Byte 21 is the event kind; the login event test shows 1 for a failure and 2 for a success.
  EXPECT_EQ(ev[0][21], 3);     // logged out
  EXPECT_EQ(ev[0][22], 12);    // the session's profile
  EXPECT_EQ(ev[0][16], 0x0A);  // the session's address, little-endian
  EXPECT_EQ(ev[0][19], 0xC0);
  EXPECT_EQ(detail(check(token)), "Access Denied: Invalid authentication token provided.");
  EXPECT_EQ(code(check(other)), 0);

  {
    CerrCapture err;
    // Logging out a token that is already gone still answers code 0, but it logs an error and
    // posts no event.
    EXPECT_EQ(code(handler_.doLogout(req)), 0);
    // Said without the token: it is a credential, whoever presents it.
    EXPECT_NE(err.text().find(": ERROR: failed to remove auth token from sessions\n"), std::string::npos);
    EXPECT_EQ(err.text().find(token), std::string::npos) << err.text();
  }
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(handler_.session_count(), 1u);
}

TEST_F(Session, LoginEventBytes) {
  add_user(17, "ann", "pw");
  clock_.set(0x65432100);
  login("ann", "pw", 0xC0A8010A, 40000);
  login("ann", "bad", 0x0A000001, 40000);
  login("ann", "pw", 0, 40000);  // a client over IPv6 is recorded as 0

  const auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  // Expected success event: stamp 0x65432100 in bytes 4-7 and address 0xC0A8010A in bytes 16-19,
  // both little-endian, kind 2 in byte 21 and slot 17 in byte 22.
  const std::array<uint8_t, 36> ok = {2, 0, 0, 0, 0x00, 0x21, 0x43, 0x65, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x01,
                                      0xA8, 0xC0, 2, 0, 17, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // The failure differs only in the address, kind 1, and the profile byte, which holds 99 instead
  // of a slot.
  std::array<uint8_t, 36> failed = ok;
  failed[16] = 0x01;
  failed[17] = 0x00;
  failed[18] = 0x00;
  failed[19] = 0x0A;
  failed[21] = 1;
  failed[22] = 99;
  std::array<uint8_t, 36> v6 = ok;
  v6[16] = v6[17] = v6[18] = v6[19] = 0;
  EXPECT_EQ(ev[0], ok);
  EXPECT_EQ(ev[1], failed);
  EXPECT_EQ(ev[2], v6);
}

TEST_F(Session, QueueFailureDoesNotAffectLogin) {
  add_user(1, "ann", "pw");
  msgctl(queue_, IPC_RMID, nullptr);
  qel::set_login_event_queue(queue_);  // removed: every send fails
  CerrCapture err;
  // Both answers must match those given with a working queue; the failed sends show up only on
  // cerr.
  EXPECT_EQ(code(login("ann", "pw")), 0);
  EXPECT_EQ(detail(login("ann", "x")), "Invalid Username or Password.");
  EXPECT_NE(err.text().find("msgsnd failed with error: "), std::string::npos);
  // The queue is already gone, so TearDown must not remove it again.
  queue_ = -1;
}

TEST(ClientAddress, TextToNumber) {
  struct Case {
    const char* text;
    unsigned expected;
  } cases[] = {
      {"192.168.1.10", 3232235786u}, {"10.0.0.1", 167772161u}, {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu}, {"127.0.0.1", 0x7F000001u}, {"::1", 0u},
      {"fe80::1%eth0", 0u},            {"::ffff:10.0.0.1", 0u},   {"localhost", 0u},
      {"", 0u},                        {"1.2.3", 0u},             {"256.1.1.1", 0u},
      {"1.2.3.4 ", 0u},                {"1.2.3.4%eth0", 0u},
  };
  for (const Case& c : cases) EXPECT_EQ(qel::ip_addres_string_to_uint(c.text), c.expected) << c.text;
}

TEST(ProfileUserName, MatchesTheWholeField) {
  std::unique_ptr<dimg::molvo_def> image(new dimg::molvo_def());
  std::memcpy(image->profiles[63].username, "abcdefghijklmnopqrstuvwxyz012345", 32);
  std::memcpy(image->profiles[0].username, "ann", 3);
  EXPECT_TRUE(qel::profile_has_user_name(image.get(), 63, "abcdefghijklmnopqrstuvwxyz012345"));
  // A 31-byte prefix of the full field does not match, because the comparison covers the whole
  // field.
  EXPECT_FALSE(qel::profile_has_user_name(image.get(), 63, "abcdefghijklmnopqrstuvwxyz01234"));
  EXPECT_TRUE(qel::profile_has_user_name(image.get(), 0, "ann"));
  EXPECT_FALSE(qel::profile_has_user_name(image.get(), 0, "an"));
  EXPECT_FALSE(qel::profile_has_user_name(image.get(), 0, "ann "));
  // A zeroed slot matches the empty name, while slots 64 and -1 are out of range and give false.
  EXPECT_TRUE(qel::profile_has_user_name(image.get(), 1, ""));
  EXPECT_FALSE(qel::profile_has_user_name(image.get(), 64, ""));
  EXPECT_FALSE(qel::profile_has_user_name(image.get(), -1, ""));
}

}  // namespace
}  // namespace authtest

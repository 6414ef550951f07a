// The scrape credential: one user name and a password that an admin sets
// (`metricsd --set-credential USER`, the password on standard input). The
// file keeps only a salted PBKDF2-HMAC-SHA256 key of the password, mode 0600:
//
//   <user>:pbkdf2-sha256$<iterations>$<salt hex>$<key hex>
//
// Without the file every scrape is refused: nothing is served anonymously.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace metrics {

// "/nolt/etc/metricsd.credential" (open it through common::host_path).
extern const char* const kCredentialFile;

constexpr unsigned kDefaultIterations = 20000;

struct Credential {
  std::string user;
  unsigned iterations = kDefaultIterations;
  std::string salt;   // raw bytes
  std::string key;    // raw bytes, 32
};

// A user name is 1-64 printable ASCII characters without ':'; a password is
// 1-1024 bytes without a line feed or NUL.
bool valid_user(std::string_view user);
bool valid_password(std::string_view password);

// Parses the file's text (one line, an optional final line feed). nullopt
// for anything else, including iteration counts outside 1000-10000000 and
// salts or keys of the wrong length.
std::optional<Credential> parse_credential(std::string_view text);
// The file's text for a credential (with the final line feed).
std::string format_credential(const Credential& c);

// A new credential with a random salt. nullopt when the names are invalid or
// no random bytes could be had.
std::optional<Credential> make_credential(std::string_view user, std::string_view password,
                                          unsigned iterations = kDefaultIterations);

// True when user and password match. The key is derived and compared in
// constant time whatever the user name, so the answer's timing tells nothing
// about either.
bool check_credential(const Credential& c, std::string_view user, std::string_view password);

// Reads and parses the credential file; nullopt when missing or malformed.
std::optional<Credential> load_credential_file(const std::string& path);
// Replaces the file atomically with mode 0600. False (errno set) on failure.
bool store_credential_file(const std::string& path, const Credential& c);

}  // namespace metrics

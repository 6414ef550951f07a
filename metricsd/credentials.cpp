/*
 * Stores and checks one scrape login as a salted PBKDF2-HMAC-SHA256 key. make_credential derives
 * the key from a fresh random salt. format_credential and parse_credential convert between a
 * Credential and the one-line file text, and load_credential_file and store_credential_file move
 * that text to and from disk. check_credential re-derives the key from the given password with the
 * stored salt and iteration count and compares it with the stored key.
 */
#include "metricsd/credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>

#include "common/files.h"

namespace metrics {

const char* const kCredentialFile = "/nolt/etc/metricsd.credential";

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;

// Value of one hex digit of either case, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> from_hex(std::string_view hex) {
  // An odd length cannot be whole bytes: "0a1" is rejected, while "0aff" gives the two bytes 0x0a
  // and 0xff.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) {
    // High nibble first, in lower-case digits, so to_hex and from_hex round-trip: the byte 0xa5
    // becomes "a5".
    out.push_back(digits[static_cast<unsigned char>(b) >> 4]);
    out.push_back(digits[static_cast<unsigned char>(b) & 15]);
  }
  return out;
}

// The next '$'-separated field of `rest` (which loses it and the '$').
std::string_view take_field(std::string_view* rest) {
  const std::size_t p = rest->find('$');
  std::string_view field = rest->substr(0, p);
  // Without a '$' the whole rest is the field and rest becomes empty. Missing fields therefore
  // come out as empty views, which the length checks in parse_credential reject.
  rest->remove_prefix(p == std::string_view::npos ? rest->size() : p + 1);
  return field;
}

std::optional<std::string> derive(std::string_view password, std::string_view salt, unsigned iterations) {
  std::string key(kKeyBytes, '\0');
  // Sizes and the iteration count are cast to int for OpenSSL, and any OpenSSL failure gives
  // nullopt.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return std::nullopt;
  }
  return key;
}

}  // namespace

bool valid_user(std::string_view user) {
  if (user.empty() || user.size() > 64) return false;
  for (char c : user) {
    // Rejects space, control characters, DEL and every byte above '~', whether char is signed or
    // not. ':' is rejected because it ends the user field in the file line.
    if (c <= ' ' || c > '~' || c == ':') return false;
  }
  return true;
}

bool valid_password(std::string_view password) {
  return !password.empty() && password.size() <= 1024 && password.find('\n') == std::string_view::npos &&
         password.find('\0') == std::string_view::npos;
}

std::optional<Credential> parse_credential(std::string_view text) {
  // Only one final line feed is dropped; any other line feed means more than one line and fails.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.find('\n') != std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Credential c;
  c.user = std::string(text.substr(0, colon));
  if (!valid_user(c.user)) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (take_field(&rest) != kScheme) return std::nullopt;
  std::string_view iter = take_field(&rest);
  // At most eight digits keeps n below 100000000, so the accumulation cannot overflow unsigned
  // before the range check.
  if (iter.empty() || iter.size() > 8) return std::nullopt;
  unsigned n = 0;
  for (char d : iter) {
    if (d < '0' || d > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(d - '0');
  }
  if (n < 1000 || n > 10000000) return std::nullopt;
  c.iterations = n;
  auto salt = from_hex(take_field(&rest));
  // The key is the rest of the line.
  auto key = rest.find('$') == std::string_view::npos ? from_hex(rest) : std::nullopt;
  // The salt must be 8-64 bytes (16-128 hex digits) and the key exactly 32 bytes (64 hex digits).
  if (!salt || !key || salt->size() < 8 || salt->size() > 64 || key->size() != kKeyBytes) {
    return std::nullopt;
  }
  c.salt = std::move(*salt);
  c.key = std::move(*key);
  return c;
}

std::string format_credential(const Credential& c) {
  return c.user + ":" + std::string(kScheme) + "$" + std::to_string(c.iterations) + "$" + to_hex(c.salt) + "$" +
         to_hex(c.key) + "\n";
}

std::optional<Credential> make_credential(std::string_view user, std::string_view password, unsigned iterations) {
  // Same iteration range as parse_credential, so every credential made here can be parsed back
  // from its file text.
  if (!valid_user(user) || !valid_password(password) || iterations < 1000 || iterations > 10000000) {
    return std::nullopt;
  }
  Credential c;
  c.user = std::string(user);
  c.iterations = iterations;
  c.salt.assign(kSaltBytes, '\0');
  // A fresh 16-byte salt from OpenSSL's generator; if no random bytes can be had, the result is
  // nullopt.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(c.salt.data()), static_cast<int>(c.salt.size())) != 1) {
    return std::nullopt;
  }
  auto key = derive(password, c.salt, iterations);
  if (!key) return std::nullopt;
  c.key = std::move(*key);
  return c;
}

bool check_credential(const Credential& c, std::string_view user, std::string_view password) {
  // The key is derived for every attempt, so a wrong user name costs as
  // long as a wrong password.
  auto key = derive(password, c.salt, c.iterations);
  // User names are compared through a fixed-size digest, in constant time.
  unsigned char want[EVP_MAX_MD_SIZE], got[EVP_MAX_MD_SIZE];
  unsigned int want_len = 0, got_len = 0;
  // Both names are hashed to SHA-256 digests of equal length, so the comparison below does not
  // depend on how long either name is.
  bool digests = EVP_Digest(c.user.data(), c.user.size(), want, &want_len, EVP_sha256(), nullptr) == 1 &&
                 EVP_Digest(user.data(), user.size(), got, &got_len, EVP_sha256(), nullptr) == 1 &&
                 want_len == got_len;
  const bool user_ok = digests && CRYPTO_memcmp(want, got, want_len) == 0;
  const bool key_ok = key && key->size() == c.key.size() && CRYPTO_memcmp(key->data(), c.key.data(), c.key.size()) == 0;
  // Bitwise & evaluates both results with no short-circuit branch; a failed derive or digest makes
  // the answer false.
  return user_ok & key_ok;
}

std::optional<Credential> load_credential_file(const std::string& path) {
  std::string text;
  // A text over 4096 bytes is refused before parsing.
  if (!common::read_whole_file(path, &text) || text.size() > 4096) return std::nullopt;
  return parse_credential(text);
}

bool store_credential_file(const std::string& path, const Credential& c) {
  // The file text is written with mode 0600 and sync requested, through common::replace_file.
  common::ReplaceOptions options = common::ReplaceOptions::with_mode(0600);
  options.sync = true;
  return common::replace_file(path, format_credential(c), options);
}

}  // namespace metrics

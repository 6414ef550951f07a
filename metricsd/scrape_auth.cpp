/*
 * Decides whether a scrape's Basic credential matches the stored one, running the costly
 * derivation as rarely as it can. check() parses the header, rereads the credential file and
 * computes an HMAC tag of the file, user and password under a per-process random key; a tag equal
 * to the one cached after the last successful derivation is allowed at once. Otherwise a token
 * bucket limits derivations, answering kBusy when it is empty. mutex_ guards the cache, the bucket
 * and the derivation count, but not the derivation.
 */
#include "metricsd/scrape_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "common/files.h"
#include "metricsd/credentials.h"

namespace metrics {
namespace {

constexpr std::size_t kMaxHeader = 4096;
constexpr std::size_t kMaxCredentialFile = 4096;

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wipes a string's bytes before it is freed.
struct Wiped {
  std::string* s;
  ~Wiped() {
    if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  }
};

}  // namespace

bool parse_basic_authorization(std::string_view header, std::string* user, std::string* password) {
  constexpr std::string_view kBasic = "Basic ";
  if (header.size() > kMaxHeader || header.size() <= kBasic.size()) return false;
  // The scheme name is case-insensitive.
  for (std::size_t i = 0; i < kBasic.size(); ++i) {
    const char c = header[i];
    const char want = kBasic[i];
    // Each scheme byte matches exactly or as the other case of a letter; the blank must match
    // exactly.
    if (c != want && !(c >= 'A' && c <= 'Z' && c + 32 == want) && !(c >= 'a' && c <= 'z' && c - 32 == want)) {
      return false;
    }
  }
  std::string_view b64 = header.substr(kBasic.size());
  while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
  while (!b64.empty() && b64.back() == ' ') b64.remove_suffix(1);
  if (b64.empty() || b64.size() % 4 != 0) return false;
  for (char c : b64) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return false;
  }
  std::size_t pad = 0;
  while (pad < 2 && pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
  // Up to two trailing '=' are padding; an '=' anywhere else refuses the header.
  if (b64.substr(0, b64.size() - pad).find('=') != std::string_view::npos) return false;
  std::string decoded(b64.size() / 4 * 3, '\0');
  Wiped wipe{&decoded};
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // EVP_DecodeBlock writes 3 bytes per 4 characters, padding included, so the pad count is taken
  // off: 8 characters with one '=' give n = 6 and a 5-byte plain text.
  if (n < 0 || static_cast<std::size_t>(n) < pad) return false;
  const std::string_view plain(decoded.data(), static_cast<std::size_t>(n) - pad);
  // The user ends at the first colon; the password keeps any later ones.
  const std::size_t colon = plain.find(':');
  if (colon == std::string_view::npos) return false;
  user->assign(plain.substr(0, colon));
  password->assign(plain.substr(colon + 1));
  return true;
}

ScrapeAuth::ScrapeAuth(std::string credential_path, DerivationLimit limit, std::function<int64_t()> now_ms)
    : path_(std::move(credential_path)),
      limit_(limit),
      now_ms_(now_ms ? std::move(now_ms) : steady_ms),
      milli_tokens_(limit.burst * 1000),
      refilled_ms_(now_ms_()) {
  // Without a key, tag_of fails and every check runs the derivation, still limited by the bucket.
  key_ok_ = RAND_bytes(key_, sizeof key_) == 1;
}

ScrapeAuth::~ScrapeAuth() { OPENSSL_cleanse(key_, sizeof key_); }

uint64_t ScrapeAuth::derivations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return derivations_;
}

bool ScrapeAuth::tag_of(std::string_view stored, std::string_view user, std::string_view password,
                        Tag* out) const {
  if (!key_ok_) return false;
  // Lengths first, so that no two (stored, user, password) share a message.
  std::string message;
  Wiped wipe{&message};
  message.reserve(12 + stored.size() + user.size() + password.size());
  // Each length goes in as 4 big-endian bytes: a 10-byte file, user "ab" and password "xyz" begin
  // the message with 00 00 00 0A, 00 00 00 02, 00 00 00 03.
  for (std::size_t n : {stored.size(), user.size(), password.size()}) {
    for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  message.append(stored).append(user).append(password);
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), out->data(), &len) != nullptr &&
         len == out->size();
}

bool ScrapeAuth::take_token() {
  const int64_t now = now_ms_();
  if (now > refilled_ms_) {
    // Adds per_second milli-tokens per elapsed millisecond, up to burst tokens: with per_second 2,
    // 300 ms add 600. A clock that has not advanced adds nothing.
    milli_tokens_ = std::min(limit_.burst * 1000, milli_tokens_ + (now - refilled_ms_) * limit_.per_second);
    refilled_ms_ = now;
  }
  if (milli_tokens_ < 1000) return false;
  milli_tokens_ -= 1000;
  return true;
}

AuthVerdict ScrapeAuth::check(const char* authorization) {
  if (authorization == nullptr) return AuthVerdict::kRefused;
  std::string user, password;
  Wiped wipe{&password};
  if (!parse_basic_authorization(authorization, &user, &password) || !valid_user(user) ||
      !valid_password(password)) {
    return AuthVerdict::kRefused;
  }
  // Read at every scrape: a credential set while the exporter runs takes
  // effect at once.
  std::string stored;
  if (!common::read_whole_file(path_, &stored) || stored.size() > kMaxCredentialFile) return AuthVerdict::kRefused;
  const auto credential = parse_credential(stored);
  if (!credential) return AuthVerdict::kRefused;

  // The tag covers the file's bytes, so a changed credential file no longer matches the cached
  // tag.
  Tag tag{};
  const bool tagged = tag_of(stored, user, password, &tag);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the last successfully derived tag is kept, so two credentials used in turn each run the
    // derivation.
    if (tagged && cached_ && CRYPTO_memcmp(tag.data(), cached_tag_.data(), tag.size()) == 0) {
      return AuthVerdict::kAllowed;
    }
    if (!take_token()) return AuthVerdict::kBusy;
    ++derivations_;
  }
  // The derivation runs outside the lock: a remembered scraper is not held
  // up behind someone's guess.
  const bool ok = check_credential(*credential, user, password);
  if (ok && tagged) {
    std::lock_guard<std::mutex> lock(mutex_);
    cached_tag_ = tag;
    cached_ = true;
  }
  return ok ? AuthVerdict::kAllowed : AuthVerdict::kRefused;
}

}  // namespace metrics

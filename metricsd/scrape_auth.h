// The check of a scrape's HTTP basic credential, in front of the slow key
// derivation of credentials.h:
//
// - the last credential that passed is remembered as a keyed hash
//   (HMAC-SHA256 under a random key of this process, over the stored
//   credential's text and the presented user and password), so a scraper
//   that keeps presenting it costs one hash, compared in constant time; the
//   password itself is never kept. A changed credential file no longer
//   matches the remembered hash, so a new credential takes effect at once.
// - any other credential costs a key derivation, and derivations are held
//   to a global rate (a token bucket): past it the answer is "busy" (429),
//   whoever asks, so guessing from many addresses cannot take the CPU.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace metrics {

enum class AuthVerdict { kAllowed, kRefused, kBusy };

struct DerivationLimit {
  int64_t per_second = 4;  // derivations a second, on average
  int64_t burst = 8;       // at most this many at once after a quiet spell
};

// "Basic <base64 of user:password>" split into its two names; false for any
// other scheme or a malformed value.
bool parse_basic_authorization(std::string_view header, std::string* user, std::string* password);

class ScrapeAuth {
 public:
  // `now_ms`: a monotonic clock in milliseconds (tests pass their own).
  explicit ScrapeAuth(std::string credential_path, DerivationLimit limit = {},
                      std::function<int64_t()> now_ms = nullptr);
  ~ScrapeAuth();
  ScrapeAuth(const ScrapeAuth&) = delete;
  ScrapeAuth& operator=(const ScrapeAuth&) = delete;

  // The verdict for a request's Authorization header (nullptr: none).
  // Refused without a derivation when the header is missing or malformed
  // or no credential is stored. Safe to call from several threads.
  AuthVerdict check(const char* authorization);

  // Derivations made so far (for tests).
  uint64_t derivations() const;

 private:
  using Tag = std::array<unsigned char, 32>;
  bool tag_of(std::string_view stored, std::string_view user, std::string_view password, Tag* out) const;
  bool take_token();

  std::string path_;
  DerivationLimit limit_;
  std::function<int64_t()> now_ms_;
  unsigned char key_[32];
  bool key_ok_ = false;

  mutable std::mutex mutex_;
  bool cached_ = false;
  Tag cached_tag_{};
  // Whole milli-tokens: integer steps, so that every build (the i386 one
  // computes doubles with more precision than it stores) counts alike.
  int64_t milli_tokens_;
  int64_t refilled_ms_;
  uint64_t derivations_ = 0;
};

}  // namespace metrics

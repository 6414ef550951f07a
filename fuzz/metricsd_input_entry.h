// The exporter's outside input, shared by the fuzz target and the corpus
// test: byte 0 modulo 3 chooses what the rest is.
//   0: the credential file's text. What parses must format back to a text
//      that parses to the same credential.
//   1: request-time log bytes, fed whole and in two pieces cut where byte 1
//      says: both give the same totals. The same bytes as an image name: the
//      UTF-8 repair leaves valid text unchanged; as the API's session count
//      file: at most 9 digits are taken.
//   2: event log bytes: at most one watchdog failure per whole record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/api_status.h"
#include "common/device_image/text.h"
#include "metricsd/credentials.h"
#include "metricsd/request_log.h"
#include "metricsd/watchdog.h"

namespace metricsfuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline void run_one(const uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 3 == 2) {
    metrics::WatchdogLog log;
    log.take_records(data + 1, size - 1);
    const metrics::WatchdogFailures f = log.update(0);
    uint64_t total = 0;
    for (uint64_t n : f.count) total += n;
    check(total <= (size - 1) / 28 && f.count[0] == 0);
    return;
  }
  if (data[0] % 3 == 0) {
    auto c = metrics::parse_credential(rest);
    if (!c) return;
    auto again = metrics::parse_credential(metrics::format_credential(*c));
    check(again && again->user == c->user && again->iterations == c->iterations && again->salt == c->salt &&
          again->key == c->key);
    // Deriving a key is slow by design; only cheap credentials are checked.
    if (c->iterations <= 2000) check(!metrics::check_credential(*c, c->user + "x", "password"));
    return;
  }
  metrics::RequestLineCounter whole, pieces;
  whole.feed(rest);
  const std::size_t cut = rest.empty() ? 0 : (size > 1 ? data[1] : 0) % (rest.size() + 1);
  pieces.feed(rest.substr(0, cut));
  pieces.feed(rest.substr(cut));
  check(whole.totals().requests == pieces.totals().requests);
  check(whole.totals().elapsed_ms == pieces.totals().elapsed_ms);
  const std::string fixed = dimg::utf8_or_replacement(rest);
  check(dimg::utf8_or_replacement(fixed) == fixed);
  const auto sessions = common::parse_session_count(rest);
  check(!sessions || *sessions <= 999999999u);
}

}  // namespace metricsfuzz

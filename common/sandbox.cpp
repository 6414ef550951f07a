#include "common/sandbox.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "common/env_setting.h"

namespace rt {
namespace {

std::string read_root() {
  const char* v = std::getenv("APPLIANCE_ROOT");
  if (v == nullptr || *v == '\0') return {};
  std::string r(v);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r == "/") r.clear();
  return r;
}

std::string& root_storage() {
  static std::string root = read_root();
  return root;
}

constexpr long long kMaxClockOffset = 1LL << 40;

int64_t read_clock_offset() {
  if (root_storage().empty()) return 0;
  return rt::env_number("APPLIANCE_CLOCK_OFFSET", 0, -kMaxClockOffset, kMaxClockOffset);
}

std::atomic<int64_t>& clock_offset_storage() {
  static std::atomic<int64_t> offset{read_clock_offset()};
  return offset;
}

}  // namespace

bool sandboxed() { return !root_storage().empty(); }

const std::string& sandbox_root() { return root_storage(); }

std::string host_path(std::string_view absolute) {
  const std::string& root = root_storage();
  if (root.empty() || absolute.empty() || absolute.front() != '/') return std::string(absolute);
  std::string out;
  out.reserve(root.size() + absolute.size());
  out.append(root).append(absolute);
  return out;
}

int64_t sandbox_clock_offset() { return clock_offset_storage().load(std::memory_order_relaxed); }

void reload_sandbox_root() {
  root_storage() = read_root();
  clock_offset_storage().store(read_clock_offset(), std::memory_order_relaxed);
}

}  // namespace rt

/*
 * Reads APPLIANCE_ROOT once into a function-local static and puts it in front of the fixed
 * absolute paths that host_path() maps. read_root() trims trailing slashes and refuses any value
 * that resolves to "/". resolved_path() uses realpath; for a path that does not exist yet, it
 * resolves the longest existing leading part and normalizes the rest by its text. The clock offset
 * is read only when a root is set, so reload_sandbox_root() rereads the root before the offset.
 */
#include "common/sandbox.h"

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/env_setting.h"

namespace common {

// Declared ahead because read_root() in the anonymous namespace calls it before its definition
// below.
std::string resolved_path(const std::string& path);

namespace {

// `path` with "." and ".." and repeated slashes taken out by the text alone
// (for a root that does not exist yet).
std::string lexically_normal(const std::string& path) {
  // Each part between slashes is kept, skipped or pops the last kept part; ".." at the top pops
  // nothing. Example: "/a//b/./../c" gives "/a/c", and "/.." gives "/".
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // The test is `<=` so the part after the last slash is still taken; a trailing slash yields an
  // empty part, which is skipped.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string read_root() {
  const char* v = std::getenv("APPLIANCE_ROOT");
  if (v == nullptr || *v == '\0') return {};
  // Trailing slashes are trimmed down to one character: "/srv/root//" becomes "/srv/root", while
  // "/" stays "/" and is then refused below.
  std::string r(v);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // The host's own root ("/", "/.", "//", "/tmp/..", a symlink to "/") is
  // no sandbox: the seams of a sandbox must never open on the real system.
  if (resolved_path(r) == "/") {
    std::fprintf(stderr, "APPLIANCE_ROOT=%s is the host's own root: not used as a sandbox root\n", v);
    return {};
  }
  return r;
}

std::string& root_storage() {
  // Initialized on the first call, so the environment is read when a path is first mapped;
  // reload_sandbox_root() assigns a new value.
  static std::string root = read_root();
  return root;
}

constexpr long long kMaxClockOffset = 1LL << 40;

int64_t read_clock_offset() {
  // Outside a sandbox the offset is always 0, whatever APPLIANCE_CLOCK_OFFSET holds.
  if (root_storage().empty()) return 0;
  return common::env_number("APPLIANCE_CLOCK_OFFSET", 0, -kMaxClockOffset, kMaxClockOffset);
}

std::atomic<int64_t>& clock_offset_storage() {
  // Atomic so that sandbox_clock_offset() and reload_sandbox_root() can load and store it with
  // relaxed ordering.
  static std::atomic<int64_t> offset{read_clock_offset()};
  return offset;
}

}  // namespace

std::string resolved_path(const std::string& path) {
  if (path.empty()) return {};
  char* real = ::realpath(path.c_str(), nullptr);
  if (real != nullptr) {
    std::string out(real);
    std::free(real);
    return out;
  }
  // Not there (yet): the longest leading part that exists is resolved, the
  // rest is taken by its text. A relative path has no answer.
  if (path.front() != '/') return {};
  // Walks up from the end. For "/srv/new/x/y" where only "/srv" exists, the walk cuts "/y", "/x"
  // and "/new" until realpath("/srv") succeeds, then normalizes realpath plus "/new/x/y". When
  // only the top-level part is left (slash at 0), the whole path is normalized by its text.
  std::string head = path;
  std::string tail;
  for (;;) {
    const std::size_t slash = head.rfind('/');
    if (slash == std::string::npos || slash == 0) return lexically_normal(path);
    tail = head.substr(slash) + tail;
    head.resize(slash);
    char* part = ::realpath(head.c_str(), nullptr);
    if (part != nullptr) {
      const std::string out = lexically_normal(std::string(part) + tail);
      std::free(part);
      return out;
    }
  }
}

bool sandboxed() { return !root_storage().empty(); }

bool inside_sandbox(const std::string& path) {
  if (!sandboxed() || path.empty()) return false;
  char* real_root = ::realpath(sandbox_root().c_str(), nullptr);
  char* real_path = ::realpath(path.c_str(), nullptr);
  bool inside = false;
  if (real_root != nullptr && real_path != nullptr) {
    const std::string root(real_root);
    const std::string p(real_path);
    // Requires a '/' right after the root and at least one more character, so the root itself is
    // not inside and "/srv/rootx" is not inside "/srv/root".
    inside = root != "/" && p.size() > root.size() + 1 && p.compare(0, root.size(), root) == 0 &&
             p[root.size()] == '/';
  }
  std::free(real_root);
  std::free(real_path);
  return inside;
}

const std::string& sandbox_root() { return root_storage(); }

std::string host_path(std::string_view absolute) {
  const std::string& root = root_storage();
  // An empty, relative or unsandboxed path is returned as given. The root has no trailing slash,
  // so "/nolt/conf/x" becomes "/srv/root/nolt/conf/x".
  if (root.empty() || absolute.empty() || absolute.front() != '/') return std::string(absolute);
  std::string out;
  out.reserve(root.size() + absolute.size());
  out.append(root).append(absolute);
  return out;
}

int64_t sandbox_clock_offset() { return clock_offset_storage().load(std::memory_order_relaxed); }

void reload_sandbox_root() {
  // Root first: read_clock_offset() returns 0 unless the new root is set.
  root_storage() = read_root();
  clock_offset_storage().store(read_clock_offset(), std::memory_order_relaxed);
}

}  // namespace common

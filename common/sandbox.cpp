#include "common/sandbox.h"

#include <cstdlib>
#include <mutex>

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

void reload_sandbox_root() { root_storage() = read_root(); }

}  // namespace rt

/*
 * Splits a "hostsallow" value into entries and renders them, then the client addresses, as "ALL: "
 * lines, each block closed by an empty line; the result replaces the file with mode 0644, synced.
 */
#include "pcservers/pcprog/hosts_allow.h"

#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pcprog {

std::vector<std::string> split_grants(const std::string& value) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : value) {
    // Runs of separators yield no empty entries, so "a, b" gives "a" and "b".
    if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // Keeps the last entry, which has no separator after it.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string hosts_allow_text(const std::vector<std::string>& grants, const std::vector<std::string>& clients) {
  std::string out;
  for (const std::string& g : grants) out += "ALL: " + g + "\n";
  out += "\n";
  for (const std::string& c : clients) out += "ALL: " + c + "\n";
  out += "\n";
  return out;
}

bool write_hosts_allow(const std::string& path, const std::string& text) {
  common::ReplaceOptions o;
  o.mode = 0644;
  o.sync = true;
  return common::replace_file(path, text, o);
}

}  // namespace pcprog

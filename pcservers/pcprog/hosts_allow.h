// The host access list /etc/hosts.allow, kept in line with the connected
// clients: the standing grants (setting "hostsallow" in /nolt/nolt.conf,
// entries separated by blanks or commas), an empty line, one line per
// connected client, and a final empty line.
#pragma once

#include <string>
#include <vector>

namespace pcprog {

constexpr const char* kDefaultHostsAllow =
    "127.0.0.1 10.1.2.0/255.255.255.0 10.1.4.0/255.255.255.0 10.10.10.1 LOCAL";

// The standing grants of a "hostsallow" value.
std::vector<std::string> split_grants(const std::string& value);

// The file's content.
std::string hosts_allow_text(const std::vector<std::string>& grants, const std::vector<std::string>& clients);

// Replaces `path` (a temporary file beside it, then rename). False when it
// could not be written (the old file is then untouched).
bool write_hosts_allow(const std::string& path, const std::string& text);

}  // namespace pcprog

// Sandbox root for every fixed absolute path of the system.
//
// The appliance uses fixed paths (/nolt, /var/tmp, /datalog, /etc/nginx/ssl,
// ...). Every such path is opened through host_path(): when the environment
// variable APPLIANCE_ROOT is set, its value is put in front, so a development
// or test run never touches the host. Unset, the path is returned unchanged.
#pragma once

#include <string>
#include <string_view>

namespace rt {

// True when APPLIANCE_ROOT is set and not empty. In a sandbox the system does
// not set the host clock, reboot, or signal processes outside the sandbox.
bool sandboxed();

// The sandbox root without a trailing slash ("" when not sandboxed).
const std::string& sandbox_root();

// Maps a fixed absolute path ("/nolt/conf/x") to the path to open.
// Relative paths are returned unchanged.
std::string host_path(std::string_view absolute);

// Re-reads APPLIANCE_ROOT (tests that change the environment call this).
void reload_sandbox_root();

}  // namespace rt

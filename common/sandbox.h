// Sandbox root for every fixed absolute path of the system.
//
// The appliance uses fixed paths (/nolt, /var/tmp, /datalog, /etc/nginx/ssl,
// ...). Every such path is opened through host_path(): when the environment
// variable APPLIANCE_ROOT is set, its value is put in front, so a development
// or test run never touches the host. Unset, the path is returned unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// True when APPLIANCE_ROOT is set and not empty, and it is not the host's
// own root: a value that resolves to "/" ("/.", "//", "/tmp/..", a symlink
// to "/"; resolved with realpath, or by its text while it does not exist)
// is refused with a line on standard error, as if unset. In a sandbox the
// system does not set the host clock, reboot, or signal processes outside
// the sandbox.
bool sandboxed();

// `path` resolved with realpath (symlinks, "." and ".."), or by its text
// alone when it does not exist; "" for a relative path that does not.
std::string resolved_path(const std::string& path);

// True in a sandbox when `path` exists and, resolved with realpath (every
// symlink followed), lies below the resolved sandbox root: the guard of
// programs that must never be the host's own (`<root>/../usr/sbin/reboot`
// or a symlink out of the root is not inside).
bool inside_sandbox(const std::string& path);

// The sandbox root without a trailing slash ("" when not sandboxed).
const std::string& sandbox_root();

// Maps a fixed absolute path ("/nolt/conf/x") to the path to open.
// Relative paths are returned unchanged.
std::string host_path(std::string_view absolute);

// Seconds the wall clock of a sandbox runs ahead of the host's (negative:
// behind), so that the programs of a test can live in another year while the
// host clock is never touched: the whole number in APPLIANCE_CLOCK_OFFSET
// (at most 2^40 either way). 0 outside a sandbox root, and when the variable
// is unset or not such a number. common::clock()'s system clock adds it.
int64_t sandbox_clock_offset();

// Re-reads APPLIANCE_ROOT and APPLIANCE_CLOCK_OFFSET (tests that change the
// environment call this).
void reload_sandbox_root();

}  // namespace common

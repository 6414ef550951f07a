// Small helpers of the controller simulator: logging, files, hex dumps.
#pragma once

#include "common/files.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace molvosim {

// One line on standard output, prefixed "molvosim: ".
void say(const std::string& text);
// One line on standard error, prefixed "molvosim: ".
void complain(const std::string& text);

// Appends one line to a log file of the sandbox (path already mapped),
// creating it with mode 0644. One write per line.
void append_line(const std::string& path, const std::string& line);

// Lower-case hexadecimal of the bytes, no separators.
std::string hex(const uint8_t* data, std::size_t n);

// mkdir -p (mode 0755 for new directories). False when the path is no
// directory afterwards.
using common::make_dirs;

// Creates a FIFO (mode 0600) unless one is there; false when the path exists
// as something else or cannot be created.
bool make_fifo(const std::string& path);

// The simulator's end of one of its FIFOs under /var/tmp (path already
// mapped): its directory made when missing and refused when somebody else
// made it first (common/files.h open_local_dir), the FIFO made (0600) when
// missing, then opened read-write and non-blocking without following a
// symlink and checked to be our FIFO. The descriptor, or -1 with *error
// telling why.
int open_own_fifo(const std::string& path, std::string* error);

// Whole files (common/files.h): read_whole_file, and replace_file, which
// writes through a temporary file and a rename.
using common::read_whole_file;
using common::replace_file;

// Sets O_NONBLOCK and FD_CLOEXEC.
void set_nonblock_cloexec(int fd);

// Random text of `n` characters from [A-Za-z0-9], from /dev/urandom.
// Empty when no randomness could be read.
std::string random_password(std::size_t n);

}  // namespace molvosim

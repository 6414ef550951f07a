/*
 * Small helpers for the simulator process. They print one-line messages to standard output or
 * error, append lines to a log file, turn bytes into lower-case hex, create and open FIFOs, set
 * descriptor flags and build random passwords from /dev/urandom. The functions share no state.
 * open_own_fifo checks the parent directory, then relies on make_fifo to create or confirm the
 * FIFO, and only then opens it through common::open_local.
 */
#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace molvosim {

void say(const std::string& text) {
  std::string line = "molvosim: " + text + "\n";
  // Each message is written with one fwrite and flushed at once, so lines are not held back in the
  // buffer when output goes to a pipe.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void complain(const std::string& text) {
  std::string line = "molvosim: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void append_line(const std::string& path, const std::string& line) {
  // O_APPEND puts each line at the current end even when several writers share the file. A file
  // that cannot be opened is skipped without notice.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  common::write_all(fd, line + "\n");
  ::close(fd);
}

std::string hex(const uint8_t* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

bool make_fifo(const std::string& path) {
  struct stat st {};
  // An existing path is never replaced, and only a FIFO counts as success. lstat does not follow
  // links, so a symlink to a FIFO fails.
  if (::lstat(path.c_str(), &st) == 0) return S_ISFIFO(st.st_mode);
  // EEXIST covers another process creating the path between the two checks; the final lstat
  // confirms what is there.
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return false;
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

int open_own_fifo(const std::string& path, std::string* error) {
  if (!common::check_local_dir(common::parent_dir(path), true, error)) return -1;
  if (!make_fifo(path)) {
    // errno is saved first because the lstat below may overwrite it.
    const int e = errno;
    struct stat st {};
    *error = ::lstat(path.c_str(), &st) == 0 ? path + " is not a FIFO" : path + ": " + std::strerror(e);
    return -1;
  }
  // Read-write: the open never waits for a peer, and the FIFO never reports
  // the end when the program on the other side goes.
  return common::open_local(path, common::LocalType::kFifo, O_RDWR, error);
}

void set_nonblock_cloexec(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int fdfl = ::fcntl(fd, F_GETFD);
  if (fdfl >= 0) ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC);
}

std::string random_password(std::size_t n) {
  static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  const unsigned m = sizeof alphabet - 1;  // 57 symbols
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  while (out.size() < n) {
    unsigned char b[64];
    ssize_t r = ::read(fd, b, sizeof b);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::close(fd);
      return {};
    }
    // 256 % 57 is 28, so bytes 0-227 are used and 228-255 dropped. 228 is 4 × 57, so each symbol
    // comes from exactly four byte values.
    for (ssize_t i = 0; i < r && out.size() < n; ++i) {
      // Rejection sampling keeps every symbol equally likely.
      if (b[i] < 256 - 256 % m) out += alphabet[b[i] % m];
    }
  }
  ::close(fd);
  return out;
}

}  // namespace molvosim

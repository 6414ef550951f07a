#include "common/pipe_packet.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace common {
namespace {

// How long a non-blocking pipe may stay full (or empty) in the middle of a
// packet before the transfer is given up.
constexpr int kMidPacketWaitMs = 1000;

bool wait_ready(int fd, short events) {
  struct pollfd p {};
  p.fd = fd;
  p.events = events;
  for (;;) {
    int rc = ::poll(&p, 1, kMidPacketWaitMs);
    if (rc > 0) return true;
    if (rc == 0) {
      errno = EAGAIN;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool write_packet(int fd, uint8_t* pkt) {
  const std::size_t n = pkt[0];
  if (n == 0) {
    errno = EINVAL;
    return false;
  }
  pkt[n] = kPipeTrailer;
  const std::size_t total = n + 1;
  std::size_t done = 0;
  while (done < total) {
    ssize_t w = ::write(fd, pkt + done, total - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing of the packet out yet: drop it whole, the stream stays in step.
      if (done == 0) return false;
      if (wait_ready(fd, POLLOUT)) continue;
    }
    return false;
  }
  return true;
}

int read_packet(int fd, uint8_t* buf, PipeReadError* why) {
  PipeReadError dummy;
  PipeReadError& reason = why != nullptr ? *why : dummy;
  reason = PipeReadError::kNone;

  ssize_t r;
  do {
    r = ::read(fd, buf, 1);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    reason = PipeReadError::kClosed;
    return 0;
  }
  if (r < 0) {
    reason = PipeReadError::kLengthRead;
    return -1;
  }

  const std::size_t want = buf[0];
  std::size_t got = 0;
  while (got < want) {
    r = ::read(fd, buf + 1 + got, want - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) {
      reason = PipeReadError::kShortBody;
      break;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLIN)) continue;
    reason = PipeReadError::kBodyRead;
    return -1;
  }
  return static_cast<int>(1 + got);
}

void PipePacketDecoder::feed(const uint8_t* p, std::size_t n) { buf_.insert(buf_.end(), p, p + n); }

bool PipePacketDecoder::next(std::vector<uint8_t>& packet) {
  // Framing follows the length bytes exactly as the blocking reader does:
  // every length byte N takes N + 1 bytes off the stream, and only those
  // with N >= 2 and the trailer at byte N are packets.
  std::size_t start = 0;
  bool found = false;
  while (start < buf_.size()) {
    const std::size_t n = buf_[start];
    if (buf_.size() - start < n + 1) break;  // wait for the rest
    const bool valid = n >= 2 && buf_[start + n] == kPipeTrailer;
    if (valid) {
      packet.assign(buf_.begin() + static_cast<std::ptrdiff_t>(start),
                    buf_.begin() + static_cast<std::ptrdiff_t>(start + n + 1));
    }
    start += n + 1;
    if (valid) {
      found = true;
      break;
    }
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start));
  return found;
}

}  // namespace common

// Node connections: the listening socket and non-blocking sockets with input
// and output buffers, watched by the node link's event loop (nodelink/loop.h).
// Ready descriptors are served in ascending order: an older connection of a
// node comes before a newer one, so a reply still waiting on the old
// connection is read before a sign-on on the new one closes it.
#pragma once

#include <cstdint>

namespace nl {

int net_listen(int port);             // listening socket, or -1
int conn_add(int fd, uint32_t peer);  // adopts an open socket (accept, tests)
bool conn_exists(int fd);
uint32_t conn_peer(int fd);
void conn_mark_signed(int fd);
// Queues `n` bytes for the connection and writes what the socket takes.
// Returns n, 0 when nothing could be queued, -1 when the write failed (the
// connection is then removed with "data write error").
int conn_send(int fd, const uint8_t* p, int n);
// Closes the descriptor and forgets the connection (no table work).
void conn_close(int fd);
// Feeds bytes that arrived on a connection: complete frames are processed.
void conn_feed(int fd, const uint8_t* p, int n);
// One pass of the node link's loop: waits up to `timeout_ms` for socket
// events (and timers) and serves them. Returns the number of handlers
// called, or -1 on a wait error.
int net_poll(int timeout_ms);
// Closes connections that did not sign on within the time limit.
void net_expire_unsigned();
// When the next connection without a sign-on reaches its time limit
// (monotonic ms; -1: none waits).
int64_t net_next_expiry_ms();
int net_connection_count();
void net_reset();  // forgets every connection (tests)

}  // namespace nl

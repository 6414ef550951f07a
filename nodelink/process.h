// nodelink: the link between the host and its remote nodes.
//
// One single-threaded process keeps TCP connections with up to 31 nodes on
// port 9002, speaks their binary frame protocol, stores what they report in
// the device image, and keeps two tables: the act table of live connections
// and the stt table of known nodes (address -> unit number), which is also
// kept in the store file /nolt/conf/stt_table_file.
//
// The process frame: start-up, signals, the supervisor and dispatcher pipes,
// and the main loop.
#pragma once

#include <cstdint>

namespace nl {

int nodelink_main(int argc, char** argv);
void service_pipes();
// The supervisor's watchdog pipe (-1 when it is not open), and answering
// the polls it holds; false at its end. Code that waits for a child serves
// the watchdog through these meanwhile.
int watchdog_pipe_fd();
bool serve_watchdog_pipe();
void main_pass();
int write_pipe_packet(int fd, uint8_t* pkt);
// Writes a packet on the pipe to the alarm dispatcher (0 sent).
int send_to_dispatcher(uint8_t* pkt);

}  // namespace nl

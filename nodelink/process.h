// nodelink: the link between the host and its remote nodes.
//
// One single-threaded process keeps TCP connections with up to 31 nodes on
// port 9002, speaks their binary frame protocol, stores what they report in
// the device image, and keeps two tables: the act table of live connections
// and the stt table of known nodes (address -> unit number), which is also
// kept in the store file /nolt/conf/stt_table_file.
//
// The process frame: start-up (runtime::Daemon), signals, the supervisor
// and dispatcher pipes, and the loop (nodelink/loop.h).
#pragma once

#include <cstdint>

#include "common/runner.h"

namespace nl {

int nodelink_main(int argc, char** argv);
// What a record command's wait needs to keep answering the supervisor's
// watchdog meanwhile (runtime::SupervisorPipes::wait_options); plain options
// when the pipes are not open (tests, tools).
common::RunOptions watchdog_wait_options();
int write_pipe_packet(int fd, uint8_t* pkt);
// Writes a packet on the pipe to the alarm dispatcher (0 sent).
int send_to_dispatcher(uint8_t* pkt);

}  // namespace nl

// Host-initiated commands: the scheduler that turns request flags in the
// image into commands, the deferred input programming and clock
// synchronisation.
#pragma once

#include <cstdint>

namespace nl {

constexpr uint8_t kPollEnd = 0xFF;  // end mark of the status-poll queue

// Main-loop steps; each builds at most one command in the transmit slot.
void host_command_step();
void clock_sync_step();
void deferred_programming_step();
// How long the scan for flash requests takes before the scheduler's pass:
// the flash pause for each unit up to the first one with a request (that
// one included), or for all 31 and one more when none has one.
int64_t flash_scan_ms();
// The scheduler waits before it sends an output change
// (g.output_wait_until_ms); it sends nothing else meanwhile.
bool output_wait_pending();
// 0x03 to a unit (node settings), reconciling its output states.
int send_programming_update(int fd, uint8_t unit);

}  // namespace nl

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
// 0x03 to a unit (node settings), reconciling its output states.
int send_programming_update(int fd, uint8_t unit);

}  // namespace nl

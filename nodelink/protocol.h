// The messages of the node protocol: what a received frame changes in the
// device image, the replies to node-initiated messages, and the transmit
// slot that holds the one outstanding host-initiated command.
#pragma once

#include <cstdint>

namespace nl {

// Processes one received frame of `n` bytes from descriptor `fd`.
// Returns 0 when it was applied, negative when it was dropped.
int process_message(const uint8_t* buf, int n, int fd);
// Releases the transmit slot when (fd, id, reply code) match it. 0 = released.
int release_tx_slot(int fd, uint16_t rx_id, uint8_t reply_code);
// Builds a host command in the transmit slot. 0 built, -1 slot busy.
int build_host_command(int fd, uint8_t unit, uint8_t command, const uint8_t* payload, int n, uint8_t chann);
bool tx_slot_free();
// Next message id of a host command code (first id after start is 1).
uint16_t next_mes_id(uint8_t command);
// Writes the 9-byte reply (code | 0x10) to a node-initiated message.
int send_reply(int fd, uint16_t id, uint8_t received_code);
// Builds the 1573-byte sign-on reply for a unit into out (>= 1573 bytes).
int build_signon_reply(uint8_t* out, uint8_t unit, uint16_t id);
// 11 channel programming records of a unit into out (264 bytes).
void fill_channel_programming(uint8_t* out, int unit, bool for_signon);
void fill_ip_alarm_programming(uint8_t* out, int unit);
// 0x04 to a unit now, or remembered when the slot is busy.
int send_input_programming(int fd, uint8_t unit);
// Wireless battery level (0..100, 255 unknown) of a battery voltage.
uint8_t battery_level(float volts);

}  // namespace nl

// The act table (live connections) and the stt table (known nodes and their
// store file), connection removal, and the main-loop steps that watch them:
// connection check, dead nodes, the transmit step of the outstanding host
// command, deletion and clean-up.
#pragma once

#include <cstdint>
#include <string>

namespace nl {

// A new node gets the lowest free unit number; 0 when none is free.
uint8_t assign_new_unit(int fd, uint32_t ip, const char* name);
uint8_t known_unit_of_ip(uint32_t ip);  // stt table; 0 unknown
uint8_t unit_of_fd(int fd);             // act table; 0 none
int fd_of_unit(uint8_t unit);           // act table; 0 none
bool unit_connected(uint8_t unit);      // the unit has an act entry
// Stores a node's address (host byte order) in its unit record.
void set_ip_in_image(int unit, uint32_t ip_host);
// Closes the connection and drops its act entries; its units count as
// disconnected from now on.
void remove_connection(int fd, const char* reason);
void forget_known_unit(uint8_t unit);  // from the stt table and store file
std::string store_file_path();
int write_store_file();
void read_store_file();
// Writes to a node; a failed write removes the connection.
int write_to_node(int fd, const uint8_t* p, int n);
void end_status_poll();

// Main-loop steps.
void check_connections();
void check_node_dead();
void transmit_step();
void node_deletion();
void store_cleanup();
void store_retry_step();  // writes a store file that could not be written

}  // namespace nl

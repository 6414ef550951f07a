// The poll list of the status server: subscriptions of clients to variables,
// each sent again every `frequency` idle ticks.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "varstore/registry.h"

namespace pcstatus {

struct PollEntry {
  int socket = -1;
  int count = 0;      // subscriptions merged into this entry
  int frequency = 0;  // reload value of the countdown, in idle ticks
  int countdown = 0;  // idle ticks left until the next send
  const varstore::Field* field = nullptr;
  int group = -1;
  int slave = -1;
  int channel = -1;
};

class PollList {
 public:
  // Adds a subscription; an equal one (same socket, field, slave, channel)
  // only gets its count raised. Returns the entry.
  const PollEntry& add(int socket, int group, int slave, int channel, const varstore::Field* field, int frequency,
                       bool* merged = nullptr);
  // Lowers the count of the subscription and removes the entry when it drops
  // to 0. False when there is no such subscription. `left` gets the count
  // that remains (0 when removed).
  bool remove(int socket, int group, int slave, int channel, const varstore::Field* field, int* left = nullptr);
  // Removes every entry of a socket; returns them (for the log).
  std::vector<PollEntry> remove_socket(int socket);
  // One idle tick: lowers every countdown; the entries that reached 0 or
  // below are returned (in list order) and reloaded with their frequency.
  std::vector<PollEntry> tick();

  const std::list<PollEntry>& entries() const { return entries_; }

 private:
  std::list<PollEntry>::iterator find(int socket, int slave, int channel, const varstore::Field* field);
  std::list<PollEntry> entries_;
};

}  // namespace pcstatus

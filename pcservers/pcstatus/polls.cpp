/*
 * Keeps the status server's poll subscriptions in a list, in the order they were added. add and
 * remove reference-count identical subscriptions through find. remove_socket drops all of a closed
 * connection's entries, and tick counts every entry down and returns copies of the due ones for
 * sending.
 */
#include "pcservers/pcstatus/polls.h"

#include "runtime/debuglog.h"

namespace pcstatus {

std::list<PollEntry>::iterator PollList::find(int socket, int slave, int channel, const varstore::Field* field) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Group is not part of the match: entries are equal by socket, field, slave and channel.
    if (it->socket == socket && it->field == field && it->slave == slave && it->channel == channel) return it;
  }
  return entries_.end();
}

const PollEntry& PollList::add(int socket, int group, int slave, int channel, const varstore::Field* field,
                               int frequency, bool* merged) {
  auto it = find(socket, slave, channel, field);
  if (it != entries_.end()) {
    // A merged subscription keeps its first frequency and countdown; the frequency of the new
    // request is not used.
    ++it->count;
    if (merged != nullptr) *merged = true;
    return *it;
  }
  PollEntry e;
  e.socket = socket;
  e.count = 1;
  e.frequency = frequency;
  e.countdown = frequency;
  e.field = field;
  e.group = group;
  e.slave = slave;
  e.channel = channel;
  entries_.push_back(e);
  if (merged != nullptr) *merged = false;
  return entries_.back();
}

bool PollList::remove(int socket, int /*group*/, int slave, int channel, const varstore::Field* field, int* left) {
  auto it = find(socket, slave, channel, field);
  if (it == entries_.end()) return false;
  --it->count;
  const int remaining = it->count;
  // A count that falls to zero or below erases the entry, and left is reported as 0.
  if (remaining <= 0) entries_.erase(it);
  if (left != nullptr) *left = remaining > 0 ? remaining : 0;
  return true;
}

std::vector<PollEntry> PollList::remove_socket(int socket) {
  std::vector<PollEntry> gone;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->socket == socket) {
      gone.push_back(*it);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::vector<PollEntry> PollList::tick() {
  std::vector<PollEntry> due;
  for (PollEntry& e : entries_) {
    // Example: frequency 3 sends on the 3rd, 6th and 9th tick after adding; frequency 0 or 1 sends
    // on every tick.
    --e.countdown;
    runtime::dbgln(7, "  current poll, %s is at %d", e.field->name, e.countdown);
    if (e.countdown > 0) {
      runtime::dbgln(7, "Poll for %d %d %d %s on socket %d countdown is at %d", e.group, e.slave, e.channel,
                  e.field->name, e.socket, e.countdown);
      continue;
    }
    runtime::dbgln(6, "Poll for %d %d %d %s on socket %d is ready to be sent", e.group, e.slave, e.channel,
                e.field->name, e.socket);
    // Copies are returned, so callers may change the list while they send.
    due.push_back(e);
    e.countdown = e.frequency;
  }
  return due;
}

}  // namespace pcstatus

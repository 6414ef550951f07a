// The command layer of the programming server: one request text of a
// logged-in client in, the reply out.
//
// A command word is recognised by its first three letters, without regard
// to case (SETUP is set, del is delchan, def is default). Commands that name
// a record need group 0-15 and indices within the layout's bounds; any other
// word, or numbers out of bounds, get the "Invalid command" reply.
//
// Access levels (normalised, see common/access_level.h):
//   1 (User)          get, list, groups, zones, version
//   2 (Site Admin)    set, init, default, save, delchan
//   3 (Master Admin)  set, init, default and save in the system, profile,
//                     contact, security and network sections; reading a
//                     secret field (passwords, communities)
// A refused request gets kAccessRefused and changes nothing.
#pragma once

#include <string>

#include "pcservers/pclink/server.h"
#include "varstore/variables.h"

namespace pcprog {

constexpr const char* kAccessRefused = "ERROR access denied\n";

// The sections whose changes need Master Admin.
bool section_needs_master(int section);

// The time zone listing (version, groups and list come from
// pcservers/pclink/listings.h, shared with the status server).
std::string zones_reply();

class ProgCommands {
 public:
  explicit ProgCommands(varstore::Variables& vars) : vars_(vars) {}

  // `request` as the link gives it (leading blank where the STX was);
  // `level` is the client's normalised access level.
  pclink::Reply handle(const std::string& request, int level);

 private:
  varstore::Variables& vars_;
};

}  // namespace pcprog

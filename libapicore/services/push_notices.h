// Notices derived from the reply to a change request, for the connections
// other than the requester's.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel {

// One text per successful change element of the reply (a message's reply
// text: one element or an array): mode other than read, edit, info and auth,
// error code 0, and a command whose success is news (not kNoNotice). It
// names the command, the caller's profile and the record's primary keys.
// A reply that is not JSON gives the one invalid-JSON reply text.
std::vector<std::string> formRequestForPushNotification(const std::string& reply);
// The same from reply elements already in hand; profile_ids[i] (when given)
// names the requester's profile of element i and replaces what the
// element's "Auth" says.
std::vector<std::string> formRequestForPushNotification(nlohmann::json replies,
                                                        const std::vector<nlohmann::json>* profile_ids);

}  // namespace qel

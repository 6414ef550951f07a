// The listing replies both PC servers give: the capacities ("version"), the
// group names ("groups") and the fields of one group ("list").
#pragma once

#include <string>

namespace pclink {

// "version %d\nslaves %d\n..." with the capacities of the device image.
std::string version_reply();

// "groups 16\n" then "<name> <number>\n" per group in number order.
std::string groups_reply();

// "list <group>\n" then "<name> <type> <width> <access class>\n" per field in
// listing order (access class 0 for code 0, 1 for codes 1-2, 2 for 3-4); a
// group outside 0-15 gives "list <group>\nError: Unknown Section\n".
std::string list_reply(int group);

}  // namespace pclink

/*
 * Turns one programming request into a reply. The request is parsed and its command word mapped to
 * a Cmd. Commands that name a record are bounds-checked, and the access level they need is worked
 * out from the command, section and field before anything is dispatched to the variable store or
 * the shared listings. Secret values are masked in the trace before anything is logged, and in the
 * reply after dispatch, depending on who receives it. Commands that change stored values set
 * to_all so the other clients get the reply too; reads answer only the requester.
 */
#include "pcservers/pcprog/prog_commands.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/access_level.h"
#include "common/device_image/layout.h"
#include "common/device_image/molvo_def.h"
#include "common/secrets.h"
#include "runtime/debuglog.h"
#include "pcservers/pclink/listings.h"
#include "pcservers/pclink/packet.h"
#include "common/text_format.h"
#include "varstore/registry.h"
#include "varstore/timezones.h"

namespace pcprog {
namespace {

enum class Cmd { kInvalid, kSet, kGet, kInit, kList, kDefault, kSave, kVersion, kGroups, kDelchan, kZones };

// Only the first three letters count, lower-cased, so "SETUP", "Settings" and "set" all map to
// kSet; a word shorter than three letters is invalid before any lookup.
Cmd command_of(const std::string& word) {
  if (word.size() < 3) return Cmd::kInvalid;
  // The fourth byte stays zero so strcmp sees a three-letter string; the loop below writes only
  // the first three.
  char w[4] = {0, 0, 0, 0};
  for (int i = 0; i < 3; ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  struct Entry {
    const char* prefix;
    Cmd cmd;
  };
  // Every prefix differs in its three letters, so at most one entry can match and table order does
  // not matter.
  static const Entry kTable[] = {
      {"set", Cmd::kSet},         {"get", Cmd::kGet},         {"ini", Cmd::kInit},
      {"lis", Cmd::kList},        {"def", Cmd::kDefault},     {"sav", Cmd::kSave},
      {"ver", Cmd::kVersion},     {"gro", Cmd::kGroups},      {"del", Cmd::kDelchan},
      {"zon", Cmd::kZones},
  };
  for (const Entry& e : kTable) {
    if (std::strcmp(w, e.prefix) == 0) return e.cmd;
  }
  return Cmd::kInvalid;
}

// The group range 0-15 is checked here; the slave and channel limits come from
// dimg::index_in_bounds, which is given the group as well.
bool record_in_bounds(int group, int slave, int channel) {
  return group >= 0 && group <= 15 && dimg::index_in_bounds(group, slave, channel);
}

using common::format;

// Whether the request's data is the value of a secret field: the registry
// finds names in any case, and a secret name in a request that names no
// record (a wrong group) is taken as one too.
bool data_is_secret(const pclink::Request& r) {
  // A known field is judged by its registry spelling, not by the case the client typed.
  const varstore::Field* f = varstore::find_field(r.group, r.name);
  if (f != nullptr) return common::is_secret_field(r.group, f->name);
  std::string lower = r.name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return common::is_secret_name(lower);
}

// The data of a secret field shows as the mask here too, since the reply
// is logged as it is sent.
std::string invalid_reply(const pclink::Request& r, const std::string& shown_data) {
  // Words that fit their buffers are shown whole; an over-long request
  // was not parsed and shows no words.
  std::string text = format("Invalid command: '%s'  group: %d  slave: %d  channel: %d  var:'%s'  data:'%s'",
                            r.command.c_str(), r.group, r.slave, r.channel, r.name.c_str(), shown_data.c_str());
  // Logged without the trailing newline; the newline is added only to the text sent back.
  runtime::dbgln(3, "%s", text.c_str());
  return text + "\n";
}

}  // namespace

// Group numbers are used as section numbers here; these five sections raise any change to Master
// Admin in handle.
bool section_needs_master(int section) {
  return section == dimg::kSecSystem || section == dimg::kSecProfiles || section == dimg::kSecContacts ||
         section == dimg::kSecSecurity || section == dimg::kSecNetwork;
}

std::string zones_reply() {
  runtime::dbgln(3, "Building time zone list request response (size=%d)", 3840);
  // A header line with the count, then one "description=minutes" line per zone in table order.
  std::string out = format("zones %d\n", varstore::kNumTimeZones);
  for (int i = 0; i < varstore::kNumTimeZones; ++i) {
    const varstore::TimeZone* z = varstore::time_zone(i);
    runtime::dbgln(7, "  Adding time zone %d: %s", i, z->description);
    out += format("%s=%d\n", z->description, z->minutes);
  }
  runtime::dbgln(5, "Done building time zone list request response.");
  runtime::dbgln(6, "Here is the time zone list: \n%s", out.c_str());
  return out;
}

pclink::Reply ProgCommands::handle(const std::string& request, int level) {
  runtime::dbgln(6, "Processing command: '%s', %d bytes\n", request.c_str(), static_cast<int>(request.size()));
  const pclink::Request r = pclink::parse_request(request);
  // The trace shows a secret value as the mask (the line with the whole
  // request is masked by the debug log itself).
  const std::string logged_data = !r.data.empty() && data_is_secret(r) ? common::kSecretMask : r.data;
  runtime::dbgln(7, "  Command: '%s' %d,%d,%d,'%s'='%s'", r.command.c_str(), r.group, r.slave, r.channel,
              r.name.c_str(), logged_data.c_str());
  runtime::dbgln(8, " -  Command: '%s', %d bytes", r.command.c_str(), static_cast<int>(r.command.size()));
  runtime::dbgln(8, "  --  Group=%d, Slave=%d, Channel=%d", r.group, r.slave, r.channel);
  runtime::dbgln(8, "   Variable: '%s', %d bytes", r.name.c_str(), static_cast<int>(r.name.size()));
  runtime::dbgln(8, "       Data: '%s', %d bytes", logged_data.c_str(), static_cast<int>(r.data.size()));

  pclink::Reply reply;
  // An over-long request is rejected whatever its command word, before command_of looks at it.
  const Cmd cmd = r.overlong ? Cmd::kInvalid : command_of(r.command);
  bool valid = true;
  // This first switch only validates. Record commands need in-bounds indices, and delchan also
  // needs the channels section. List, version, groups and zones name no record and pass.
  switch (cmd) {
    case Cmd::kInvalid:
      valid = false;
      break;
    case Cmd::kSet:
    case Cmd::kGet:
    case Cmd::kInit:
    case Cmd::kDefault:
    case Cmd::kSave:
      valid = record_in_bounds(r.group, r.slave, r.channel);
      break;
    case Cmd::kDelchan:
      valid = r.group == dimg::kSecChannels && record_in_bounds(r.group, r.slave, r.channel);
      break;
    default:
      break;
  }
  if (!valid) {
    reply.text = invalid_reply(r, logged_data);
    return reply;
  }

  // Access: reading needs User, changing Site Admin, changing the sections
  // of system, users and network settings Master Admin.
  int needed = common::kLevelUser;
  // Covers every command that writes the image or its update flag. For example, set on the network
  // section by a Site Admin needs Master Admin and is refused.
  const bool changes = cmd == Cmd::kSet || cmd == Cmd::kInit || cmd == Cmd::kDefault || cmd == Cmd::kSave ||
                       cmd == Cmd::kDelchan;
  if (changes) needed = section_needs_master(r.group) ? common::kLevelMasterAdmin : common::kLevelSiteAdmin;
  // Reading a secret field needs Master Admin whatever its section. An unknown name keeps the User
  // level and is left to the image's get to answer.
  if (cmd == Cmd::kGet) {
    const varstore::Field* f = varstore::find_field(r.group, r.name);
    if (f != nullptr && common::is_secret_field(r.group, f->name)) needed = common::kLevelMasterAdmin;
  }
  // The refusal log line carries no data, so no secret value reaches the log here.
  if (level < needed) {
    runtime::dbgln(2, "Refused '%s' %d %d %d '%s': access level %d, needs %d", r.command.c_str(), r.group, r.slave,
                r.channel, r.name.c_str(), level, needed);
    reply.text = kAccessRefused;
    return reply;
  }

  // Commands that change stored values mark to_all; replies to read commands go only to the
  // requester.
  switch (cmd) {
    case Cmd::kSet:
      reply.text = vars_.set(r.group, r.slave, r.channel, r.name, r.data);
      reply.to_all = true;
      break;
    case Cmd::kGet:
      reply.text = vars_.image().get(r.group, r.slave, r.channel, r.name);
      break;
    case Cmd::kInit:
      reply.text = vars_.init(r.group, r.slave, r.channel).reply;
      reply.to_all = true;
      break;
    case Cmd::kDefault:
      reply.text = vars_.reset_default(r.group, r.slave, r.channel, r.name).reply;
      reply.to_all = true;
      break;
    case Cmd::kSave:
      reply.text = vars_.save(r.group, r.slave, r.channel, r.name).reply;
      reply.to_all = true;
      break;
    case Cmd::kList:
      reply.text = pclink::list_reply(r.group);
      break;
    case Cmd::kVersion:
      reply.text = pclink::version_reply();
      break;
    case Cmd::kGroups:
      reply.text = pclink::groups_reply();
      break;
    case Cmd::kZones:
      reply.text = zones_reply();
      break;
    case Cmd::kDelchan: {
      // Delchan does not erase the record: it writes 2 into the record's update flag byte at the
      // offset the registry gives for the channels group. It answers OK even when the group has no
      // flag or the record is missing.
      runtime::dbgln(4, "Setting update flag for group %s, %d %d to 2", "Channel Programming", r.slave, r.channel);
      const varstore::Group* grp = varstore::group(dimg::kSecChannels);
      auto* rec = static_cast<uint8_t*>(vars_.image().record(r.group, r.slave, r.channel));
      if (grp != nullptr && grp->has_update_flag && rec != nullptr) rec[grp->update_flag_offset] = 2;
      reply.text = "OK\n";
      break;
    }
    case Cmd::kInvalid:
      break;
  }

  // Secret values: the other clients never see them; the requester only at
  // Master Admin.
  if (reply.to_all || level < common::kLevelMasterAdmin) {
    std::string masked = common::mask_secret_values(reply.text);
    if (masked != reply.text) {
      if (level < common::kLevelMasterAdmin) reply.text = masked;
      if (reply.to_all && masked != reply.text) reply.others = std::move(masked);
    }
  }
  return reply;
}

}  // namespace pcprog

// Commands for the host and the system as a whole: network, mail and
// time-server settings, telephone settings, the host clock, the node list
// with set-up, diagnostics and removal, holidays, history, the factory reset
// and the restart.
//
// Outside programs are started through the command runner with an argument
// vector. Fixed paths go through the sandbox root; in a sandbox the host
// clock is never set and the restart program runs only when it is one of
// the sandbox's own.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "common/clock.h"
#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/runner.h"
#include "common/sandbox.h"
#include "libapicore/commands/command_support.h"
#include "libapicore/commands/handlers.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/logger.h"
#include "libapicore/core/record_commands.h"
#include "libapicore/core/system_api.h"
#include "libapicore/services/network_settings.h"

namespace qel {

namespace {

using namespace command_support;

constexpr int kHolidays = 24;

const char* const kSyncClock = "/nolt/sbin/sync-qel-clock";
const char* const kHwclock = "/sbin/hwclock";
const char* const kResetToDefaults = "/nolt/sbin/ResetToDefaults";
const char* const kReboot = "reboot";
const char* const kMailConfig = "/nolt/etc/msmtp.conf";

common::RunResult run_waiting(const std::vector<std::string>& argv) {
  common::RunOptions options;
  options.discard_output = true;
  options.timeout_ms = 60000;
  return common::run_command(argv, options);
}

common::RunResult run_background(const std::vector<std::string>& argv) {
  common::RunOptions options;
  options.background = true;
  return common::run_command(argv, options);
}

void log_not_started(const std::string& program, const common::RunResult& r) {
  Logger(std::cerr) << "Error: could not start " << program << ": " << std::strerror(r.error != 0 ? r.error : ENOENT);
}

// ---------------------------------------------------------------------------
// Host settings
// ---------------------------------------------------------------------------

}  // namespace

namespace host_commands {

json do_read_host(SystemAPI& api, json& request, json& validation) {
  json answer = generic_read(api, request, validation);
  answer["Data"]["enable_locator"]["value"] = LocatorEnable().getEnabled();
  answer["Data"]["enable_dhcp"]["value"] = DHCPEnable().getEnabled();
  return answer;
}

// A member value as a number; booleans count as 0 and 1.
uint64_t number_of(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return v.get<uint64_t>();
}

bool network_changed(const dimg::network_def& net, json& validation) {
  const std::pair<const char*, uint32_t> fields[] = {
      {"ip", net.ip}, {"netmask", net.netmask}, {"gateway", net.gateway}, {"dns", net.dns}};
  for (const auto& f : fields) {
    const json& v = member_value(validation, f.first);
    if (v.is_null()) continue;
    if (static_cast<uint32_t>(number_of(v)) != f.second) return true;
  }
  return false;
}

bool mail_changed(const dimg::system_def& s, json& validation) {
  const std::pair<const char*, std::string> texts[] = {
      {"smtp", dimg::read_text(s.smtp)},
      {"outbound_username", dimg::read_text(s.smtp_username)},
      {"outbound_password", dimg::read_text(s.smtp_password)},
  };
  for (const auto& t : texts) {
    const json& v = member_value(validation, t.first);
    if (v.is_null()) continue;
    if (v.get<std::string>() != t.second) return true;
  }
  const json& auto_v = member_value(validation, "smtp_auto");
  if (!auto_v.is_null() && static_cast<uint8_t>(number_of(auto_v)) != s.smtp_auto) return true;
  const json& port_v = member_value(validation, "smtp_port");
  if (!port_v.is_null() && static_cast<uint16_t>(number_of(port_v)) != s.smtp_port) return true;
  const json& starttls_v = member_value(validation, "smtp_starttls");
  if (!starttls_v.is_null() && static_cast<uint8_t>(number_of(starttls_v)) != s.smtp_starttls) return true;
  const json& tls_v = member_value(validation, "smtp_tls");
  if (!tls_v.is_null() && static_cast<uint8_t>(number_of(tls_v)) != s.smtp_tls) return true;
  return false;
}

json do_update_host(SystemAPI& api, json&, json& validation) {
  const json& locator = member_value(validation, "enable_locator");
  if (!locator.is_null()) {
    LocatorEnable s;
    if (!s.setEnabled(locator.get<bool>())) return setting_not_stored(s);
  }
  const json& dhcp = member_value(validation, "enable_dhcp");
  if (!dhcp.is_null()) {
    DHCPEnable s;
    if (!s.setEnabled(dhcp.get<bool>())) return setting_not_stored(s);
  }

  dimg::molvo_def* image = api.getSharedMem();
  const std::string time_server = member_value(validation, "time_server").get<std::string>();
  bool new_time_server = time_server != dimg::read_text(image->system.time_server);
  bool new_network = network_changed(image->units[0].Network, validation);
  bool new_mail = mail_changed(image->system, validation);

  json answer = write_data(api, validation["Data"]);
  if (!succeeded(answer)) {
    // A record command that failed after the image took the new values: the
    // settings are live but not stored. What the image now holds decides, so
    // that the change is applied (and a retry with the same values, which
    // finds nothing changed, does not leave it unapplied); nothing is done
    // for values the image did not take.
    new_network = new_network && !network_changed(image->units[0].Network, validation);
    new_mail = new_mail && !mail_changed(image->system, validation);
    new_time_server = new_time_server && time_server == dimg::read_text(image->system.time_server);
  }

  if (new_network) image->units[0].Network.needs_update = 1;
  if (new_mail) ::unlink(common::host_path(kMailConfig).c_str());
  if (new_time_server) {
    const common::RunResult r = run_background({kSyncClock});
    if (!r.started) log_not_started(kSyncClock, r);
  }
  return answer;
}

// ---------------------------------------------------------------------------
// Telephone settings and the clock
// ---------------------------------------------------------------------------

json do_read_host_phone(SystemAPI& api, json& request, json& validation) {
  json answer = generic_read(api, request, validation);
  const json& hours = answer["Data"]["dthours"]["value"];
  answer["Data"]["check"]["value"] = hours.is_number() && hours.get<int64_t>() > 0;
  return answer;
}

json do_update_host_phone(SystemAPI& api, json&, json& validation) {
  if (!member_value(validation, "check").get<bool>()) validation["Data"]["dthours"]["value"] = 0;
  return write_data(api, validation["Data"]);
}

json do_update_host_time(SystemAPI&, json&, json& validation) {
  const int64_t t = member_value(validation, "time").get<int64_t>();
  const int error = common::set_host_clock(t);
  if (error != 0) return result_only(kError, std::string("Failed to set the host time: ") + std::strerror(error));
  const common::RunResult r = run_waiting({kHwclock, "--utc", "--systohc"});
  if (!r.ok()) {
    // The system clock is set, but the hardware clock would bring the old
    // time back at the next start: the client must hear of it.
    if (!r.started) {
      log_not_started(kHwclock, r);
    } else {
      Logger(std::cerr) << "Error: " << kHwclock << " --utc --systohc failed ("
                        << (r.timed_out ? std::string("timed out")
                            : r.term_signal != 0 ? "signal " + std::to_string(r.term_signal)
                                                 : "status " + std::to_string(r.status))
                        << ")";
    }
    return result_only(kError, "The host time was set but the hardware clock could not be set");
  }
  return result_only(kOk, "");
}

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

json do_read_nodes(SystemAPI& api, json&, json&) {
  const dimg::molvo_def* image = api.getSharedMem();
  json nodes = json::array();
  for (int u = 0; u < kUnits; ++u) {
    if (image->units[u].in_use == 0) continue;
    nodes.push_back({{"unit_id", u}, {"name", dimg::read_text(image->units[u].name)}});
  }
  json reply = result_only(kOk, "");
  reply["Data"]["nodes"]["value"] = std::move(nodes);
  return reply;
}

json do_read_unit_record(SystemAPI& api, json& request, json& validation) {
  json refusal = check_id("Unit", data_int(validation, "unit_id"), kUnits);
  if (!refusal.is_null()) return refusal;
  return generic_read(api, request, validation);
}

json do_update_node_setup(SystemAPI& api, json&, json& validation) {
  const int unit = data_int(validation, "unit_id");
  json refusal = check_id("Unit", unit, kUnits);
  if (!refusal.is_null()) return refusal;
  json answer = write_data(api, validation["Data"]);
  // The node link sends the new settings to the node; the host's own network
  // settings are applied through "doUpdateHost".
  if (unit >= 1 && succeeded(answer)) api.getSharedMem()->units[unit].Network.needs_update = 1;
  return answer;
}

json do_delete_node(SystemAPI& api, json&, json& validation) {
  const int unit = data_int(validation, "unit_id");
  json refusal = check_id("Unit", unit, kUnits);
  if (!refusal.is_null()) return refusal;
  dimg::unit_def& u = api.getSharedMem()->units[unit];
  if (u.in_use == 0) return result_only(kOk, "");

  RecordCommands records(api);
  // The controller clears `in_use` when it takes the removal over.
  records.save(6, unit, 0, "in_use", "0");
  if (u.pgate_in_use != 0) {
    u.pgate_in_use = 2;
    u.pgate_status = 0;
    records.set_default(10, unit, 0);
  }
  records.set_default(6, unit, 0);
  for (int c = 0; c < kChannels; ++c) {
    if (u.channel[c].in_use == 0) continue;
    records.set_default(2, unit, c);
    u.channel[c].in_use = 0;
    records.save(2, unit, c);
  }
  for (int a = 0; a < kIpAlarms; ++a) {
    if (u.ip_alarm[a].in_use == 0) continue;
    records.set_default(3, unit, a);
  }
  return records.report(result_only(kOk, ""));
}

// ---------------------------------------------------------------------------
// Holidays
// ---------------------------------------------------------------------------

namespace {

const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// A holiday's day must exist in its month: 29 February only in a leap year
// or for a holiday that repeats every year. Months and days outside 1-12
// and 1-31 are the schema's to refuse. Null when the date is one.
json holiday_date_refusal(json& validation) {
  const json& month = member_value(validation, "month");
  const json& day = member_value(validation, "day");
  const json& year = member_value(validation, "year");
  if (!month.is_number_integer() || !day.is_number_integer()) return nullptr;
  const int64_t m = month.get<int64_t>();
  const int64_t d = day.get<int64_t>();
  if (m < 1 || m > 12 || d < 1) return nullptr;
  const json& reoccur = member_value(validation, "reoccur");
  const bool every_year = reoccur.is_boolean() ? reoccur.get<bool>() : (reoccur.is_number() && reoccur != 0);
  const int64_t y = year.is_number_integer() ? year.get<int64_t>() : 0;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int last = kDays[m - 1];
  if (m == 2 && !every_year && !leap) last = 28;
  if (d <= last) return nullptr;
  std::string detail = std::to_string(d) + " " + kMonthNames[m - 1];
  if (!every_year) detail += " " + std::to_string(y);
  detail += " is not a date: " + std::string(kMonthNames[m - 1]);
  if (m == 2 && !every_year) detail += " " + std::to_string(y);
  detail += " has " + std::to_string(last) + " days.";
  return result_only(kValueDependencyFailure, detail);
}

}  // namespace

json do_read_holiday(SystemAPI& api, json& request, json& validation) {
  json refusal = check_id("Holiday", data_int(validation, "holiday_id"), kHolidays);
  if (!refusal.is_null()) return refusal;
  return generic_read(api, request, validation);
}

json do_update_holiday(SystemAPI& api, json& request, json& validation) {
  json refusal = check_id("Holiday", data_int(validation, "holiday_id"), kHolidays);
  if (refusal.is_null()) refusal = holiday_date_refusal(validation);
  if (!refusal.is_null()) return refusal;
  return generic_update(api, request, validation);
}

json do_add_holiday(SystemAPI& api, json&, json& validation) {
  json refusal = holiday_date_refusal(validation);
  if (!refusal.is_null()) return refusal;
  const dimg::molvo_def* image = api.getSharedMem();
  for (int h = 0; h < kHolidays; ++h) {
    if (image->holidays[h].name[0] != 0) continue;
    return write_new_record(api, validation["Data"], static_cast<unsigned>(h), "holiday_id");
  }
  return result_only(kError, "All holidays are in use. There are no available holidays.");
}

json do_delete_holiday(SystemAPI& api, json&, json& validation) {
  const int h = data_int(validation, "holiday_id");
  json refusal = check_id("Holiday", h, kHolidays);
  if (!refusal.is_null()) return refusal;
  api.getSharedMem()->holidays[h].name[0] = 0;
  RecordCommands records(api);
  records.save(8, h, 0);
  return records.report(result_only(kOk, ""));
}

// ---------------------------------------------------------------------------
// Factory reset and restart
// ---------------------------------------------------------------------------

// Equal length and bytes, in a time that does not depend on where they
// differ.
bool same_secret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

json do_reset_to_defaults(SystemAPI& api, json& request, json& validation) {
  const int profile = request["Auth"]["profile_id"].get<int>();
  const std::string password = member_value(validation, "password").get<std::string>();
  if (profile < 0 || profile >= kProfiles ||
      !same_secret(password, dimg::read_text(api.getSharedMem()->profiles[profile].data_password))) {
    return result_only(kError, "Invalid password");
  }
  const common::RunResult r = run_background({kResetToDefaults, "Y"});
  if (!r.started) {
    log_not_started(kResetToDefaults, r);
    return result_only(kError, "The factory reset could not be started");
  }
  return result_only(kOk, "");
}

json do_reboot(SystemAPI&, json&, json&) {
  const std::string program = common::resolve_program(kReboot);
  if (common::sandboxed() && !common::inside_sandbox(program)) {
    // Never the host's own restart from a sandbox.
    Logger(std::cerr) << "Error: " << kReboot << " is not run in a sandbox ("
                           << (program.empty() ? "not found" : program) << ")";
    return result_only(kError, "The appliance could not be restarted");
  }
  const common::RunResult r = run_waiting({kReboot});
  if (!r.ok()) {
    if (!r.started) log_not_started(kReboot, r);
    // A restart that did not happen must not stop the server answering.
    return result_only(kError, "The appliance could not be restarted");
  }
  return result_only(kOk, "");
}

}  // namespace host_commands

}  // namespace qel

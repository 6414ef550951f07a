// The command table of the API: every command and every fact about it that
// the request pipeline and the server act on (the columns of Command,
// core/command_table.h):
//   - the handler that serves it (declared in handlers.h, one namespace per
//     file of this folder);
//   - the access level it needs outside the modes "read", "edit", "info"
//     and "auth";
//   - whether it runs outside the pipeline's guard under a lock of its own
//     (kOwnLock) or under the guard (kShared);
//   - whether it carries a file (kUpload);
//   - the member of its info reply that lists the image's class choices;
//   - the change group whose change hints name it (push code);
//   - the hook that prepares its request before the schema checks;
//   - its effects: it ends the session (kEndsSession), restarts the
//     appliance (kRestarts), or its success is no news to the other
//     connections (kNoNotice).
// The later columns are left out of the rows that need none of them.
//
// The entries are in ascending order of name (checked when compiling), so
// that a lookup is a binary search; the command list of the API follows the
// same order.
#include "libapicore/core/command_table.h"

#include <cstddef>

#include "libapicore/commands/handlers.h"

namespace qel {

namespace {

// Short aliases keep the rows in columns. Most rows need kSiteAdmin or kMasterAdmin. kUser appears
// only on doAlarmAcknowledge, doLogout, the DHCP warning read and update, the two ZezerEdud output
// commands and doUpdateProfileOwnPassword, so a change to one of these rows changes who may send
// that command.
constexpr SystemAPI::AccessLevel kUser = SystemAPI::User;
constexpr SystemAPI::AccessLevel kSiteAdmin = SystemAPI::SiteAdmin;
constexpr SystemAPI::AccessLevel kMasterAdmin = SystemAPI::MasterAdmin;
// Only doReadDataLog and doReadEventLog are kOwnLock and run outside the pipeline's guard under
// their own lock; every other row is kShared. A handler moved to kOwnLock loses the guard around
// it, so it must take its own lock.
constexpr bool kOwnLock = true;
constexpr bool kShared = false;
// kUpload marks the rows that carry a file: doAddVoiceFile, the four certificate and key updates,
// doUpdateFirmware, doUpdateNodeFlash and doUpdateProgramming. kNoUpload is written only where a
// row must reach a later column.
constexpr bool kUpload = true;
constexpr bool kNoUpload = false;
// The choice names are members of the info reply. Rows that reach this column without listing
// choices write kNoChoices.
constexpr const char* kNoChoices = nullptr;
// Used by the input and input template reads and updates.
constexpr const char* kIoClassChoices = "io_class";
// Used by the IP alarm read and update only.
constexpr const char* kClassChoices = "class";
// Only doUpdateFirmware has a prepare hook. kNoPrepare fills the column where a later effect
// follows. Effects come last: only doLogout ends the session, only reboot restarts, and only
// doUpdateNodeFlash and doUpdateProgramming are kNoNotice, so every other success is news to the
// other connections.
constexpr CommandPrepareFn kNoPrepare = nullptr;

// The rows are aggregate initialisers, so their values must follow the member order of Command,
// and a row that ends early leaves the rest to Command's defaults. The many rows without a push
// code must get kNoPushCode that way; otherwise they would share one code and fail the check
// below. One handler may serve several rows: do_read_unit_record serves both node reads.
// generic_read serves the class, history, host clock and profile reads, and generic_update serves
// the class, history and host clock updates.
constexpr Command kCommands[] = {
    // name                              handler                                                     level         lock      upload     info choices      push code    prepare                                     effects
    {"doAddCamera",                      device_commands::do_add_camera,                             kSiteAdmin,   kShared},
    {"doAddClass",                       user_commands::do_add_class,                                kMasterAdmin, kShared},
    {"doAddContact",                     user_commands::do_add_contact,                              kMasterAdmin, kShared},
    {"doAddHoliday",                     host_commands::do_add_holiday,                              kMasterAdmin, kShared},
    {"doAddIPAlarm",                     alarm_commands::do_add_ip_alarm,                            kSiteAdmin,   kShared},
    {"doAddProfile",                     user_commands::do_add_profile,                              kMasterAdmin, kShared},
    {"doAddVoiceFile",                   firmware_commands::do_add_voice_file,                       kSiteAdmin,   kShared, kUpload},
    {"doAddWirelessInput",               input_commands::do_add_wireless_input,                      kSiteAdmin,   kShared},
    {"doAlarmAcknowledge",               input_commands::do_alarm_acknowledge,                       kUser,        kShared},
    {"doApplyFirmwarePending",           firmware_commands::do_apply_firmware_pending,               kMasterAdmin, kShared},
    {"doApplyPendingCACertificates",     certificate_commands::do_apply_pending_ca_certificates,     kMasterAdmin, kShared},
    {"doApplyPendingDeviceCertificates", certificate_commands::do_apply_pending_device_certificates, kMasterAdmin, kShared},
    {"doDeleteCamera",                   device_commands::do_delete_camera,                          kSiteAdmin,   kShared},
    {"doDeleteClass",                    user_commands::do_delete_class,                             kMasterAdmin, kShared},
    {"doDeleteContact",                  user_commands::do_delete_contact,                           kMasterAdmin, kShared},
    {"doDeleteFirmwarePending",          firmware_commands::do_delete_firmware_pending,              kMasterAdmin, kShared},
    {"doDeleteHoliday",                  host_commands::do_delete_holiday,                           kMasterAdmin, kShared},
    {"doDeleteIPAlarm",                  alarm_commands::do_delete_ip_alarm,                         kSiteAdmin,   kShared},
    {"doDeleteInput",                    input_commands::do_delete_input,                            kSiteAdmin,   kShared},
    {"doDeleteNode",                     host_commands::do_delete_node,                              kMasterAdmin, kShared},
    {"doDeletePendingCACert",            certificate_commands::do_delete_pending_ca_cert,            kMasterAdmin, kShared},
    {"doDeletePendingCAKey",             certificate_commands::do_delete_pending_ca_key,             kMasterAdmin, kShared},
    {"doDeletePendingCert",              certificate_commands::do_delete_pending_cert,               kMasterAdmin, kShared},
    {"doDeletePendingKey",               certificate_commands::do_delete_pending_key,                kMasterAdmin, kShared},
    {"doDeleteProfile",                  user_commands::do_delete_profile,                           kMasterAdmin, kShared},
    {"doDeleteVoiceFile",                firmware_commands::do_delete_voice_file,                    kSiteAdmin,   kShared},
    {"doDeleteZezerEdud",                device_commands::do_delete_power_controller,                kSiteAdmin,   kShared},
    {"doGenerateCACertificates",         certificate_commands::do_generate_ca_certificates,          kMasterAdmin, kShared},
    {"doGenerateCSR",                    certificate_commands::do_generate_csr,                      kMasterAdmin, kShared},
    {"doGenerateDeviceCertificates",     certificate_commands::do_generate_device_certificates,      kMasterAdmin, kShared},
    {"doLogout",                         session_commands::do_logout,                                kUser,        kShared, kNoUpload, kNoChoices, kNoPushCode, kNoPrepare, kEndsSession},
    {"doReadCACert",                     certificate_commands::do_read_ca_cert,                      kMasterAdmin, kShared},
    {"doReadCAKey",                      certificate_commands::do_read_ca_key,                       kMasterAdmin, kShared},
    {"doReadCamera",                     device_commands::do_read_camera,                            kSiteAdmin,   kShared},
    {"doReadCert",                       certificate_commands::do_read_cert,                         kMasterAdmin, kShared},
    {"doReadCertificateNames",           certificate_commands::do_read_certificate_names,            kMasterAdmin, kShared},
    {"doReadClass",                      command_support::generic_read,                              kMasterAdmin, kShared},
    {"doReadContact",                    user_commands::do_read_contact,                             kMasterAdmin, kShared},
    {"doReadDataLog",                    log_commands::do_read_data_log,                             kMasterAdmin, kOwnLock},
    {"doReadDhcpWarning",                network_commands::do_read_dhcp_warning,                     kUser,        kShared},
    {"doReadEventLog",                   log_commands::do_read_event_log,                            kMasterAdmin, kOwnLock},
    {"doReadFirmware",                   firmware_commands::do_read_firmware,                        kMasterAdmin, kShared},
    {"doReadFirmwarePending",            firmware_commands::do_read_firmware_pending,                kMasterAdmin, kShared},
    {"doReadHistory",                    command_support::generic_read,                              kMasterAdmin, kShared, kNoUpload, kNoChoices, 1},
    {"doReadHoliday",                    host_commands::do_read_holiday,                             kMasterAdmin, kShared},
    {"doReadHost",                       host_commands::do_read_host,                                kMasterAdmin, kShared},
    {"doReadHostClock",                  command_support::generic_read,                              kMasterAdmin, kShared},
    {"doReadHostPhone",                  host_commands::do_read_host_phone,                          kMasterAdmin, kShared},
    {"doReadIPAlarm",                    alarm_commands::do_read_ip_alarm,                           kSiteAdmin,   kShared, kNoUpload, kClassChoices},
    {"doReadIPAlarmValues",              alarm_commands::do_read_ip_alarm_values,                    kSiteAdmin,   kShared},
    {"doReadIPAlarms",                   alarm_commands::do_read_ip_alarms,                          kSiteAdmin,   kShared},
    {"doReadInput",                      input_commands::do_read_input,                              kSiteAdmin,   kShared, kNoUpload, kIoClassChoices},
    {"doReadInputTemplate",              input_commands::do_read_input_template,                     kMasterAdmin, kShared, kNoUpload, kIoClassChoices},
    {"doReadInputTemplates",             input_commands::do_read_input_templates,                    kMasterAdmin, kShared},
    {"doReadInputValues",                input_commands::do_read_input_values,                       kSiteAdmin,   kShared},
    {"doReadInputs",                     input_commands::do_read_inputs,                             kSiteAdmin,   kShared},
    {"doReadKey",                        certificate_commands::do_read_key,                          kMasterAdmin, kShared},
    {"doReadNodeDiagnostics",            host_commands::do_read_unit_record,                         kMasterAdmin, kShared},
    {"doReadNodeSetup",                  host_commands::do_read_unit_record,                         kMasterAdmin, kShared},
    {"doReadNodes",                      host_commands::do_read_nodes,                               kMasterAdmin, kShared},
    {"doReadProfile",                    command_support::generic_read,                              kMasterAdmin, kShared},
    {"doReadProfiles",                   user_commands::do_read_profiles,                            kMasterAdmin, kShared},
    {"doReadProgramming",                data_commands::do_read_programming,                         kMasterAdmin, kShared},
    {"doReadSNMP",                       network_commands::do_read_snmp,                             kMasterAdmin, kShared},
    {"doReadVoiceFile",                  firmware_commands::do_read_voice_file,                      kSiteAdmin,   kShared},
    {"doReadVoiceFileNames",             firmware_commands::do_read_voice_file_names,                kSiteAdmin,   kShared},
    {"doReadZezerEdud",                  device_commands::do_read_power_controller,                  kSiteAdmin,   kShared},
    {"doReadZezerEdudOutput",            device_commands::do_read_outlet,                            kUser,        kShared},
    {"doResetMinMaxForInput",            input_commands::do_reset_min_max_for_input,                 kSiteAdmin,   kShared},
    {"doResetToDefaults",                host_commands::do_reset_to_defaults,                        kMasterAdmin, kShared},
    {"doUpdateCACert",                   certificate_commands::do_update_ca_cert,                    kMasterAdmin, kShared, kUpload},
    {"doUpdateCAKey",                    certificate_commands::do_update_ca_key,                     kMasterAdmin, kShared, kUpload},
    {"doUpdateCamera",                   device_commands::do_update_camera,                          kSiteAdmin,   kShared, kNoUpload, kNoChoices, 12},
    {"doUpdateCert",                     certificate_commands::do_update_cert,                       kMasterAdmin, kShared, kUpload},
    {"doUpdateClass",                    command_support::generic_update,                            kMasterAdmin, kShared, kNoUpload, kNoChoices, 7},
    {"doUpdateContact",                  user_commands::do_update_contact,                           kMasterAdmin, kShared, kNoUpload, kNoChoices, 5},
    {"doUpdateDhcpWarning",              network_commands::do_update_dhcp_warning,                   kUser,        kShared},
    {"doUpdateFirmware",                 firmware_commands::do_update_firmware,                      kMasterAdmin, kShared, kUpload, kNoChoices, kNoPushCode, firmware_commands::prepare_firmware_update},
    {"doUpdateHistory",                  command_support::generic_update,                            kMasterAdmin, kShared},
    {"doUpdateHoliday",                  host_commands::do_update_holiday,                           kMasterAdmin, kShared, kNoUpload, kNoChoices, 8},
    {"doUpdateHost",                     host_commands::do_update_host,                              kMasterAdmin, kShared, kNoUpload, kNoChoices, 0},
    {"doUpdateHostClock",                command_support::generic_update,                            kMasterAdmin, kShared},
    {"doUpdateHostPhone",                host_commands::do_update_host_phone,                        kMasterAdmin, kShared},
    {"doUpdateHostTime",                 host_commands::do_update_host_time,                         kMasterAdmin, kShared},
    {"doUpdateIPAlarm",                  alarm_commands::do_update_ip_alarm,                         kSiteAdmin,   kShared, kNoUpload, kClassChoices, 3},
    {"doUpdateInput",                    input_commands::do_update_input,                            kSiteAdmin,   kShared, kNoUpload, kIoClassChoices, 2},
    {"doUpdateInputTemplate",            input_commands::do_update_input_template,                   kMasterAdmin, kShared, kNoUpload, kIoClassChoices},
    {"doUpdateKey",                      certificate_commands::do_update_key,                        kMasterAdmin, kShared, kUpload},
    {"doUpdateNodeFlash",                firmware_commands::do_update_node_flash,                    kMasterAdmin, kShared, kUpload, kNoChoices, kNoPushCode, kNoPrepare, kNoNotice},
    {"doUpdateNodeSetup",                host_commands::do_update_node_setup,                        kMasterAdmin, kShared, kNoUpload, kNoChoices, 6},
    {"doUpdateProfile",                  user_commands::do_update_profile,                           kMasterAdmin, kShared, kNoUpload, kNoChoices, 4},
    {"doUpdateProfileClass",             user_commands::do_update_profile_class,                     kMasterAdmin, kShared},
    {"doUpdateProfileOwnPassword",       user_commands::do_update_profile_own_password,              kUser,        kShared},
    {"doUpdateProfilePriorities",        user_commands::do_update_profile_priorities,                kMasterAdmin, kShared},
    {"doUpdateProgramming",              data_commands::do_update_programming,                       kMasterAdmin, kShared, kUpload, kNoChoices, kNoPushCode, kNoPrepare, kNoNotice},
    {"doUpdateSNMP",                     network_commands::do_update_snmp,                           kMasterAdmin, kShared},
    {"doUpdateWirelessInput",            input_commands::do_update_wireless_input,                   kSiteAdmin,   kShared},
    {"doUpdateZezerEdud",                device_commands::do_update_power_controller,                kSiteAdmin,   kShared, kNoUpload, kNoChoices, 10},
    {"doUpdateZezerEdudOutput",          device_commands::do_update_outlet,                          kUser,        kShared},
    {"reboot",                           host_commands::do_reboot,                                   kMasterAdmin, kShared, kNoUpload, kNoChoices, kNoPushCode, kNoPrepare, kRestarts},
};

// A strict byte-wise less-than of two texts, usable at compile time. The loop stops at the first
// differing byte or at the end of `a`. A prefix sorts first because its terminating 0 is below any
// byte, so "doReadIPAlarm" comes before "doReadIPAlarms". Equal texts give false.
constexpr bool name_before(const char* a, const char* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  // Bytes compare as unsigned char, so the order does not depend on whether char is signed. Upper
  // case sorts before lower case: "doReadIPAlarmValues" precedes "doReadIPAlarms" ('V' below 's'),
  // and "doDeleteIPAlarm" precedes "doDeleteInput" ('P' below 'n'). A new row goes where this
  // order puts it, not where it reads naturally.
  return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}

// Checks each adjacent pair. A strict order between all neighbours orders the whole table and
// rules out a repeated name, which a binary search needs to find every row.
constexpr bool in_ascending_order() {
  for (std::size_t i = 1; i < sizeof kCommands / sizeof kCommands[0]; ++i) {
    if (!name_before(kCommands[i - 1].name, kCommands[i].name)) return false;
  }
  return true;
}
// Evaluated when compiling, so a row added out of place or under an existing name stops the build
// instead of silently making lookups miss.
static_assert(in_ascending_order(), "the command table must be in ascending order of name, without repeats");

// Compares every pair of rows once, n(n-1)/2 comparisons, only when compiling. A row whose code is
// kNoPushCode is skipped as the first of a pair, and a coded row never equals kNoPushCode. Any
// number of rows may lack a code, while each real code appears on one row.
constexpr bool push_codes_unique() {
  constexpr std::size_t n = sizeof kCommands / sizeof kCommands[0];
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (kCommands[i].push_code != kNoPushCode && kCommands[i].push_code == kCommands[j].push_code) return false;
    }
  }
  return true;
}
// A second row with an existing code, say another 3 beside doUpdateIPAlarm, fails the build. The
// codes in the table are 0 to 8, 10 and 12.
static_assert(push_codes_unique(), "a change group names one command");

}  // namespace

// The list command has no row in kCommands, so a table lookup of "doListCommands" finds nothing;
// its name comes from this function instead. By the table's order it would fall between
// doGenerateDeviceCertificates and doLogout.
const char* command_list_name() { return "doListCommands"; }

// The view is a pointer to the first row and the row count, computed from the array size. The
// array has static storage, so the pointer stays valid for the whole run of the program.
CommandTable command_table() { return {kCommands, sizeof kCommands / sizeof kCommands[0]}; }

}  // namespace qel

/*
 * Maps the device image. kSections gives each section's start, record size, bounds and strides.
 * kFields gives each field's section, offset, width, type, access, registry name and API name, all
 * taken from offsetof and sizeof on the image structures. Static assertions tie both tables
 * together at compile time: rows are sorted without overlap, lie inside their records, are
 * consistently typed and named, and together with kGaps cover every record byte. The run-time
 * functions turn a section and up to two ids into an offset or address, and find a row by registry
 * name (case folded) or API key (exact) within that section's slice of kFields.
 */
#include "common/device_image/layout.h"

#include <array>
#include <type_traits>

namespace dimg {

namespace {

// These are the starts of the unit and profile arrays inside molvo_def and the size of one
// element; a nested section starts at one of these plus its member's offset inside a single unit
// or profile record.
constexpr uint32_t kUnitSize = sizeof(unit_def);
constexpr uint32_t kProfileSize = sizeof(profile_def);
constexpr uint32_t kUnitsStart = offsetof(molvo_def, units);
constexpr uint32_t kProfilesStart = offsetof(molvo_def, profiles);

// Casts sizeof and offsetof results, which are size_t, to uint32_t for the section rows.
constexpr uint32_t u32(std::size_t v) { return static_cast<uint32_t>(v); }

// Indexed by section number.
constexpr SectionInfo kSections[kNumSections] = {
    {kSecSystem, "system", "Main System Programming",
     u32(offsetof(molvo_def, system)), u32(sizeof(system_def)), 1, 1, 1, 0, 0, -1, 0},
    {kSecDatalog, "datalog", "Datalog Programming",
     u32(offsetof(molvo_def, datalog)), u32(sizeof(datalog_def)), 1, 1, 1, 0, 0, -1, 0},
    {kSecChannels, "channels", "Channel Programming",
     u32(kUnitsStart + offsetof(unit_def, channel)), u32(sizeof(channel_def)),
     kChannelsPerUnit, kNumUnits, kChannelsPerUnit, kUnitSize, u32(sizeof(channel_def)),
     kSecUnits, u32(offsetof(unit_def, channel))},
    {kSecIpAlarms, "ip_alarms", "IP Alarm Programming",
     u32(kUnitsStart + offsetof(unit_def, ip_alarm)), u32(sizeof(ip_alarm_def)),
     kIpAlarmsPerUnit, kNumUnits, kIpAlarmsPerUnit, kUnitSize, u32(sizeof(ip_alarm_def)),
     kSecUnits, u32(offsetof(unit_def, ip_alarm))},
    {kSecProfiles, "profiles", "Profiles",
     kProfilesStart, kProfileSize, kNumProfiles, kNumProfiles, 1, kProfileSize, 0, -1, 0},
    {kSecContacts, "contacts", "Contacts",
     u32(kProfilesStart + offsetof(profile_def, contact)), u32(sizeof(contact_def)),
     kContactsPerProfile, kNumProfiles, kContactsPerProfile, kProfileSize,
     u32(sizeof(contact_def)), kSecProfiles, u32(offsetof(profile_def, contact))},
    {kSecUnits, "units", "Unit Programming",
     kUnitsStart, kUnitSize, kNumUnits, kNumUnits, 1, kUnitSize, 0, -1, 0},
    {kSecClasses, "classes", "Class Descriptions",
     u32(offsetof(molvo_def, classes)), u32(sizeof(class_def)), kNumClasses, kNumClasses, 1,
     u32(sizeof(class_def)), 0, -1, 0},
    {kSecHolidays, "holidays", "Holiday Descriptions",
     u32(offsetof(molvo_def, holidays)), u32(sizeof(holiday_def)), kNumHolidays, kNumHolidays,
     1, u32(sizeof(holiday_def)), 0, -1, 0},
    {kSecSecurity, "security", "Security",
     u32(offsetof(molvo_def, security)), u32(sizeof(security_def)), 1, 1, 1, 0, 0, -1, 0},
    {kSecOutlets, "outlets", "Outlets",
     u32(kUnitsStart + offsetof(unit_def, pgate_outlet)), u32(sizeof(outlet_def)),
     kOutletsPerUnit, kNumUnits, kOutletsPerUnit, kUnitSize, u32(sizeof(outlet_def)),
     kSecUnits, u32(offsetof(unit_def, pgate_outlet))},
    {kSecInputTemplates, "input_templates", "Input Templates",
     u32(offsetof(molvo_def, input_templates)), u32(sizeof(input_template_def)),
     kNumInputTemplates, kNumInputTemplates, 1, u32(sizeof(input_template_def)), 0, -1, 0},
    {kSecCameras, "cameras", "Camera Setup",
     u32(offsetof(molvo_def, cameras)), u32(sizeof(camera_def)), kNumCameras, kNumCameras, 1,
     u32(sizeof(camera_def)), 0, -1, 0},
    {kSecNetwork, "network", "Network Setup",
     u32(kUnitsStart + offsetof(unit_def, Network)), u32(sizeof(network_def)), 1, kNumUnits,
     1, kUnitSize, 0, kSecUnits, u32(offsetof(unit_def, Network))},
    {kSecReports, "reports", "Report Setup",
     u32(offsetof(molvo_def, reports)), u32(sizeof(report_def)), kNumReports, kNumReports, 1,
     u32(sizeof(report_def)), 0, -1, 0},
    {kSecEnterprise, "enterprise", "Enterprise Group List",
     u32(offsetof(molvo_def, enterprise)), u32(sizeof(enterprise_def)), kNumEnterprise,
     kNumEnterprise, 1, u32(sizeof(enterprise_def)), 0, -1, 0},
};

}  // namespace

// ---------------------------------------------------------------------------
// The field table. Offsets and widths come from the structures, which are
// pinned to the literal layout in molvo_def.h.
// ---------------------------------------------------------------------------
#define DIMG_F(sec, rec, member, type, access, reg, api, secret)                          \
  FieldDef {                                                                              \
    static_cast<uint8_t>(sec), static_cast<uint16_t>(offsetof(rec, member)),              \
        static_cast<uint16_t>(sizeof(rec::member)), static_cast<int8_t>(type),             \
        static_cast<int8_t>(access), reg, api,                                            \
        std::is_array_v<decltype(rec::member)> &&                                         \
            std::is_same_v<std::remove_extent_t<decltype(rec::member)>, char>,            \
        secret                                                                            \
  }
// Registered field whose API key equals its registry name.
#define DIMG_R(sec, rec, m, type, access) DIMG_F(sec, rec, m, type, access, #m, #m, false)
// Registered secret (password, community) whose API key equals its registry name.
#define DIMG_RS(sec, rec, m, type, access) DIMG_F(sec, rec, m, type, access, #m, #m, true)
// Registered field with a different API key.
#define DIMG_RA(sec, rec, m, type, access, api) DIMG_F(sec, rec, m, type, access, #m, api, false)
// Registered field of a section without an API map.
#define DIMG_RN(sec, rec, m, type, access) DIMG_F(sec, rec, m, type, access, #m, nullptr, false)
// Field known to the API map only.
#define DIMG_A(sec, rec, m) DIMG_F(sec, rec, m, kTypeNone, kAccessNone, nullptr, #m, false)
// The section shorthands below expand to two arguments (section, structure),
// so the row macros forward through a variadic layer.
#define R(...) DIMG_R(__VA_ARGS__)
#define RS(...) DIMG_RS(__VA_ARGS__)
#define RA(...) DIMG_RA(__VA_ARGS__)
#define RN(...) DIMG_RN(__VA_ARGS__)
#define A(...) DIMG_A(__VA_ARGS__)

// Each shorthand names a section number and the structure its records use, so a row like R(CH,
// name, TXT, 1) describes channel_def::name in section kSecChannels.
#define S kSecSystem, system_def
#define D kSecDatalog, datalog_def
#define CH kSecChannels, channel_def
#define IP kSecIpAlarms, ip_alarm_def
#define PR kSecProfiles, profile_def
#define CO kSecContacts, contact_def
#define UN kSecUnits, unit_def
#define CL kSecClasses, class_def
#define HO kSecHolidays, holiday_def
#define SE kSecSecurity, security_def
#define OU kSecOutlets, outlet_def
#define IT kSecInputTemplates, input_template_def
#define CA kSecCameras, camera_def
#define NE kSecNetwork, network_def
#define RE kSecReports, report_def
#define EN kSecEnterprise, enterprise_def

// Shorter type codes for the table.
#define TXT kTypeText
#define FLT kTypeFloat
#define U8 kTypeU8
#define U16 kTypeU16
#define U32 kTypeU32
#define BYT kTypeBytes

// Declared `extern const` in the header; defined constexpr here so the
// checks below run at compile time.
constexpr FieldDef kFields[] = {
    // 0 system
    R(S, time, U32, 4),
    R(S, in_dst, U8, 4),
    R(S, enterprise_name, TXT, 1),
    R(S, enterprise_type, U8, 1),
    R(S, enterprise_perms, U8, 1),
    R(S, mask, U32, 1),
    R(S, gateway, U32, 1),
    R(S, dns, U32, 1),
    R(S, enable_dhcp, U32, 1),
    R(S, enable_locator, U32, 1),
    R(S, pop, TXT, 1),
    R(S, smtp, TXT, 1),
    R(S, smtp_username, TXT, 1),
    RS(S, smtp_password, TXT, 1),
    R(S, smtp_auto, U8, 1),
    R(S, smtp_port, U16, 1),
    R(S, smtp_starttls, U8, 1),
    R(S, smtp_tls, U8, 1),
    R(S, mail_name, TXT, 1),
    RS(S, mail_password, TXT, 1),
    R(S, mail_return, TXT, 1),
    R(S, numeric_id, TXT, 1),
    R(S, time_server, TXT, 1),
    R(S, mail_check, U8, 1),
    R(S, page_speed, U8, 1),
    R(S, schedule_change, U8, 4),
    R(S, dispatch_mode, U8, 1),
    R(S, dispatch_wait, U8, 1),
    R(S, web_ftp_enable, U8, 1),
    R(S, blind_dial, U8, 1),
    R(S, rings, U8, 1),
    R(S, intercall_delay, U8, 1),
    R(S, phone_attempts, U16, 1),
    R(S, http_port, U16, 1),
    R(S, web_refresh, U16, 1),
    R(S, web_ftp_time, U16, 1),
    R(S, web_ftp_host, TXT, 1),
    R(S, web_ftp_username, TXT, 1),
    RS(S, web_ftp_password, TXT, 1),
    R(S, web_ftp_folder, TXT, 1),
    R(S, web_ftp_html, TXT, 1),
    R(S, web_ftp_wml, TXT, 1),
    R(S, web_ftp_cgi, TXT, 1),
    R(S, modem_setup, TXT, 1),
    R(S, test_dialtone, U8, 1),
    R(S, twitter, U8, 1),
    R(S, twitter_un, TXT, 1),
    RS(S, twitter_pw, TXT, 1),
    R(S, facebook, U8, 1),
    R(S, fb_un, TXT, 1),
    RS(S, fb_pw, TXT, 1),
    R(S, fb_page, TXT, 1),
    R(S, snmp_version, U8, 1),
    R(S, snmp_privacy, U8, 1),
    RS(S, snmp_rocommunity, TXT, 1),
    RS(S, snmp_rwcommunity, TXT, 1),
    R(S, snmp_rouser, TXT, 1),
    R(S, snmp_rwuser, TXT, 1),
    RS(S, snmp_ropass, TXT, 1),
    RS(S, snmp_rwpass, TXT, 1),
    RS(S, snmp_roprivpass, TXT, 1),
    RS(S, snmp_rwprivpass, TXT, 1),
    R(S, snmp_trapversion, U8, 1),
    R(S, snmp_trapprivacy, U8, 1),
    R(S, snmp_trapuser, TXT, 1),
    RS(S, snmp_trappass, TXT, 1),
    RS(S, snmp_trapprivpass, TXT, 1),
    R(S, modem_type, U8, 0),

    // 1 datalog
    R(D, enable, U8, 1),
    R(D, alarm_on_full, U8, 1),
    R(D, records_used, U16, 0),
    R(D, interval, U32, 1),
    R(D, nextlog, U32, 1),
    R(D, current_record, U32, 0),
    A(D, data_writing),
    A(D, data_reading),
    A(D, event_writing),
    A(D, event_reading),

    // 2 channels
    RA(CH, type, U8, 0, "io_type"),
    R(CH, sub_type, U8, 1),
    R(CH, status, U8, 0),
    R(CH, alarm_on_clear, U8, 1),
    R(CH, in_use, U8, 4),
    R(CH, user_in_use, U8, 1),
    R(CH, datalog, U8, 1),
    R(CH, io_class, U8, 1),
    RA(CH, enabled, U8, 0, "enable"),
    R(CH, name, TXT, 1),
    R(CH, custom_voice, TXT, 1),
    R(CH, response, BYT, 1),
    R(CH, schedule, BYT, 1),
    R(CH, table_low, FLT, 1),
    R(CH, table_high, FLT, 1),
    R(CH, real_value, FLT, 0),
    R(CH, calibration, FLT, 1),
    R(CH, alarm_low, FLT, 1),
    R(CH, alarm_high, FLT, 1),
    R(CH, rec_time, U32, 1),
    R(CH, reset_time, U32, 1),
    R(CH, min, FLT, 0),
    R(CH, max, FLT, 0),
    R(CH, last_alarm, U32, 2),
    R(CH, last_ack, U32, 2),
    R(CH, priority, U16, 1),
    R(CH, snmp_level, U8, 1),
    A(CH, needs_update),
    R(CH, alarm_ack, U8, 4),
    R(CH, phone_ack, U8, 4),
    R(CH, minmax_reset, U8, 4),
    A(CH, send_snapshot),
    R(CH, wireless_sn, U32, 3),
    R(CH, wireless_end, U8, 3),
    R(CH, wireless_battery, U8, 0),
    R(CH, wireless_power, U8, 0),
    R(CH, wireless_rate, U8, 3),
    R(CH, wireless_adding, U8, 4),
    R(CH, wireless_type, U8, 3),

    // 3 ip_alarms
    R(IP, ip_address, U32, 1),
    A(IP, address),
    R(IP, port, U16, 1),
    R(IP, timeout, U16, 1),
    R(IP, in_use, U8, 1),
    R(IP, alarm_on_clear, U8, 1),
    R(IP, status, U8, 4),
    R(IP, retries, U8, 1),
    R(IP, last_response, U32, 4),
    R(IP, dependency, U32, 1),
    R(IP, reset_time, U32, 1),
    R(IP, last_alarm, U32, 2),
    R(IP, last_ack, U32, 2),
    R(IP, name, TXT, 1),
    R(IP, schedule, BYT, 1),
    R(IP, custom_voice, TXT, 1),
    R(IP, response, BYT, 1),
    R(IP, priority, U16, 1),
    RA(IP, enabled, U8, 0, "enable"),
    R(IP, datalog, U8, 1),
    R(IP, ip_class, U8, 1),
    R(IP, snmp_level, U8, 1),
    A(IP, needs_update),
    R(IP, alarm_ack, U8, 4),
    R(IP, phone_ack, U8, 4),
    R(IP, valid, U8, 1),
    R(IP, tcp_udp, U8, 1),

    // 4 profiles
    R(PR, name, TXT, 1),
    R(PR, company, TXT, 1),
    R(PR, department, TXT, 1),
    R(PR, title, TXT, 1),
    R(PR, username, TXT, 1),
    RS(PR, data_password, TXT, 1),
    R(PR, access_level, BYT, 1),
    R(PR, ack_code, TXT, 1),
    R(PR, sequence, U8, 1),
    R(PR, allow_ppp, U8, 1),
    R(PR, allow_ras, U8, 1),
    R(PR, time_zone, U8, 1),
    R(PR, in_use, U8, 1),
    R(PR, valid, U8, 1),
    R(PR, class_list, BYT, 1),
    A(PR, contact),

    // 5 contacts
    R(CO, name, TXT, 1),
    RA(CO, destination, TXT, 1, "destination_string"),
    R(CO, schedule, BYT, 1),
    R(CO, comm_type, U8, 1),
    RA(CO, enabled, U8, 0, "enable"),
    R(CO, ack_enable, U8, 1),
    R(CO, inform_enable, U8, 1),
    R(CO, report_enable, U8, 1),
    R(CO, sequence, U8, 1),

    // 6 units
    R(UN, ip, U32, 0),
    R(UN, name, TXT, 1),
    R(UN, custom_voice, TXT, 1),
    R(UN, description, TXT, 1),
    R(UN, location, TXT, 1),
    RA(UN, mac, BYT, 0, "serial"),
    RA(UN, interval, U16, 1, "slave_interval"),
    RA(UN, percent_change, FLT, 1, "slave_percent_change"),
    RA(UN, auto_status_enable, U8, 1, "slave_auto_status_enable"),
    RA(UN, on_change_enable, U8, 1, "slave_on_change_enable"),
    R(UN, in_use, U8, 4),
    R(UN, time_zone, U8, 1),
    R(UN, status, U8, 0),
    A(UN, needs_update),
    A(UN, flash_request),
    R(UN, pgate_version, U8, 1),
    R(UN, pgate_volts, FLT, 0),
    R(UN, pgate_amps, FLT, 0),
    R(UN, pgate_watts, FLT, 0),
    A(UN, pgate_outlet),
    R(UN, pgate_name, TXT, 1),
    R(UN, pgate_custom_voice, TXT, 1),
    R(UN, pgate_in_use, U8, 1),
    R(UN, pgate_status, U8, 0),
    R(UN, node_support_level, U8, 0),
    R(UN, wireless_channel, U8, 1),
    R(UN, wireless_channelchange, U8, 4),
    R(UN, cameras, BYT, 1),
    R(UN, diag_linux_ver, U32, 0),
    R(UN, diag_firmware_ver, U32, 0),
    R(UN, diag_diskfree, U32, 0),
    R(UN, diag_uptime, U32, 0),
    R(UN, diag_ramused, U32, 0),
    R(UN, diag_ack_timeouts, U32, 0),
    R(UN, diag_pack_recv, U32, 0),
    R(UN, diag_pack_trans, U32, 0),
    R(UN, diag_pack_errors, U32, 0),
    R(UN, diag_error_mask, U16, 0),
    R(UN, diag_clock_timeouts, U16, 0),
    A(UN, channel),
    A(UN, ip_alarm),
    A(UN, Network),
    A(UN, display_order),
    A(UN, camera_type),
    A(UN, camera_port),
    A(UN, camera_ip),
    A(UN, camera_name),

    // 7 classes
    R(CL, name, TXT, 1),

    // 8 holidays
    R(HO, month, U8, 1),
    R(HO, day, U8, 1),
    R(HO, year, U16, 1),
    R(HO, reoccur, U8, 1),
    R(HO, name, TXT, 1),

    // 9 security
    RS(SE, super_pass, TXT, 0),
    R(SE, enable_web, U8, 0),
    R(SE, web_pass, U8, 0),
    R(SE, web_prog, U8, 0),
    R(SE, web_progpass, U8, 0),
    R(SE, web_port80disable, U8, 0),
    R(SE, enable_listen, U8, 0),
    RA(SE, enable_ras, U8, 0, "enable_RAS"),
    R(SE, enable_2way, U8, 0),
    R(SE, enable_datamodem, U8, 0),
    R(SE, enable_snmp, U8, 0),
    R(SE, ras_ip, U32, 0),

    // 10 outlets
    R(OU, name, TXT, 1),
    R(OU, custom_voice, TXT, 1),
    R(OU, volts, FLT, 0),
    R(OU, amps, FLT, 0),
    R(OU, watts, FLT, 0),
    R(OU, state, U8, 1),
    R(OU, command, U8, 1),

    // 11 input_templates
    R(IT, calibration, FLT, 1),
    R(IT, alarm_low, FLT, 1),
    R(IT, alarm_high, FLT, 1),
    R(IT, rec_time, U32, 1),
    R(IT, reset_time, U32, 1),
    R(IT, name, TXT, 1),
    R(IT, schedule, BYT, 1),
    R(IT, custom_voice, TXT, 1),
    R(IT, response, BYT, 1),
    R(IT, alarm_on_clear, U8, 1),
    R(IT, io_class, U8, 1),
    R(IT, datalog, U8, 1),
    R(IT, priority, U16, 1),

    // 12 cameras
    R(CA, type, U8, 1),
    R(CA, port, U16, 1),
    R(CA, ip, U32, 1),
    R(CA, name, TXT, 1),
    R(CA, security, U8, 1),
    R(CA, username, TXT, 1),
    RS(CA, password, TXT, 1),

    // 13 network
    R(NE, ip, U32, 4),
    R(NE, hostparent, U32, 4),
    R(NE, netmask, U32, 4),
    R(NE, gateway, U32, 4),
    R(NE, dns, U32, 4),
    R(NE, allow_remote_config, U8, 0),
    R(NE, needs_update, U8, 4),

    // 14 reports (no API map)
    RN(RE, name, TXT, 1),
    RN(RE, users, BYT, 1),
    RN(RE, inputs, BYT, 1),
    RN(RE, ip_alarms, BYT, 1),
    RN(RE, in_use, U8, 1),
    RN(RE, enabled, U8, 1),
    RN(RE, current_status, U8, 1),
    RN(RE, eventlog, U8, 1),
    RN(RE, datalog, U8, 1),
    RN(RE, csv, U8, 1),
    RN(RE, eventlog_hours, U8, 1),
    RN(RE, datalog_hours, U8, 1),
    RN(RE, start_time, U8, 1),
    RN(RE, start_month, U8, 1),
    RN(RE, start_day, U8, 1),
    RN(RE, start_year, U16, 1),
    RN(RE, interval, U16, 1),

    // 15 enterprise (no API map)
    RN(EN, ip, U32, 1),
};
// This is the number of rows; the checks and the run-time lookups stop at this index, and
// kSectionBegin's last entry equals it.
constexpr std::size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

// Gap and reserved bytes: the only bytes of a record that no row covers.
struct GapDef {
  uint8_t section;
  // Offset and width come from offsetof and sizeof of a named gap member, just like a field row's.
  uint16_t offset;
  uint16_t width;
};
// G forwards through a variadic layer for the same reason as the row macros: S, CH and the other
// shorthands must split into two arguments first.
#define G(...) DIMG_G(__VA_ARGS__)
#define DIMG_G(sec, rec, m) \
  GapDef { static_cast<uint8_t>(sec), static_cast<uint16_t>(offsetof(rec, m)), \
           static_cast<uint16_t>(sizeof(rec::m)) }
// Gaps may come in any order; only records_fully_covered reads them, adding each gap's width to
// its section's total.
constexpr GapDef kGaps[] = {
    G(S, gap39),  G(S, gap253),  G(S, gap507),   G(OU, gap62),  G(CH, gap153),
    G(CH, gap222), G(IP, gap235), G(NE, gap22),  G(UN, gap745), G(HO, gap21),
    G(CA, gap1),  G(CA, gap57),  G(SE, gap42),   G(SE, reserved), G(IT, gap167),
    G(IT, gap170), G(RE, gap407),
};
#undef G
#undef DIMG_G

#undef TXT
#undef FLT
#undef U8
#undef U16
#undef U32
#undef BYT
#undef S
#undef D
#undef CH
#undef IP
#undef PR
#undef CO
#undef UN
#undef CL
#undef HO
#undef SE
#undef OU
#undef IT
#undef CA
#undef NE
#undef RE
#undef EN
#undef R
#undef RS
#undef RA
#undef RN
#undef A
#undef DIMG_R
#undef DIMG_RS
#undef DIMG_RA
#undef DIMG_RN
#undef DIMG_A
#undef DIMG_F

// ---------------------------------------------------------------------------
// Compile-time checks over the table.
// ---------------------------------------------------------------------------
namespace {

// ASCII-only case folding usable in constant expressions; any byte outside A to Z passes
// unchanged.
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// A strlen usable at compile time, for the registry name length check.
constexpr std::size_t cstr_len(const char* s) {
  std::size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Walks both strings while neither has ended, then demands that both end together, so "name" never
// matches "names"; fold_case compares through lower().
constexpr bool same_name(const char* a, const char* b, bool fold_case) {
  std::size_t i = 0;
  for (; a[i] != '\0' && b[i] != '\0'; ++i) {
    if (fold_case ? lower(a[i]) != lower(b[i]) : a[i] != b[i]) return false;
  }
  return a[i] == b[i];
}

// Rows grouped by section in ascending order, byte order inside a section,
// no two rows of one section overlapping.
constexpr bool rows_ordered_without_overlap() {
  // Checking each row only against the one before it is enough: with offsets ascending, a row that
  // starts at or after the previous row's end also starts after every earlier row's end. Example:
  // a row at offset 4 of width 4 ends at 8, so the next row of that section must start at 8 or
  // later.
  for (std::size_t i = 1; i < kFieldCount; ++i) {
    const FieldDef& p = kFields[i - 1];
    const FieldDef& f = kFields[i];
    // A lower section number after a higher one would split a section into two runs, which
    // kSectionBegin and section_fields could not describe.
    if (f.section < p.section) return false;
    if (f.section == p.section && p.offset + p.width > f.offset) return false;
  }
  return true;
}

constexpr bool rows_inside_records() {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    const FieldDef& f = kFields[i];
    // The section is checked before it indexes kSections, and a zero width is refused because
    // every row must cover at least one byte.
    if (f.section >= kNumSections || f.width == 0) return false;
    if (f.offset + f.width > kSections[f.section].record_size) return false;
  }
  return true;
}

constexpr bool rows_typed_consistently() {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    const FieldDef& f = kFields[i];
    const bool registered = f.registry != nullptr;
    // A row is registered exactly when it has a type and an access level; API-only rows made by A
    // carry kTypeNone and kAccessNone.
    if (registered != (f.type != kTypeNone)) return false;
    if (registered != (f.access != kAccessNone)) return false;
    if (registered) {
      if (f.type < kTypeText || f.type > kTypeBytes) return false;
      if (f.access < kAccessReadOnly || f.access > kAccessMemory) return false;
      const int w = numeric_type_width(f.type);
      // Types with a fixed numeric width must match the member's size; types for which
      // numeric_type_width gives 0 take any width.
      if (w != 0 && w != f.width) return false;
      if (cstr_len(f.registry) > 23) return false;  // PC registry names hold 23 chars
      // The text flag, which DIMG_F sets for char array members, must agree with the type: a TXT
      // row must be a char array, and a registered char array must be typed TXT.
      if (f.text != (f.type == kTypeText)) return false;
    }
    // A secret is a registered text that the API knows by the same name.
    if (f.secret && (!registered || !f.text || f.api == nullptr || !same_name(f.api, f.registry, false)))
      return false;
    // Only reports and enterprise rows lack an API key, and every row of the other sections has
    // one, which is why RN appears only in those two sections.
    const bool has_api_map = f.section != kSecReports && f.section != kSecEnterprise;
    if (has_api_map != (f.api != nullptr)) return false;
  }
  return true;
}

constexpr bool names_unique_per_section() {
  // The inner loop stops at the first row of another section, which holds only because rows are
  // grouped by section.
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    for (std::size_t j = i + 1; j < kFieldCount && kFields[j].section == kFields[i].section;
         ++j) {
      const FieldDef& a = kFields[i];
      const FieldDef& b = kFields[j];
      // Registry names are compared ignoring case and API keys exactly, the same way
      // find_registry_field and find_api_field match them, so each lookup can hit at most one row.
      if (a.registry && b.registry && same_name(a.registry, b.registry, true)) return false;
      if (a.api && b.api && same_name(a.api, b.api, false)) return false;
    }
  }
  return true;
}

// Rows plus gaps cover every byte of every record: with no overlaps, the
// widths must add up to the record size exactly.
constexpr bool records_fully_covered() {
  // Because no two rows overlap, summing widths counts each byte once. Example: an 8-byte record
  // with rows of 4 and 2 bytes needs 2 bytes of gap to pass.
  for (int s = 0; s < kNumSections; ++s) {
    uint32_t bytes = 0;
    for (std::size_t i = 0; i < kFieldCount; ++i)
      if (kFields[i].section == s) bytes += kFields[i].width;
    for (const GapDef& g : kGaps)
      if (g.section == s) bytes += g.width;
    if (bytes != kSections[s].record_size) return false;
  }
  return true;
}

// Counts rows with a registry name in one section; API-only A rows are not counted.
constexpr int count_registered(int section) {
  int n = 0;
  for (std::size_t i = 0; i < kFieldCount; ++i)
    if (kFields[i].section == section && kFields[i].registry != nullptr) ++n;
  return n;
}

constexpr bool sections_consistent() {
  for (int s = 0; s < kNumSections; ++s) {
    const SectionInfo& si = kSections[s];
    // Each entry's number must equal its index, which section_info relies on when it returns
    // kSections[section].
    if (si.number != s) return false;
    if (si.parent >= 0) {
      const SectionInfo& p = kSections[si.parent];
      // A nested section must lie inside its parent's record. For channels, start equals the units
      // start plus offsetof(unit_def, channel), kChannelsPerUnit channel records from there must
      // end within one unit_def, and the first stride must be one whole unit record so that id1
      // steps from unit to unit.
      if (si.start != p.start + si.offset_in_parent) return false;
      if (si.offset_in_parent + si.record_size * uint32_t(si.count) > p.record_size)
        return false;
      if (si.stride1 != p.record_size) return false;
    }
  }
  return true;
}

// First row of each section (index 16 = end).
constexpr std::array<std::size_t, kNumSections + 1> section_begin_table() {
  // b[s] is the first row whose section is at least s, so rows b[s] up to b[s+1] form section s.
  // Example: system has 68 rows, all registered, so b[0] = 0 and b[1] = 68; datalog's 10 rows give
  // b[2] = 78; b[kNumSections] is kFieldCount.
  std::array<std::size_t, kNumSections + 1> b{};
  std::size_t i = 0;
  for (int s = 0; s <= kNumSections; ++s) {
    while (i < kFieldCount && kFields[i].section < s) ++i;
    b[std::size_t(s)] = i;
  }
  return b;
}
constexpr auto kSectionBegin = section_begin_table();

// Counts rows marked secret by RS: thirteen in system and one each in profiles, security and
// cameras, 16 in all.
constexpr std::size_t count_secret() {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kFieldCount; ++i) n += kFields[i].secret ? 1 : 0;
  return n;
}
constexpr std::size_t kSecretCount = count_secret();

// Row numbers of the secret rows, so their lookups skip the other rows.
constexpr std::array<std::size_t, kSecretCount> secret_row_table() {
  // Records the kFields index of each secret row in table order; the first is 13, system's
  // smtp_password.
  std::array<std::size_t, kSecretCount> rows{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kFieldCount; ++i)
    if (kFields[i].secret) rows[n++] = i;
  return rows;
}
constexpr auto kSecretRows = secret_row_table();

// Each check runs during compilation, so an edited structure or table row that breaks a rule stops
// the build with the message shown instead of producing a wrong layout.
static_assert(rows_ordered_without_overlap(), "field rows out of order or overlapping");
static_assert(rows_inside_records(), "field row outside its record");
static_assert(rows_typed_consistently(), "field row with inconsistent type/access/names");
static_assert(names_unique_per_section(), "duplicate field name in a section");
static_assert(records_fully_covered(), "record bytes neither field nor gap");
static_assert(sections_consistent(), "section table inconsistent");

// Registered field counts as the PC servers list them.
static_assert(count_registered(kSecSystem) == 68, "system fields");
// Example: datalog has 10 rows, of which 4 are API-only A rows, so 6 are registered; profiles has
// 15 registered rows plus the A row for its contact array.
static_assert(count_registered(kSecDatalog) == 6, "datalog fields");
static_assert(count_registered(kSecChannels) == 37, "channel fields");
static_assert(count_registered(kSecIpAlarms) == 25, "ip alarm fields");
static_assert(count_registered(kSecProfiles) == 15, "profile fields");
static_assert(count_registered(kSecContacts) == 9, "contact fields");
static_assert(count_registered(kSecUnits) == 36, "unit fields");
static_assert(count_registered(kSecClasses) == 1, "class fields");
static_assert(count_registered(kSecHolidays) == 5, "holiday fields");
static_assert(count_registered(kSecSecurity) == 12, "security fields");
static_assert(count_registered(kSecOutlets) == 7, "outlet fields");
static_assert(count_registered(kSecInputTemplates) == 13, "input template fields");
static_assert(count_registered(kSecCameras) == 7, "camera fields");
static_assert(count_registered(kSecNetwork) == 7, "network fields");
static_assert(count_registered(kSecReports) == 17, "report fields");
static_assert(count_registered(kSecEnterprise) == 1, "enterprise fields");

// Image tiling: top-level sections follow each other without gaps.
static_assert(kSections[kSecSystem].start == 0, "image start");
// Together with system starting at 0, enterprise's records must end exactly at kImageSize.
static_assert(kSections[kSecEnterprise].start +
                      kSections[kSecEnterprise].record_size * kNumEnterprise ==
                  kImageSize,
              "image end");

// Compares a length-counted name with a NUL-terminated one, ignoring case: b ending early or a
// differing letter fails, and b must end right after a's last character, so "Name" matches "name"
// but "nam" does not.
bool equal_fold(std::string_view a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size(); ++i) {
    if (b[i] == '\0' || lower(a[i]) != lower(b[i])) return false;
  }
  return b[i] == '\0';
}

}  // namespace

// Returns null for any number outside 0 to kNumSections - 1; otherwise returns the entry at that
// index, whose number equals it.
const SectionInfo* section_info(int section) {
  if (section < 0 || section >= kNumSections) return nullptr;
  return &kSections[section];
}

// The result is start plus id1 large strides plus id2 small ones. Example for channels: stride1 is
// one unit_def (as sections_consistent requires) and stride2 one channel_def, so unit 2, channel 3
// lies 2 unit records and 3 channel records past the channels start. Ids are not checked here; -1
// only marks an unknown section.
std::ptrdiff_t record_offset(int section, int id1, int id2) {
  const SectionInfo* s = section_info(section);
  if (s == nullptr) return -1;
  return static_cast<std::ptrdiff_t>(s->start) +
         static_cast<std::ptrdiff_t>(s->stride1) * id1 +
         static_cast<std::ptrdiff_t>(s->stride2) * id2;
}

// Returns null for a null base or an unknown section; base must point at the start of the whole
// image, since offsets are measured from the image's first byte.
void* record_address(void* base, int section, int id1, int id2) {
  const std::ptrdiff_t off = record_offset(section, id1, id2);
  if (base == nullptr || off < 0) return nullptr;
  return static_cast<uint8_t*>(base) + off;
}

// Reuses the mutable overload and hands its result back as const void*, so nothing is written
// through it here.
const void* record_address(const void* base, int section, int id1, int id2) {
  return record_address(const_cast<void*>(base), section, id1, id2);
}

// Ids must lie in [0, bound1) and [0, bound2). Example: system has bounds 1 and 1, so only (0, 0)
// passes; network has kNumUnits and 1, so id1 picks a unit and id2 must be 0.
bool index_in_bounds(int section, int id1, int id2) {
  const SectionInfo* s = section_info(section);
  if (s == nullptr) return false;
  return id1 >= 0 && id1 < s->bound1 && id2 >= 0 && id2 < s->bound2;
}

// Returns the half-open range of the section's rows taken from kSectionBegin; an unknown section
// gives two null pointers, an empty range that the lookup loops never enter.
std::pair<const FieldDef*, const FieldDef*> section_fields(int section) {
  if (section < 0 || section >= kNumSections) return {nullptr, nullptr};
  return {kFields + kSectionBegin[std::size_t(section)],
          kFields + kSectionBegin[std::size_t(section) + 1]};
}

// Runs the compile-time counter at run time, so the results match the assertions above (6 for
// datalog, for example) and give 0 for an unknown section.
int registry_field_count(int section) {
  if (section < 0 || section >= kNumSections) return 0;
  return count_registered(section);
}

// Searches one section's rows linearly, skipping API-only rows, with case folded: "ENABLE_RAS" in
// security finds the enable_ras row.
const FieldDef* find_registry_field(int section, std::string_view name) {
  auto [first, last] = section_fields(section);
  for (const FieldDef* f = first; f != last; ++f) {
    if (f->registry != nullptr && equal_fold(name, f->registry)) return f;
  }
  return nullptr;
}

// Matches the API key exactly, including case: in security "enable_RAS" finds the enable_ras row
// and "enable_ras" finds nothing; in channels "enable" finds the enabled row.
const FieldDef* find_api_field(int section, std::string_view key) {
  auto [first, last] = section_fields(section);
  for (const FieldDef* f = first; f != last; ++f) {
    if (f->api != nullptr && key == f->api) return f;
  }
  return nullptr;
}

std::size_t secret_field_count() { return kSecretCount; }

// i must be below secret_field_count(); it is not checked.
const FieldDef& secret_field(std::size_t i) { return kFields[kSecretRows[i]]; }

// Returns the record's address plus the row's offset, which rows_inside_records keeps within the
// record; the result is null when the record address is null.
void* field_address(void* base, const FieldDef& f, int id1, int id2) {
  uint8_t* rec = static_cast<uint8_t*>(record_address(base, f.section, id1, id2));
  return rec == nullptr ? nullptr : rec + f.offset;
}

// Const variant, returning the same address as const.
const void* field_address(const void* base, const FieldDef& f, int id1, int id2) {
  return field_address(const_cast<void*>(base), f, id1, id2);
}

}  // namespace dimg

// The device image: the one shared-memory segment that the controller `molvo`
// creates and that every process of the appliance attaches read-write.
//
// The byte layout is the contract between all processes (including the
// controller, which is built separately), so every structure below is pinned
// with static_asserts: the size of each record, the offset of every field and
// the start of every section. Members use natural alignment only (1-, 2- and
// 4-byte members), which lays out identically on the 32-bit x86 appliance and
// on x86-64. Alignment gaps are explicit `gapNNN` members named after their
// offset, so the layout can be read straight off the declarations.
//
// Member names are the registry names the PC servers list; fields that only
// the API library's location maps know carry their API name (`needs_update`,
// `flash_request`, `address`, `display_order`, ...).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dimg {

// The image size is the end of the last section: enterprise starts at 694408 and holds 32
// four-byte records, so 694408 + 128 = 694536. The sizeof(molvo_def) assert below ties this
// constant to the structs, so any change to a record size or count must also change this value.
constexpr std::size_t kImageSize = 694536;

// Section numbers. The same number is the group of the PC protocol, the
// location of the API library and the first argument of the record commands.
enum Section : int {
  // The values are the section numbers that layout.h accepts (0..15). Their order differs from the
  // order of the segment: units (6) sit right after the datalog at 1424, and classes (7) follow
  // them at 590352. Five sections (2, 3, 5, 10, 13) have no array of their own in molvo_def and
  // live inside unit or profile records.
  kSecSystem = 0,
  kSecDatalog = 1,
  kSecChannels = 2,
  kSecIpAlarms = 3,
  kSecProfiles = 4,
  kSecContacts = 5,
  kSecUnits = 6,
  kSecClasses = 7,
  kSecHolidays = 8,
  kSecSecurity = 9,
  kSecOutlets = 10,
  kSecInputTemplates = 11,
  kSecCameras = 12,
  kSecNetwork = 13,
  kSecReports = 14,
  kSecEnterprise = 15,
};
// One past kSecEnterprise. It matches the 0-15 range outside which section_info returns nullptr
// and record_offset returns -1.
constexpr int kNumSections = 16;

// Capacities.
constexpr int kNumUnits = 32;            // unit 0 is the host, 1..31 remote nodes
// The per-unit counts size the arrays embedded in unit_def: 11 channels * 224 = 2464 bytes and 64
// IP alarms * 236 = 15104 bytes. Both widths are pinned below, so changing a count breaks those
// asserts and every later unit offset.
constexpr int kChannelsPerUnit = 11;
constexpr int kIpAlarmsPerUnit = 64;
constexpr int kOutletsPerUnit = 8;
// kCapacities reports this value twice, as "classes" and "classes_per". The 64-byte
// profile_def::class_list has the same size but is written as a literal, not as this constant.
constexpr int kNumClasses = 64;
constexpr int kNumProfiles = 64;
// 8 contacts * 134 bytes = 1072 bytes per profile, pinned as the width of profile_def::contact.
constexpr int kContactsPerProfile = 8;
constexpr int kNumHolidays = 24;
// The 16 bytes of unit_def::cameras give 16 * 8 = 128 bits, the same count as this constant.
constexpr int kNumCameras = 128;
constexpr int kNumInputTemplates = 15;
constexpr int kNumReports = 8;
// kCapacities reports this value as "hosts_per". The enterprise section is 32 * 4 = 128 bytes at
// the end of the image.
constexpr int kNumEnterprise = 32;

// Times in the image (system `time`, `nextlog`, the channels' and IP
// alarms' `last_alarm`, `last_ack`, `last_response`) are seconds since 1970
// in unsigned 32 bits, as the 32-bit
// controller keeps them: they hold every time until 2106-02-07 06:28:15 UTC,
// past the signed limit of 2038-01-19. Read them as uint32_t and widen them
// to int64_t, never through int32_t or a 32-bit `long`.

// Section 0: host-wide settings (one record at 0).
struct system_def {
  uint32_t time;                 // seconds since 1970 (unsigned: until 2106)
  // Because in_dst is a single byte at 4, enterprise_name starts at the odd offset 5. Character
  // arrays need no alignment, so nothing is padded there.
  uint8_t in_dst;
  char enterprise_name[32];
  uint8_t enterprise_type;
  uint8_t enterprise_perms;
  // Bytes 5..38 leave mask at 39. This explicit byte moves mask to 40, its 4-byte boundary, so the
  // padding the compiler would add anyway is visible and pinned.
  uint8_t gap39;
  uint32_t mask;
  uint32_t gateway;
  uint32_t dns;
  uint32_t enable_dhcp;
  uint32_t enable_locator;
  char pop[48];
  char smtp[48];
  char smtp_username[64];
  // smtp_password occupies bytes 220..251, so smtp_auto lands on 252 and a one-byte gap is needed
  // before the 2-byte smtp_port.
  char smtp_password[32];
  uint8_t smtp_auto;
  // Aligns smtp_port to 254. Without it the member would still land there through hidden padding,
  // but the pins name every byte.
  uint8_t gap253;
  uint16_t smtp_port;
  uint8_t smtp_starttls;
  uint8_t smtp_tls;
  char mail_name[64];
  char mail_password[32];
  char mail_return[64];
  char numeric_id[32];
  char time_server[48];
  uint8_t mail_check;
  uint8_t page_speed;
  uint8_t schedule_change;       // hand-over flag: inputs/classes/schedules changed
  uint8_t dispatch_mode;
  uint8_t dispatch_wait;
  uint8_t web_ftp_enable;
  uint8_t blind_dial;
  uint8_t rings;
  uint8_t intercall_delay;
  // intercall_delay ends at 506, so this byte puts phone_attempts on the even offset 508. The four
  // 2-byte fields then run to 515 and web_ftp_host starts at 516.
  uint8_t gap507;
  uint16_t phone_attempts;
  uint16_t http_port;
  uint16_t web_refresh;
  uint16_t web_ftp_time;
  char web_ftp_host[48];
  char web_ftp_username[32];
  char web_ftp_password[32];
  char web_ftp_folder[32];
  char web_ftp_html[32];
  char web_ftp_wml[32];
  char web_ftp_cgi[32];
  char modem_setup[32];
  uint8_t test_dialtone;
  uint8_t twitter;
  char twitter_un[64];
  char twitter_pw[32];
  uint8_t facebook;
  // From fb_un at 887 onward, the text fields sit at odd offsets. All of them are char arrays or
  // bytes, so the run up to modem_type needs no gap.
  char fb_un[64];
  char fb_pw[32];
  char fb_page[64];
  uint8_t snmp_version;
  uint8_t snmp_privacy;
  char snmp_rocommunity[32];
  char snmp_rwcommunity[32];
  char snmp_rouser[32];
  char snmp_rwuser[32];
  char snmp_ropass[32];
  char snmp_rwpass[32];
  char snmp_roprivpass[32];
  char snmp_rwprivpass[32];
  uint8_t snmp_trapversion;
  uint8_t snmp_trapprivacy;
  char snmp_trapuser[32];
  char snmp_trappass[32];
  char snmp_trapprivpass[32];
  // Last byte of the record, at 1403. system_def has 4-byte alignment, and 1404 is a multiple of
  // 4, so there is no tail padding and the datalog record starts exactly at 1404.
  uint8_t modem_type;
};

// Section 1: data log status and the log interlock bytes (one record at 1404).
struct datalog_def {
  // The 20-byte datalog record at 1404 needs no gaps: records_used falls on 2 and the three 4-byte
  // fields on 4, 8 and 12.
  uint8_t enable;
  uint8_t alarm_on_full;
  uint16_t records_used;
  uint32_t interval;
  uint32_t nextlog;
  uint32_t current_record;
  uint8_t data_writing;          // 0 free, 1..4 log file A..D
  uint8_t data_reading;
  uint8_t event_writing;
  uint8_t event_reading;
};

// Section 10: one outlet of a unit's power controller (8 per unit).
struct outlet_def {
  // Outlet o of unit u is at 1424 + 18404u + 164 + 64o. For example, unit 2, outlet 3 is at 1424 +
  // 36808 + 164 + 192 = 38588.
  char name[16];
  char custom_voice[32];
  float volts;
  float amps;
  float watts;
  uint8_t state;                 // 0 off, 1 on, 2 cycle
  uint8_t command;
  // Pads the record from 62 to 64 bytes, so each outlet in the array keeps its floats on 4-byte
  // boundaries.
  uint8_t gap62[2];
};

// Section 2: one input channel (11 per unit).
struct channel_def {
  // Channel c of unit u is at 1424 + 18404u + 788 + 224c. For example, unit 1, channel 2 is at
  // 1424 + 18404 + 788 + 448 = 21064.
  uint8_t type;
  uint8_t sub_type;
  uint8_t status;
  uint8_t alarm_on_clear;
  uint8_t in_use;
  uint8_t user_in_use;
  uint8_t datalog;
  uint8_t io_class;
  uint8_t enabled;
  // Nine single-byte flags come first, so name starts at 9. The four 32- and 48-byte arrays then
  // run to 152.
  char name[32];
  char custom_voice[32];
  // response and schedule are byte arrays, not text, even though they sit next to the text fields.
  uint8_t response[32];
  uint8_t schedule[48];
  // Three bytes move table_low from 153 to 156, the first 4-byte boundary, so the float run
  // 156..195 is aligned.
  uint8_t gap153[3];
  float table_low;
  float table_high;
  float real_value;
  float calibration;
  float alarm_low;
  float alarm_high;
  uint32_t rec_time;
  uint32_t reset_time;
  float min;
  float max;
  uint32_t last_alarm;
  uint32_t last_ack;
  uint16_t priority;
  uint8_t snmp_level;
  // The existing values give two meanings: 1 for programming changed and 2 for delete the sensor.
  // Code that writes it must pick one of these.
  uint8_t needs_update;          // 1 programming changed, 2 delete the sensor
  uint8_t alarm_ack;
  uint8_t phone_ack;
  uint8_t minmax_reset;
  uint8_t send_snapshot;
  // priority (2 bytes at 204) and six single bytes end at 211, so wireless_sn lands on 212 without
  // a gap.
  uint32_t wireless_sn;
  uint8_t wireless_end;
  uint8_t wireless_battery;
  uint8_t wireless_power;
  uint8_t wireless_rate;
  uint8_t wireless_adding;
  uint8_t wireless_type;
  // Tail padding from 222 to 224, which makes the stride 224 inside unit_def::channel.
  uint8_t gap222[2];
};

// Section 3: one watched network device (64 per unit).
struct ip_alarm_def {
  // This is host byte order, while unit_def::ip is network byte order. One of them has to be
  // swapped before the two are compared.
  uint32_t ip_address;           // host byte order
  // The 48-byte host name ends at 51, so port falls on 52 with no gap, followed by four bytes and
  // last_response at 60.
  char address[48];              // host name
  uint16_t port;
  uint16_t timeout;
  uint8_t in_use;
  uint8_t alarm_on_clear;
  uint8_t status;
  uint8_t retries;
  // The five consecutive uint32 fields (60..79) include the times described above; read them as
  // unsigned.
  uint32_t last_response;
  uint32_t dependency;
  uint32_t reset_time;
  uint32_t last_alarm;
  uint32_t last_ack;
  char name[32];
  uint8_t schedule[48];
  char custom_voice[32];
  uint8_t response[32];
  uint16_t priority;
  uint8_t enabled;
  uint8_t datalog;
  uint8_t ip_class;
  uint8_t snmp_level;
  uint8_t needs_update;
  uint8_t alarm_ack;
  uint8_t phone_ack;
  uint8_t valid;
  uint8_t tcp_udp;
  // Tail padding from 235 to 236 bytes. IP alarm k of unit u is at 1424 + 18404u + 3252 + 236k;
  // for example, unit 0, alarm 5 is at 5856.
  uint8_t gap235;
};

// Section 13: a unit's own network settings (one per unit). The five address
// fields hold host byte order (first octet in the most significant byte).
struct network_def {
  // Network of unit u is at 1424 + 18404u + 18356; unit 0's is at 19780.
  uint32_t ip;
  uint32_t hostparent;
  uint32_t netmask;
  uint32_t gateway;
  uint32_t dns;
  uint8_t allow_remote_config;
  // This flag is separate from unit_def::needs_update at 149 in the enclosing record.
  uint8_t needs_update;
  // Tail padding to 24 bytes, the width pinned for unit_def::Network.
  uint8_t gap22[2];
};

// Section 6: one unit (32; unit 0 is the host). Embeds the outlets,
// channels, IP alarms and network record of the unit.
struct unit_def {
  // In the same record, Network.ip holds host byte order, so the two IP fields of a unit differ in
  // byte order.
  uint32_t ip;                   // network byte order, as the node reported it
  char name[32];
  char custom_voice[32];
  char description[32];
  char location[32];
  // The 6-byte MAC ends at 137, so interval lands on 138 and percent_change on 140 without gaps.
  uint8_t mac[6];
  uint16_t interval;
  float percent_change;
  uint8_t auto_status_enable;
  uint8_t on_change_enable;
  uint8_t in_use;
  uint8_t time_zone;
  uint8_t status;                // 0 connected, 1 not connected, 10 dead
  uint8_t needs_update;
  uint8_t flash_request;
  uint8_t pgate_version;
  float pgate_volts;
  float pgate_amps;
  float pgate_watts;
  // 8 outlets of 64 bytes fill 164..675, so pgate_name starts at 676.
  outlet_def pgate_outlet[kOutletsPerUnit];
  char pgate_name[16];
  char pgate_custom_voice[32];
  uint8_t pgate_in_use;
  uint8_t pgate_status;
  uint8_t node_support_level;
  uint8_t wireless_channel;
  uint8_t wireless_channelchange;
  // Bytes 729..744. Because the array starts at an odd offset, three gap bytes follow.
  uint8_t cameras[16];           // bit 7 of byte k is camera 8k
  // Moves diag_linux_ver from 745 to 748. The nine uint32 and two uint16 diagnostics then end at
  // 787, right before channel at 788.
  uint8_t gap745[3];
  uint32_t diag_linux_ver;
  uint32_t diag_firmware_ver;
  uint32_t diag_diskfree;
  uint32_t diag_uptime;
  uint32_t diag_ramused;
  uint32_t diag_ack_timeouts;
  uint32_t diag_pack_recv;
  uint32_t diag_pack_trans;
  uint32_t diag_pack_errors;
  uint16_t diag_error_mask;
  uint16_t diag_clock_timeouts;
  // The channel array spans 788..3251 and the IP alarms span 3252..18355. The width asserts below
  // check both products.
  channel_def channel[kChannelsPerUnit];
  ip_alarm_def ip_alarm[kIpAlarmsPerUnit];
  // The capitalized name is kept as it stands, because member names are the registry and API
  // names.
  network_def Network;
  // Starts right after the 24-byte Network at 18380. camera_port then lands on 18382 and camera_ip
  // on 18384 with no gaps.
  uint8_t display_order;
  uint8_t camera_type;
  uint16_t camera_port;
  uint32_t camera_ip;
  // Ends exactly at 18404, which is sizeof(unit_def) and a multiple of 4, so units follow each
  // other without padding.
  char camera_name[16];
};

// Section 7: class description (64).
struct class_def {
  // Class k is at 590352 + 32k; the last class ends at 592400, where the profiles begin.
  char name[32];
};

// Section 5: one way of reaching a user (8 per profile). Bytes only.
struct contact_def {
  // Only 1-byte members, so the alignment is 1 and the 134-byte size needs no padding to a
  // multiple of 4.
  char name[16];
  char destination[64];
  uint8_t schedule[48];
  uint8_t comm_type;
  uint8_t enabled;
  uint8_t ack_enable;
  uint8_t inform_enable;
  uint8_t report_enable;
  uint8_t sequence;
};

// Section 4: a user (64). Bytes only, so records sit at odd offsets.
struct profile_def {
  // With alignment 1 and a size of 1373, profiles sit at odd offsets: profile 1 is at 592400 +
  // 1373 = 593773. Read multi-byte values from here only as bytes.
  char name[32];
  char company[32];
  char department[32];
  char title[32];
  char username[32];
  char data_password[32];
  // The 32 bytes match kNumUnits but are written as a literal.
  uint8_t access_level[32];      // byte u: level for unit u (0..3)
  // A 7-byte code, so sequence falls on 231.
  char ack_code[7];
  uint8_t sequence;
  uint8_t allow_ppp;
  uint8_t allow_ras;
  uint8_t time_zone;
  uint8_t in_use;
  uint8_t valid;
  uint8_t class_list[64];
  // Contact c of profile p is at 592400 + 1373p + 301 + 134c. For example, profile 1, contact 2 is
  // at 592400 + 1373 + 301 + 268 = 594342.
  contact_def contact[kContactsPerProfile];
};

// Section 8: holiday (24).
struct holiday_def {
  uint8_t month;
  uint8_t day;
  // year is the only 2-byte field, so the record has alignment 2 and the trailing gap21 rounds 21
  // bytes up to 22.
  uint16_t year;
  uint8_t reoccur;
  char name[16];
  uint8_t gap21;
};

// Section 12: camera (128).
struct camera_def {
  uint8_t type;                  // 1 one picture, 2 and 18 four pictures
  uint8_t gap1;
  uint16_t port;
  // gap1 puts port on 2 and ip on 4, so this uint32 is aligned.
  uint32_t ip;                   // host byte order
  char name[16];
  uint8_t security;
  char username[16];
  char password[16];
  // password ends at 56, and three bytes pad the record to 60. The last camera is at 680800 + 127
  // * 60 = 688420 and ends at 688480, where security starts.
  uint8_t gap57[3];
};

// Section 9: security switches (one record at 688480).
struct security_def {
  char super_pass[32];
  uint8_t enable_web;
  uint8_t web_pass;
  uint8_t web_prog;
  uint8_t web_progpass;
  uint8_t web_port80disable;
  uint8_t enable_listen;
  uint8_t enable_ras;
  uint8_t enable_2way;
  uint8_t enable_datamodem;
  uint8_t enable_snmp;
  // The ten switch bytes end at 41, so two bytes put ras_ip on 44.
  uint8_t gap42[2];
  uint32_t ras_ip;
  uint8_t reserved[4];           // kept by the controller; never touched here
};

// Section 11: input template (15).
struct input_template_def {
  // The five 4-byte fields come first, so no gap is needed until byte 167. gap167 aligns priority
  // at 168, and gap170 pads the record to 172.
  float calibration;
  float alarm_low;
  float alarm_high;
  uint32_t rec_time;
  uint32_t reset_time;
  char name[32];
  uint8_t schedule[48];
  char custom_voice[32];
  uint8_t response[32];
  uint8_t alarm_on_clear;
  uint8_t io_class;
  uint8_t datalog;
  uint8_t gap167;
  uint16_t priority;
  uint8_t gap170[2];
};

// Section 14: report (8).
struct report_def {
  char name[32];
  uint8_t users[64];
  uint8_t inputs[44];
  // The three byte arrays fill 32..395, so the flag bytes start at 396.
  uint8_t ip_alarms[256];
  uint8_t in_use;
  uint8_t enabled;
  uint8_t current_status;
  uint8_t eventlog;
  uint8_t datalog;
  uint8_t csv;
  uint8_t eventlog_hours;
  uint8_t datalog_hours;
  uint8_t start_time;
  uint8_t start_month;
  uint8_t start_day;
  // Aligns start_year at 408. interval then ends at 412, a multiple of 2, so no tail padding
  // follows.
  uint8_t gap407;
  uint16_t start_year;
  uint16_t interval;
};

// Section 15: enterprise group member (32).
struct enterprise_def {
  // Member k is at 694408 + 4k.
  uint32_t ip;
};

// The whole segment.
struct molvo_def {
  // Member order here, not enum order, fixes the section starts. Each start equals the previous
  // start plus that section's full span, as the asserts at the end check.
  system_def system;
  datalog_def datalog;
  // The unit array spans 32 * 18404 = 588928 bytes, from 1424 to 590352.
  unit_def units[kNumUnits];
  class_def classes[kNumClasses];
  profile_def profiles[kNumProfiles];
  holiday_def holidays[kNumHolidays];
  camera_def cameras[kNumCameras];
  security_def security;
  input_template_def input_templates[kNumInputTemplates];
  report_def reports[kNumReports];
  enterprise_def enterprise[kNumEnterprise];
};

// ---------------------------------------------------------------------------
// Layout pins. Every literal offset of the format lives here and only here.
// ---------------------------------------------------------------------------
#define DIMG_AT(rec, member, off) \
  static_assert(offsetof(rec, member) == (off), #rec "." #member " offset")

// system_def
static_assert(sizeof(system_def) == 1404, "system_def size");
// Each DIMG_AT is a compile-time offsetof check. Changing the width of a member moves every later
// member and fails here with the record and member named, before a mismatched segment can reach
// the controller.
DIMG_AT(system_def, time, 0);
DIMG_AT(system_def, in_dst, 4);
DIMG_AT(system_def, enterprise_name, 5);
DIMG_AT(system_def, enterprise_type, 37);
DIMG_AT(system_def, enterprise_perms, 38);
// Gap members are pinned like fields, so removing or resizing a gap also fails to compile.
DIMG_AT(system_def, gap39, 39);
DIMG_AT(system_def, mask, 40);
DIMG_AT(system_def, gateway, 44);
DIMG_AT(system_def, dns, 48);
DIMG_AT(system_def, enable_dhcp, 52);
DIMG_AT(system_def, enable_locator, 56);
DIMG_AT(system_def, pop, 60);
DIMG_AT(system_def, smtp, 108);
DIMG_AT(system_def, smtp_username, 156);
DIMG_AT(system_def, smtp_password, 220);
DIMG_AT(system_def, smtp_auto, 252);
DIMG_AT(system_def, gap253, 253);
DIMG_AT(system_def, smtp_port, 254);
DIMG_AT(system_def, smtp_starttls, 256);
DIMG_AT(system_def, smtp_tls, 257);
DIMG_AT(system_def, mail_name, 258);
DIMG_AT(system_def, mail_password, 322);
DIMG_AT(system_def, mail_return, 354);
DIMG_AT(system_def, numeric_id, 418);
DIMG_AT(system_def, time_server, 450);
DIMG_AT(system_def, mail_check, 498);
DIMG_AT(system_def, page_speed, 499);
DIMG_AT(system_def, schedule_change, 500);
DIMG_AT(system_def, dispatch_mode, 501);
DIMG_AT(system_def, dispatch_wait, 502);
DIMG_AT(system_def, web_ftp_enable, 503);
DIMG_AT(system_def, blind_dial, 504);
DIMG_AT(system_def, rings, 505);
DIMG_AT(system_def, intercall_delay, 506);
DIMG_AT(system_def, gap507, 507);
DIMG_AT(system_def, phone_attempts, 508);
DIMG_AT(system_def, http_port, 510);
DIMG_AT(system_def, web_refresh, 512);
DIMG_AT(system_def, web_ftp_time, 514);
DIMG_AT(system_def, web_ftp_host, 516);
DIMG_AT(system_def, web_ftp_username, 564);
DIMG_AT(system_def, web_ftp_password, 596);
DIMG_AT(system_def, web_ftp_folder, 628);
DIMG_AT(system_def, web_ftp_html, 660);
DIMG_AT(system_def, web_ftp_wml, 692);
DIMG_AT(system_def, web_ftp_cgi, 724);
DIMG_AT(system_def, modem_setup, 756);
DIMG_AT(system_def, test_dialtone, 788);
DIMG_AT(system_def, twitter, 789);
DIMG_AT(system_def, twitter_un, 790);
DIMG_AT(system_def, twitter_pw, 854);
DIMG_AT(system_def, facebook, 886);
DIMG_AT(system_def, fb_un, 887);
DIMG_AT(system_def, fb_pw, 951);
DIMG_AT(system_def, fb_page, 983);
DIMG_AT(system_def, snmp_version, 1047);
DIMG_AT(system_def, snmp_privacy, 1048);
DIMG_AT(system_def, snmp_rocommunity, 1049);
DIMG_AT(system_def, snmp_rwcommunity, 1081);
DIMG_AT(system_def, snmp_rouser, 1113);
DIMG_AT(system_def, snmp_rwuser, 1145);
DIMG_AT(system_def, snmp_ropass, 1177);
DIMG_AT(system_def, snmp_rwpass, 1209);
DIMG_AT(system_def, snmp_roprivpass, 1241);
DIMG_AT(system_def, snmp_rwprivpass, 1273);
DIMG_AT(system_def, snmp_trapversion, 1305);
DIMG_AT(system_def, snmp_trapprivacy, 1306);
DIMG_AT(system_def, snmp_trapuser, 1307);
DIMG_AT(system_def, snmp_trappass, 1339);
DIMG_AT(system_def, snmp_trapprivpass, 1371);
// The last byte of system_def. Together with the size assert, this shows that no tail padding
// follows.
DIMG_AT(system_def, modem_type, 1403);

// datalog_def
static_assert(sizeof(datalog_def) == 20, "datalog_def size");
DIMG_AT(datalog_def, enable, 0);
DIMG_AT(datalog_def, alarm_on_full, 1);
DIMG_AT(datalog_def, records_used, 2);
DIMG_AT(datalog_def, interval, 4);
DIMG_AT(datalog_def, nextlog, 8);
DIMG_AT(datalog_def, current_record, 12);
// The four interlock bytes are the last of the 20-byte datalog record.
DIMG_AT(datalog_def, data_writing, 16);
DIMG_AT(datalog_def, data_reading, 17);
DIMG_AT(datalog_def, event_writing, 18);
DIMG_AT(datalog_def, event_reading, 19);

// outlet_def
static_assert(sizeof(outlet_def) == 64, "outlet_def size");
DIMG_AT(outlet_def, name, 0);
DIMG_AT(outlet_def, custom_voice, 16);
DIMG_AT(outlet_def, volts, 48);
DIMG_AT(outlet_def, amps, 52);
DIMG_AT(outlet_def, watts, 56);
DIMG_AT(outlet_def, state, 60);
DIMG_AT(outlet_def, command, 61);
// Pinning the gap proves the floats end at 60 and the two flag bytes sit at 60 and 61.
DIMG_AT(outlet_def, gap62, 62);

// channel_def
static_assert(sizeof(channel_def) == 224, "channel_def size");
DIMG_AT(channel_def, type, 0);
DIMG_AT(channel_def, sub_type, 1);
DIMG_AT(channel_def, status, 2);
DIMG_AT(channel_def, alarm_on_clear, 3);
DIMG_AT(channel_def, in_use, 4);
DIMG_AT(channel_def, user_in_use, 5);
DIMG_AT(channel_def, datalog, 6);
DIMG_AT(channel_def, io_class, 7);
DIMG_AT(channel_def, enabled, 8);
DIMG_AT(channel_def, name, 9);
DIMG_AT(channel_def, custom_voice, 41);
DIMG_AT(channel_def, response, 73);
DIMG_AT(channel_def, schedule, 105);
DIMG_AT(channel_def, gap153, 153);
DIMG_AT(channel_def, table_low, 156);
DIMG_AT(channel_def, table_high, 160);
DIMG_AT(channel_def, real_value, 164);
DIMG_AT(channel_def, calibration, 168);
DIMG_AT(channel_def, alarm_low, 172);
DIMG_AT(channel_def, alarm_high, 176);
DIMG_AT(channel_def, rec_time, 180);
DIMG_AT(channel_def, reset_time, 184);
DIMG_AT(channel_def, min, 188);
DIMG_AT(channel_def, max, 192);
DIMG_AT(channel_def, last_alarm, 196);
DIMG_AT(channel_def, last_ack, 200);
DIMG_AT(channel_def, priority, 204);
DIMG_AT(channel_def, snmp_level, 206);
DIMG_AT(channel_def, needs_update, 207);
DIMG_AT(channel_def, alarm_ack, 208);
DIMG_AT(channel_def, phone_ack, 209);
DIMG_AT(channel_def, minmax_reset, 210);
DIMG_AT(channel_def, send_snapshot, 211);
DIMG_AT(channel_def, wireless_sn, 212);
DIMG_AT(channel_def, wireless_end, 216);
DIMG_AT(channel_def, wireless_battery, 217);
DIMG_AT(channel_def, wireless_power, 218);
DIMG_AT(channel_def, wireless_rate, 219);
DIMG_AT(channel_def, wireless_adding, 220);
DIMG_AT(channel_def, wireless_type, 221);
// The tail gap is pinned, so 222 + 2 = 224 matches the size assert.
DIMG_AT(channel_def, gap222, 222);

// ip_alarm_def
static_assert(sizeof(ip_alarm_def) == 236, "ip_alarm_def size");
DIMG_AT(ip_alarm_def, ip_address, 0);
DIMG_AT(ip_alarm_def, address, 4);
DIMG_AT(ip_alarm_def, port, 52);
DIMG_AT(ip_alarm_def, timeout, 54);
DIMG_AT(ip_alarm_def, in_use, 56);
DIMG_AT(ip_alarm_def, alarm_on_clear, 57);
DIMG_AT(ip_alarm_def, status, 58);
DIMG_AT(ip_alarm_def, retries, 59);
DIMG_AT(ip_alarm_def, last_response, 60);
DIMG_AT(ip_alarm_def, dependency, 64);
DIMG_AT(ip_alarm_def, reset_time, 68);
DIMG_AT(ip_alarm_def, last_alarm, 72);
DIMG_AT(ip_alarm_def, last_ack, 76);
DIMG_AT(ip_alarm_def, name, 80);
DIMG_AT(ip_alarm_def, schedule, 112);
DIMG_AT(ip_alarm_def, custom_voice, 160);
DIMG_AT(ip_alarm_def, response, 192);
DIMG_AT(ip_alarm_def, priority, 224);
DIMG_AT(ip_alarm_def, enabled, 226);
DIMG_AT(ip_alarm_def, datalog, 227);
DIMG_AT(ip_alarm_def, ip_class, 228);
DIMG_AT(ip_alarm_def, snmp_level, 229);
DIMG_AT(ip_alarm_def, needs_update, 230);
DIMG_AT(ip_alarm_def, alarm_ack, 231);
DIMG_AT(ip_alarm_def, phone_ack, 232);
DIMG_AT(ip_alarm_def, valid, 233);
DIMG_AT(ip_alarm_def, tcp_udp, 234);
// The 236-byte size is a multiple of 4, which keeps every IP alarm's uint32 fields aligned.
DIMG_AT(ip_alarm_def, gap235, 235);

// network_def
static_assert(sizeof(network_def) == 24, "network_def size");
DIMG_AT(network_def, ip, 0);
DIMG_AT(network_def, hostparent, 4);
DIMG_AT(network_def, netmask, 8);
DIMG_AT(network_def, gateway, 12);
DIMG_AT(network_def, dns, 16);
DIMG_AT(network_def, allow_remote_config, 20);
DIMG_AT(network_def, needs_update, 21);
DIMG_AT(network_def, gap22, 22);

// unit_def
static_assert(sizeof(unit_def) == 18404, "unit_def size");
DIMG_AT(unit_def, ip, 0);
DIMG_AT(unit_def, name, 4);
DIMG_AT(unit_def, custom_voice, 36);
DIMG_AT(unit_def, description, 68);
DIMG_AT(unit_def, location, 100);
DIMG_AT(unit_def, mac, 132);
DIMG_AT(unit_def, interval, 138);
DIMG_AT(unit_def, percent_change, 140);
DIMG_AT(unit_def, auto_status_enable, 144);
DIMG_AT(unit_def, on_change_enable, 145);
DIMG_AT(unit_def, in_use, 146);
DIMG_AT(unit_def, time_zone, 147);
DIMG_AT(unit_def, status, 148);
DIMG_AT(unit_def, needs_update, 149);
DIMG_AT(unit_def, flash_request, 150);
DIMG_AT(unit_def, pgate_version, 151);
DIMG_AT(unit_def, pgate_volts, 152);
DIMG_AT(unit_def, pgate_amps, 156);
DIMG_AT(unit_def, pgate_watts, 160);
// 164 + 512 = 676, the offset pinned next for pgate_name.
DIMG_AT(unit_def, pgate_outlet, 164);
DIMG_AT(unit_def, pgate_name, 676);
DIMG_AT(unit_def, pgate_custom_voice, 692);
DIMG_AT(unit_def, pgate_in_use, 724);
DIMG_AT(unit_def, pgate_status, 725);
DIMG_AT(unit_def, node_support_level, 726);
DIMG_AT(unit_def, wireless_channel, 727);
DIMG_AT(unit_def, wireless_channelchange, 728);
DIMG_AT(unit_def, cameras, 729);
DIMG_AT(unit_def, gap745, 745);
DIMG_AT(unit_def, diag_linux_ver, 748);
DIMG_AT(unit_def, diag_firmware_ver, 752);
DIMG_AT(unit_def, diag_diskfree, 756);
DIMG_AT(unit_def, diag_uptime, 760);
DIMG_AT(unit_def, diag_ramused, 764);
DIMG_AT(unit_def, diag_ack_timeouts, 768);
DIMG_AT(unit_def, diag_pack_recv, 772);
DIMG_AT(unit_def, diag_pack_trans, 776);
DIMG_AT(unit_def, diag_pack_errors, 780);
DIMG_AT(unit_def, diag_error_mask, 784);
DIMG_AT(unit_def, diag_clock_timeouts, 786);
// 788 + 2464 = 3252 for ip_alarm, and 3252 + 15104 = 18356 for Network.
DIMG_AT(unit_def, channel, 788);
DIMG_AT(unit_def, ip_alarm, 3252);
DIMG_AT(unit_def, Network, 18356);
DIMG_AT(unit_def, display_order, 18380);
DIMG_AT(unit_def, camera_type, 18381);
DIMG_AT(unit_def, camera_port, 18382);
DIMG_AT(unit_def, camera_ip, 18384);
DIMG_AT(unit_def, camera_name, 18388);
// The width asserts name the array directly when a per-unit count or a record size changes.
// Without them, only a later offset assert would report the shift.
static_assert(sizeof(unit_def::pgate_outlet) == 512, "unit_def.pgate_outlet width");
static_assert(sizeof(unit_def::channel) == 2464, "unit_def.channel width");
static_assert(sizeof(unit_def::ip_alarm) == 15104, "unit_def.ip_alarm width");
static_assert(sizeof(unit_def::Network) == 24, "unit_def.Network width");

// class_def
static_assert(sizeof(class_def) == 32, "class_def size");
DIMG_AT(class_def, name, 0);

// contact_def
static_assert(sizeof(contact_def) == 134, "contact_def size");
DIMG_AT(contact_def, name, 0);
DIMG_AT(contact_def, destination, 16);
DIMG_AT(contact_def, schedule, 80);
DIMG_AT(contact_def, comm_type, 128);
DIMG_AT(contact_def, enabled, 129);
DIMG_AT(contact_def, ack_enable, 130);
DIMG_AT(contact_def, inform_enable, 131);
DIMG_AT(contact_def, report_enable, 132);
DIMG_AT(contact_def, sequence, 133);

// profile_def
static_assert(sizeof(profile_def) == 1373, "profile_def size");
DIMG_AT(profile_def, name, 0);
DIMG_AT(profile_def, company, 32);
DIMG_AT(profile_def, department, 64);
DIMG_AT(profile_def, title, 96);
DIMG_AT(profile_def, username, 128);
DIMG_AT(profile_def, data_password, 160);
DIMG_AT(profile_def, access_level, 192);
DIMG_AT(profile_def, ack_code, 224);
DIMG_AT(profile_def, sequence, 231);
DIMG_AT(profile_def, allow_ppp, 232);
DIMG_AT(profile_def, allow_ras, 233);
DIMG_AT(profile_def, time_zone, 234);
DIMG_AT(profile_def, in_use, 235);
DIMG_AT(profile_def, valid, 236);
DIMG_AT(profile_def, class_list, 237);
// 301 + 1072 = 1373, the full profile size, so contacts are the last member.
DIMG_AT(profile_def, contact, 301);
static_assert(sizeof(profile_def::contact) == 1072, "profile_def.contact width");

// holiday_def
static_assert(sizeof(holiday_def) == 22, "holiday_def size");
DIMG_AT(holiday_def, month, 0);
DIMG_AT(holiday_def, day, 1);
DIMG_AT(holiday_def, year, 2);
DIMG_AT(holiday_def, reoccur, 4);
DIMG_AT(holiday_def, name, 5);
DIMG_AT(holiday_def, gap21, 21);

// camera_def
static_assert(sizeof(camera_def) == 60, "camera_def size");
DIMG_AT(camera_def, type, 0);
DIMG_AT(camera_def, gap1, 1);
DIMG_AT(camera_def, port, 2);
DIMG_AT(camera_def, ip, 4);
DIMG_AT(camera_def, name, 8);
DIMG_AT(camera_def, security, 24);
DIMG_AT(camera_def, username, 25);
DIMG_AT(camera_def, password, 41);
DIMG_AT(camera_def, gap57, 57);

// security_def
static_assert(sizeof(security_def) == 52, "security_def size");
DIMG_AT(security_def, super_pass, 0);
DIMG_AT(security_def, enable_web, 32);
DIMG_AT(security_def, web_pass, 33);
DIMG_AT(security_def, web_prog, 34);
DIMG_AT(security_def, web_progpass, 35);
DIMG_AT(security_def, web_port80disable, 36);
DIMG_AT(security_def, enable_listen, 37);
DIMG_AT(security_def, enable_ras, 38);
DIMG_AT(security_def, enable_2way, 39);
DIMG_AT(security_def, enable_datamodem, 40);
DIMG_AT(security_def, enable_snmp, 41);
DIMG_AT(security_def, gap42, 42);
DIMG_AT(security_def, ras_ip, 44);
DIMG_AT(security_def, reserved, 48);

// input_template_def
static_assert(sizeof(input_template_def) == 172, "input_template_def size");
DIMG_AT(input_template_def, calibration, 0);
DIMG_AT(input_template_def, alarm_low, 4);
DIMG_AT(input_template_def, alarm_high, 8);
DIMG_AT(input_template_def, rec_time, 12);
DIMG_AT(input_template_def, reset_time, 16);
DIMG_AT(input_template_def, name, 20);
DIMG_AT(input_template_def, schedule, 52);
DIMG_AT(input_template_def, custom_voice, 100);
DIMG_AT(input_template_def, response, 132);
DIMG_AT(input_template_def, alarm_on_clear, 164);
DIMG_AT(input_template_def, io_class, 165);
DIMG_AT(input_template_def, datalog, 166);
DIMG_AT(input_template_def, gap167, 167);
DIMG_AT(input_template_def, priority, 168);
DIMG_AT(input_template_def, gap170, 170);

// report_def
static_assert(sizeof(report_def) == 412, "report_def size");
DIMG_AT(report_def, name, 0);
DIMG_AT(report_def, users, 32);
DIMG_AT(report_def, inputs, 96);
DIMG_AT(report_def, ip_alarms, 140);
DIMG_AT(report_def, in_use, 396);
DIMG_AT(report_def, enabled, 397);
DIMG_AT(report_def, current_status, 398);
DIMG_AT(report_def, eventlog, 399);
DIMG_AT(report_def, datalog, 400);
DIMG_AT(report_def, csv, 401);
DIMG_AT(report_def, eventlog_hours, 402);
DIMG_AT(report_def, datalog_hours, 403);
DIMG_AT(report_def, start_time, 404);
DIMG_AT(report_def, start_month, 405);
DIMG_AT(report_def, start_day, 406);
DIMG_AT(report_def, gap407, 407);
DIMG_AT(report_def, start_year, 408);
DIMG_AT(report_def, interval, 410);

// enterprise_def
static_assert(sizeof(enterprise_def) == 4, "enterprise_def size");
DIMG_AT(enterprise_def, ip, 0);

// molvo_def: section starts
static_assert(sizeof(molvo_def) == kImageSize, "molvo_def size");
// The starts chain: 0 + 1404 = 1404, + 20 = 1424, + 588928 = 590352, + 2048 = 592400, + 87872 =
// 680272, + 528 = 680800, + 7680 = 688480.
DIMG_AT(molvo_def, system, 0);
DIMG_AT(molvo_def, datalog, 1404);
DIMG_AT(molvo_def, units, 1424);
DIMG_AT(molvo_def, classes, 590352);
DIMG_AT(molvo_def, profiles, 592400);
DIMG_AT(molvo_def, holidays, 680272);
DIMG_AT(molvo_def, cameras, 680800);
// 688480 + 52 = 688532, and 688532 + 15 * 172 = 691112 for the reports.
DIMG_AT(molvo_def, security, 688480);
DIMG_AT(molvo_def, input_templates, 688532);
DIMG_AT(molvo_def, reports, 691112);
// 691112 + 8 * 412 = 694408, and adding 128 gives kImageSize.
DIMG_AT(molvo_def, enterprise, 694408);

#undef DIMG_AT

}  // namespace dimg

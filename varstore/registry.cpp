/*
 * Keeps the field tables of the device image's sections, converts between their text and binary
 * forms, and wraps the image itself. groups() builds one Group per section once, taking each
 * field's layout from dimg in the order given by listing_order, and find_field looks names up
 * there. Image::write converts text into a record through text_to_value; for a few fields, matched
 * by absolute offset, it then acts on the host (clock, time zone link, mail settings). Image::get
 * and read go the other way through value_to_text. An Image attaches a shared segment, falls back
 * to a zeroed private copy, or borrows memory it never frees.
 */
#include "varstore/registry.h"

#include <strings.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/clock.h"
#include "common/coding.h"
#include "common/runner.h"
#include "common/sandbox.h"
#include "common/shm.h"
#include "varstore/timezones.h"
#include "common/library_log.h"
#include "common/secrets.h"

namespace varstore {
namespace {

// The order in which the PC protocol lists the fields of each section (and
// in which save, default and init answer). Everything else about a field
// comes from dimg::kFields.
const std::vector<std::vector<const char*>>& listing_order() {
  // Indexed by section number, so the sixteen lists must stay in section order. A name's place
  // here fixes its position in Group::fields and so in every listing answer.
  static const std::vector<std::vector<const char*>> order = {
    // 0 system
    {"time", "in_dst", "enterprise_name", "enterprise_type", "enterprise_perms", "mask",
     "gateway", "dns", "enable_dhcp", "enable_locator", "pop", "smtp", "smtp_username",
     "smtp_password", "smtp_auto", "smtp_port", "smtp_starttls", "smtp_tls", "mail_check",
     "mail_name", "mail_password", "mail_return", "page_speed", "numeric_id",
     "schedule_change", "phone_attempts", "dispatch_mode", "dispatch_wait", "time_server",
     "http_port", "web_refresh", "web_ftp_enable", "web_ftp_host", "web_ftp_username",
     "web_ftp_password", "web_ftp_folder", "web_ftp_html", "web_ftp_wml", "web_ftp_cgi",
     "web_ftp_time", "blind_dial", "rings", "intercall_delay", "modem_setup",
     "test_dialtone", "twitter", "twitter_un", "twitter_pw", "facebook", "fb_un", "fb_pw",
     "fb_page", "snmp_version", "snmp_privacy", "snmp_rocommunity", "snmp_rwcommunity",
     "snmp_rouser", "snmp_rwuser", "snmp_ropass", "snmp_rwpass", "snmp_roprivpass",
     "snmp_rwprivpass", "snmp_trapversion", "snmp_trapprivacy", "snmp_trapuser",
     "snmp_trappass", "snmp_trapprivpass", "modem_type"},
    // 1 datalog
    {"enable", "interval", "nextlog", "alarm_on_full", "records_used", "current_record"},
    // 2 channels
    {"type", "status", "real_value", "calibration", "alarm_low", "alarm_high", "rec_time",
     "reset_time", "alarm_on_clear", "sub_type", "table_low", "table_high", "in_use",
     "user_in_use", "min", "max", "last_alarm", "last_ack", "name", "io_class", "schedule",
     "enabled", "datalog", "priority", "snmp_level", "custom_voice", "response",
     "alarm_ack", "phone_ack", "minmax_reset", "wireless_sn", "wireless_end",
     "wireless_adding", "wireless_battery", "wireless_power", "wireless_rate",
     "wireless_type"},
    // 3 ip_alarms
    {"ip_address", "port", "tcp_udp", "status", "last_response", "dependency", "retries",
     "timeout", "reset_time", "alarm_on_clear", "in_use", "valid", "last_alarm", "last_ack",
     "name", "ip_class", "schedule", "enabled", "datalog", "priority", "snmp_level",
     "custom_voice", "response", "alarm_ack", "phone_ack"},
    // 4 profiles
    {"name", "company", "department", "title", "username", "data_password", "sequence",
     "access_level", "ack_code", "allow_ppp", "allow_ras", "time_zone", "class_list",
     "in_use", "valid"},
    // 5 contacts
    {"name", "destination", "comm_type", "schedule", "enabled", "ack_enable",
     "inform_enable", "report_enable", "sequence"},
    // 6 units
    {"ip", "mac", "name", "custom_voice", "description", "location", "auto_status_enable",
     "interval", "on_change_enable", "percent_change", "in_use", "time_zone", "status",
     "pgate_name", "pgate_custom_voice", "pgate_in_use", "pgate_status",
     "node_support_level", "pgate_version", "pgate_volts", "pgate_amps", "pgate_watts",
     "cameras", "diag_linux_ver", "diag_firmware_ver", "diag_diskfree", "diag_uptime",
     "diag_ramused", "diag_ack_timeouts", "diag_pack_recv", "diag_pack_trans",
     "diag_pack_errors", "diag_error_mask", "diag_clock_timeouts", "wireless_channel",
     "wireless_channelchange"},
    // 7 classes
    {"name"},
    // 8 holidays
    {"month", "day", "year", "name", "reoccur"},
    // 9 security
    {"super_pass", "enable_web", "web_pass", "web_prog", "web_progpass",
     "web_port80disable", "enable_listen", "enable_ras", "ras_ip", "enable_2way",
     "enable_datamodem", "enable_snmp"},
    // 10 outlets
    {"name", "state", "command", "volts", "amps", "watts", "custom_voice"},
    // 11 input_templates
    {"calibration", "alarm_low", "alarm_high", "rec_time", "reset_time", "alarm_on_clear",
     "name", "io_class", "schedule", "datalog", "priority", "custom_voice", "response"},
    // 12 cameras
    {"type", "port", "ip", "name", "security", "username", "password"},
    // 13 network
    {"ip", "hostparent", "netmask", "gateway", "dns", "allow_remote_config",
     "needs_update"},
    // 14 reports
    {"name", "users", "inputs", "ip_alarms", "in_use", "enabled", "current_status",
     "eventlog", "datalog", "csv", "eventlog_hours", "datalog_hours", "start_time",
     "start_month", "start_day", "start_year", "interval"},
    // 15 enterprise
    {"ip"},
  };
  return order;
}

// Each group copies its number, name and description from dimg::section_info and keeps only the
// listed names that dimg knows as registry fields.
std::array<Group, dimg::kNumSections> build_groups() {
  std::array<Group, dimg::kNumSections> groups;
  const auto& order = listing_order();
  for (int s = 0; s < dimg::kNumSections; ++s) {
    const dimg::SectionInfo* info = dimg::section_info(s);
    Group& g = groups[static_cast<std::size_t>(s)];
    g.number = s;
    g.name = info->name;
    g.description = info->description;
    // The update byte of units, channels and IP alarms is no variable; the
    // network record's is (and is left to the controller).
    const dimg::FieldDef* flag = dimg::find_api_field(s, "needs_update");
    g.has_update_flag = flag != nullptr && flag->registry == nullptr;
    // The offset stays 0 when there is no flag; raise_update_flag checks has_update_flag before
    // writing there.
    g.update_flag_offset = g.has_update_flag ? flag->offset : 0;
    for (const char* name : order[static_cast<std::size_t>(s)]) {
      const dimg::FieldDef* f = dimg::find_registry_field(s, name);
      if (f == nullptr) continue;  // caught by the registry tests
      g.fields.push_back(Field{f->registry, f->offset, f->type, f->width, f->access});
    }
  }
  return groups;
}

const std::array<Group, dimg::kNumSections>& groups() {
  // A function-local static is built on the first call, initialised once even across threads, and
  // never rebuilt, so pointers into it stay valid for the program's life.
  static const std::array<Group, dimg::kNumSections> g = build_groups();
  return g;
}

bool has_line_break(std::string_view text) {
  return text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos;
}

// strtoul() as on the appliance's 32-bit system: optional blanks and sign,
// decimal digits; a magnitude above 32 bits is a range error; a minus sign
// negates modulo 2^32; no digits gives 0.
bool parse_ulong32(const std::string& text, uint32_t* out) {
  // Examples: "-1" gives 0xFFFFFFFF and true; " 42abc" gives 42 and true, since trailing text is
  // ignored; "" gives 0 and true; "4294967296" gives 0xFFFFFFFF and false.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint64_t v = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // Clamping keeps v below ten times 2^32 at the next digit, so a long digit string cannot wrap
    // the 64-bit accumulator and hide the overflow.
    if (v > 0xFFFFFFFFull) overflow = true, v = 0xFFFFFFFFull;
  }
  if (overflow) {
    *out = 0xFFFFFFFFu;
    return false;
  }
  // The negation is unsigned, so "-5" becomes 4294967291.
  const uint32_t m = static_cast<uint32_t>(v);
  *out = negative ? static_cast<uint32_t>(0u - m) : m;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool convert(const Field& f, uint8_t* dest, std::string_view text) {
  switch (f.type) {
    case dimg::kTypeText: {
      // Longer text is cut to the field's width and the rest is zero-filled. A value of exactly
      // width bytes has no terminating zero, which is why value_to_text bounds it with strnlen.
      const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(f.width));
      std::memcpy(dest, text.data(), n);
      std::memset(dest + n, 0, static_cast<std::size_t>(f.width) - n);
      return true;
    }
    case dimg::kTypeFloat: {
      const std::string s(text);
      errno = 0;
      const double d = std::strtod(s.c_str(), nullptr);
      const int err = errno;
      // strtod sets ERANGE on overflow and underflow, so a tiny value such as 1e-400 is refused
      // too; text with no number gives 0.0 and is accepted.
      bool refused = err == ERANGE;
      if (std::isnan(d)) {
        common::vlog(1, "float is NaN!\n");
        refused = true;
      } else if (std::isinf(d)) {
        common::vlog(1, "%f is +/- Infitity\n", d);
        refused = true;
      } else if (std::fabs(d) > 3.4028235e38) {
        refused = true;
      }
      if (refused) {
        common::vlog(1, "NaN or Conversion error(%d): %s\n", err, std::strerror(err));
        return false;
      }
      coding::store_le_f32(dest, static_cast<float>(d));
      return true;
    }
    case dimg::kTypeU8: {
      const std::string s(text);
      // There is no range check and only the low byte is kept: "300" stores 44, "-1" stores 255,
      // and non-numeric text stores 0.
      const long v = std::strtol(s.c_str(), nullptr, 10);
      dest[0] = static_cast<uint8_t>(static_cast<unsigned long>(v) & 0xFFu);
      return true;
    }
    case dimg::kTypeU16: {
      uint32_t v = 0;
      // 65535 and above are refused, and so is every negative number, since "-1" parses to
      // 0xFFFFFFFF.
      if (!parse_ulong32(std::string(text), &v) || v > 65534u) return false;
      coding::store_le16(dest, static_cast<uint16_t>(v));
      return true;
    }
    case dimg::kTypeU32: {
      uint32_t v = 0;
      // The all-ones value is refused whether it came from overflow, "4294967295" or "-1"; "-2"
      // still stores 0xFFFFFFFE.
      if (!parse_ulong32(std::string(text), &v) || v == 0xFFFFFFFFu) return false;
      coding::store_le32(dest, v);
      return true;
    }
    case dimg::kTypeBytes: {
      // Digit pairs in memory order; a missing or malformed pair is a zero
      // byte, and exactly the field's width is written.
      for (int i = 0; i < f.width; ++i) {
        // Byte i takes characters 2i and 2i+1. For width 3, "0aZ1" writes 0x0a, then 0 because Z
        // is no digit, then 0 because the text is too short.
        const std::size_t p = static_cast<std::size_t>(i) * 2;
        int hi = p < text.size() ? hex_digit(text[p]) : -1;
        int lo = p + 1 < text.size() ? hex_digit(text[p + 1]) : -1;
        dest[i] = hi < 0 || lo < 0 ? 0 : static_cast<uint8_t>(hi * 16 + lo);
      }
      return true;
    }
    default:
      return false;
  }
}

void log_command(const std::string& line) { common::vlog(3, " running system command: %s\n", line.c_str()); }

}  // namespace

const Group* group(int section) {
  // Null for a section outside 0 to kNumSections-1; otherwise a pointer into the static table.
  if (section < 0 || section >= dimg::kNumSections) return nullptr;
  return &groups()[static_cast<std::size_t>(section)];
}

const Field* find_field(int section, std::string_view name) {
  const Group* g = group(section);
  if (g == nullptr) return nullptr;
  for (const Field& f : g->fields) {
    // The match is whole-name and case-insensitive: comparing lengths first stops "nam" matching
    // "name", while "NAME" finds "name".
    if (std::strlen(f.name) == name.size() && ::strncasecmp(f.name, name.data(), name.size()) == 0) {
      return &f;
    }
  }
  return nullptr;
}

std::string variable_key(int section, int slave, int channel, std::string_view name) {
  // Example: section 2, slave 1, channel 5 and "name" give "2 1 5 name".
  std::string key = std::to_string(section) + " " + std::to_string(slave) + " " + std::to_string(channel) + " ";
  key.append(name.data(), name.size());
  return key;
}

std::optional<std::string> value_to_text(const Field& f, const void* record) {
  const uint8_t* p = static_cast<const uint8_t*>(record) + f.offset;
  char buf[64];
  switch (f.type) {
    case dimg::kTypeText: {
      const char* c = reinterpret_cast<const char*>(p);
      return std::string(c, ::strnlen(c, static_cast<std::size_t>(f.width)));
    }
    case dimg::kTypeFloat: {
      const float v = coding::load_le_f32(p);
      // One decimal only, so 3.14159 reads back as "3.1", and writing that text back rounds the
      // stored value.
      std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(v));
      // A float too large for the buffer is cut; "%.1f" of FLT_MAX fits.
      return std::string(buf);
    }
    case dimg::kTypeU8:
      return std::to_string(p[0]);
    case dimg::kTypeU16:
      return std::to_string(coding::load_le16(p));
    case dimg::kTypeU32:
      return std::to_string(coding::load_le32(p));
    case dimg::kTypeBytes: {
      // Upper-case digits here, while convert accepts either case, so "0a" written reads back as
      // "0A".
      static const char kHex[] = "0123456789ABCDEF";
      std::string s;
      s.reserve(static_cast<std::size_t>(f.width) * 2);
      for (int i = 0; i < f.width; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
      }
      return s;
    }
    default:
      return std::nullopt;
  }
}

bool text_to_value(const Field& f, void* record, std::string_view text) {
  uint8_t* dest = static_cast<uint8_t*>(record) + f.offset;
  // A line break refuses the value before conversion, so each value stays on one reply line. Text
  // conversion never fails, and the number types store nothing when they refuse.
  const bool ok = !has_line_break(text) && convert(f, dest, text);
  if (!ok) {
    // Secret fields log the mask instead of the refused value.
    const std::string_view value = common::is_secret_name(f.name) ? std::string_view(common::kSecretMask) : text;
    common::vlog(1, " Error setting %s to %.*s\n", f.name, static_cast<int>(value.size()), value.data());
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Image
// ---------------------------------------------------------------------------

Image::Image(void* base) : base_(static_cast<uint8_t*>(base)), kind_(Kind::kBorrowed) {}

// A private copy is freed and a segment detached; borrowed memory is left to its owner.
Image::~Image() { detach(); }

bool Image::attach(int shmid) {
  // Detaching first means a second attach releases the earlier memory.
  detach();
  common::vlog(1, "Attaching to shared memory id %d...", shmid);
  void* addr = nullptr;
  if (shmid != -1) {
    std::string error;
    addr = common::attach_image(shmid, &error);
  }
  if (addr != nullptr) {
    common::vlog(1, "OK!\n");
    base_ = static_cast<uint8_t*>(addr);
    kind_ = Kind::kSegment;
  } else {
    common::vlog(1, "...FAILED!\n");
    common::vlog(1, "Allocating local copy of shared memory.\n");
    // The fallback is a zeroed image of kImageSize bytes, so local reads and writes still work,
    // yet attach returns false because only a real segment counts.
    base_ = static_cast<uint8_t*>(std::calloc(1, dimg::kImageSize));
    // If calloc fails the image has no memory, and record returns null for every index.
    kind_ = base_ != nullptr ? Kind::kPrivate : Kind::kNone;
  }
  common::vlog(1, "molvo structure is at %p\n", static_cast<void*>(base_));
  common::vlog(2, "molvo structure is %d bytes\n", static_cast<int>(dimg::kImageSize));
  return kind_ == Kind::kSegment;
}

void Image::detach() {
  if (kind_ == Kind::kPrivate) {
    common::vlog(1, "Freeing alloc'ed memory for simulated sharedmem\n");
    std::free(base_);
  } else if (kind_ == Kind::kSegment) {
    common::vlog(1, "Detaching from shared memory...");
    common::detach_image(base_);
    common::vlog(1, "...OK!\n");
  }
  base_ = nullptr;
  kind_ = Kind::kNone;
}

void* Image::record(int section, int slave, int channel) const {
  // Null when nothing is attached or the index is outside dimg's bounds. read, write, get and
  // raise_update_flag all rely on this check.
  if (base_ == nullptr || !dimg::index_in_bounds(section, slave, channel)) return nullptr;
  return dimg::record_address(static_cast<void*>(base_), section, slave, channel);
}

std::optional<std::string> Image::read(int section, const Field& f, int slave, int channel) const {
  const void* rec = record(section, slave, channel);
  if (rec == nullptr) return std::nullopt;
  return value_to_text(f, rec);
}

bool Image::write(int section, const Field& f, int slave, int channel, std::string_view text) {
  void* rec = record(section, slave, channel);
  if (rec == nullptr) return false;
  if (!text_to_value(f, rec, text)) return false;
  // Host actions follow only a stored value, so a refused value changes neither the image nor the
  // host.
  side_effects(static_cast<const uint8_t*>(rec) + f.offset, text);
  return true;
}

namespace {

// Image offsets of the fields whose writes act on the host.
struct HostFields {
  std::ptrdiff_t time, time_server, host_zone;
  std::vector<std::ptrdiff_t> mail;
};

std::ptrdiff_t image_offset(int section, int slave, const char* name) {
  const Field* f = find_field(section, name);
  // The result is the offset of the field in the record with channel 0. The name must be one that
  // find_field knows for that section.
  return dimg::record_offset(section, slave, 0) + f->offset;
}

const HostFields& host_fields() {
  static const HostFields h = [] {
    HostFields x;
    x.time = image_offset(dimg::kSecSystem, 0, "time");
    x.time_server = image_offset(dimg::kSecSystem, 0, "time_server");
    // Only unit 0's time_zone sets the host zone; the other units' zones are plain data.
    x.host_zone = image_offset(dimg::kSecUnits, 0, "time_zone");
    for (const char* n : {"smtp", "smtp_username", "smtp_password", "smtp_auto", "smtp_port", "smtp_starttls",
                          "smtp_tls"}) {
      x.mail.push_back(image_offset(dimg::kSecSystem, 0, n));
    }
    return x;
  }();
  return h;
}

}  // namespace

void Image::side_effects(const uint8_t* dest, std::string_view) {
  // By address: the same field of another record has no effect.
  const HostFields& h = host_fields();
  // This offset from the image start is compared with the absolute offsets in host_fields, so only
  // the system record of slave 0 and unit 0 match.
  const std::ptrdiff_t at = dest - base_;
  if (at == h.time) {
    // The image's time is unsigned 32-bit (until 2106-02-07); it is widened,
    // never read as a signed 32-bit number.
    const uint32_t seconds = coding::load_le32(dest);
    // Example: 0x80000000 widens to 2147483648 seconds rather than a negative time.
    const time_t t = static_cast<time_t>(seconds);
    // ctime_r's text needs 26 bytes and ends in a newline, which is why the log format below has
    // none.
    char when[32] = "";
    ::ctime_r(&t, when);
    common::vlog(1, "Setting System Time to %s", when);
    // A failed clock set is only logged; the hardware clock is synced from the system clock
    // anyway.
    if (!common::clock().set_now(static_cast<int64_t>(seconds))) {
      common::vlog(1, "Setting the system time failed: %s\n", std::strerror(errno));
    }
    log_command("/sbin/hwclock --utc --systohc");
    common::RunOptions opt;
    opt.timeout_ms = 10000;
    // Runs in the foreground with a 10000 ms timeout, so a write of time can wait that long.
    common::run_command({"/sbin/hwclock", "--utc", "--systohc"}, opt);
    return;
  }
  if (at == h.time_server) {
    common::vlog(1, "Running sync-qel-clock because time_server was changed.\n");
    log_command("/nolt/sbin/sync-qel-clock &");
    common::RunOptions opt;
    opt.background = true;
    // Started in the background, so the write returns without waiting for the sync.
    common::run_command({"/nolt/sbin/sync-qel-clock"}, opt);
    return;
  }
  if (at == h.host_zone) {
    // The zone number is the field's first byte; an unknown number leaves the link as it is.
    const int z = dest[0];
    const TimeZone* zone = time_zone(z);
    if (zone == nullptr) {
      common::vlog(1, "Host time zone %d is not in the zone table; /part2/etc2/timezone left alone\n", z);
      return;
    }
    common::vlog(1, "Setting Host Time Zone to zone %d, %s\n", z, zone->description);
    const std::string link = "/part2/etc2/timezone";
    const std::string target = std::string("/usr/share/tz/") + zone->file;
    log_command("rm -f " + link);
    const std::string link_path = common::host_path(link);
    // A missing link is not an error, so the first setting works. Other failures are logged, and
    // the symlink is still attempted.
    if (::unlink(link_path.c_str()) != 0 && errno != ENOENT) {
      common::vlog(1, "Could not remove %s: %s\n", link.c_str(), std::strerror(errno));
    }
    log_command("ln -s " + target + " " + link);
    // Both the target and the link go through host_path.
    if (::symlink(common::host_path(target).c_str(), link_path.c_str()) != 0) {
      common::vlog(1, "Could not link %s: %s\n", link.c_str(), std::strerror(errno));
    }
    return;
  }
  for (const std::ptrdiff_t mail : h.mail) {
    // Writing any of the seven mail settings deletes msmtp.conf; a missing file is not an error.
    if (at == mail) {
      const char* conf = "/nolt/etc/msmtp.conf";
      common::vlog(1, " Deleting %s because settings changed.\n", conf);
      if (::unlink(common::host_path(conf).c_str()) != 0 && errno != ENOENT) {
        common::vlog(1, "Could not delete %s: %s\n", conf, std::strerror(errno));
      }
      return;
    }
  }
}

// Sets the record's update byte to 1 and returns 1. Returns 0 and writes nothing for a bad section
// or index, or for a group without the flag.
int Image::raise_update_flag(int section, int slave, int channel) {
  const Group* g = group(section);
  void* rec = record(section, slave, channel);
  if (g == nullptr || rec == nullptr || !g->has_update_flag) {
    common::vlog(7, "No update flag for group %s, %d %d\n", g != nullptr ? g->description : "?", slave, channel);
    return 0;
  }
  common::vlog(7, "Setting update flag for group %s, %d %d\n", g->description, slave, channel);
  // update_flag_offset is relative to the record, unlike the absolute offsets in host_fields.
  static_cast<uint8_t*>(rec)[g->update_flag_offset] = 1;
  return 1;
}

// Answers one reply line "section slave channel name value\n", for example "2 1 5 name Pump\n".
// The name is echoed as asked, so its case may differ from the field's.
std::string Image::get(int section, int slave, int channel, std::string_view name) const {
  const std::string key = variable_key(section, slave, channel, name);
  const Field* f = find_field(section, name);
  const void* rec = record(section, slave, channel);
  if (f == nullptr || rec == nullptr) {
    common::vlog(1, "ERROR Unknown Request (%s)\n", key.c_str());
    // An unknown field and an out-of-range record give the same error line, which is also logged.
    return "ERROR Unknown Request (" + key + ")\n";
  }
  const std::optional<std::string> text = value_to_text(*f, rec);
  // Reached only for a field type that value_to_text does not handle.
  if (!text) return "ERROR reading shared memory (" + key + ")\n";
  return key + " " + *text + "\n";
}

}  // namespace varstore

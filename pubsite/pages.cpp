/*
 * Builds the two published forms of the status image: one HTML page whose script block carries the
 * image as quoted JavaScript array elements followed by kPageLibrary, and a deck of WML card files
 * with one card per file. render_html and render_wml each set unit 0 to in use in the image before
 * reading it. unit_contacts supplies the last time each unit was seen connected, which is shown
 * for units whose status is 1 or 10. Texts pass through script_text on their way into the script
 * and through wml_name on their way into cards. write_html_page and write_wml_deck write the
 * results, and write_wml_deck records each file it keeps in an upload_list.
 */
#include "pubsite/pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/text_format.h"
#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "pubsite/page_script.h"

namespace pubsite {
namespace {

// Formats one number with a printf pattern; anything past 63 characters is cut off by snprintf.
std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// A float field cut to an integer toward zero; values no integer can hold
// (NaN, infinities, huge) show as 0 and as the nearest limit.
long long cut(float v) {
  // NaN has no integer value, so it shows as 0.
  if (std::isnan(v)) return 0;
  // 9.2e18 lies just below INT64_MAX, so every float that passes both bounds converts without
  // overflow; for example -3.7f becomes -3.
  if (v >= 9.2e18f) return INT64_MAX;
  if (v <= -9.2e18f) return INT64_MIN;
  return static_cast<long long>(v);
}

// Reads a fixed-size text field of the image through dimg::read_text, so each field's length comes
// from its array type.
template <std::size_t N>
std::string text(const char (&field)[N]) {
  return dimg::read_text(field);
}

// One element line of a data array.
struct array_writer {
  // Output is appended to the caller's string; the writer owns nothing. For example, line("UC",
  // {7, 2, 5}, 3) appends UC[7][2][5]="3"; as one line.
  std::string& out;
  void line(const char* arr, std::initializer_list<int> idx, const std::string& value) {
    out += arr;
    for (int i : idx) {
      out += '[';
      out += std::to_string(i);
      out += ']';
    }
    // The value is inserted between the quotes unchanged, so callers must pass text already run
    // through script_text or a plain number.
    out += "=\"";
    out += value;
    out += "\";\n";
  }
  void line(const char* arr, std::initializer_list<int> idx, long long value) {
    line(arr, idx, std::to_string(value));
  }
};

// Creates the empty nested arrays before any element line assigns into them. UC is indexed
// [field][channel][unit], UI is indexed [field][unit][alarm], and UP is indexed
// [field][outlet][unit]. The page script loops over these same counts: 32 units, 11 channels, 64
// IP alarms, 8 outlets and 16 camera bytes.
void declare(std::string& out) {
  out +=
      "var U = new Array(19);\n"
      "for (var i = 0; i < 19; i++) U[i] = new Array(32);\n"
      "var UC = new Array(9);\n"
      "for (var i = 0; i < 9; i++) { UC[i] = new Array(11); for (var j = 0; j < 11; j++) UC[i][j] = new Array(32); }\n"
      "var UI = new Array(8);\n"
      "for (var i = 0; i < 8; i++) { UI[i] = new Array(32); for (var j = 0; j < 32; j++) UI[i][j] = new Array(64); }\n"
      "var UP = new Array(5);\n"
      "for (var i = 0; i < 5; i++) { UP[i] = new Array(8); for (var j = 0; j < 8; j++) UP[i][j] = new Array(32); }\n"
      "var KI = new Array(4);\n"
      "for (var i = 0; i < 4; i++) KI[i] = new Array(128);\n"
      "var UK = new Array(16);\n"
      "for (var i = 0; i < 16; i++) UK[i] = new Array(32);\n";
}

// Writes lines only for units, channels and IP alarms whose in_use is exactly 1, so the arrays
// stay sparse. The script tests for undefined elements before it reads them.
void data_arrays(const dimg::molvo_def* img, std::string& out, const unit_contacts* contacts) {
  array_writer w{out};
  for (int u = 0; u < dimg::kNumUnits; ++u) {
    const dimg::unit_def& un = img->units[u];
    if (un.in_use != 1) continue;
    w.line("U", {0, u}, static_cast<int32_t>(un.ip));
    w.line("U", {1, u}, un.time_zone);
    w.line("U", {2, u}, script_text(text(un.name)));
    w.line("U", {3, u}, script_text(text(un.description)));
    w.line("U", {4, u}, script_text(text(un.location)));
    w.line("U", {5, u}, script_text(text(un.pgate_name)));
    w.line("U", {6, u}, un.status);
    w.line("U", {7, u}, un.pgate_in_use);
    w.line("U", {8, u}, un.in_use);
    w.line("U", {9, u}, static_cast<int32_t>(un.camera_ip));
    w.line("U", {10, u}, script_text(text(un.camera_name)));
    const int ct = un.camera_type;
    // Only camera types 1, 2 and 18 pass through; every other type becomes 0.
    w.line("U", {11, u}, (ct == 1 || ct == 2 || ct == 18) ? ct : 0);
    w.line("U", {12, u}, un.pgate_version);
    w.line("U", {13, u}, un.pgate_status);
    w.line("U", {14, u}, un.node_support_level);
    w.line("U", {15, u}, fmt("%4.0f", un.pgate_volts));
    w.line("U", {16, u}, fmt("%4.1f", un.pgate_amps));
    w.line("U", {17, u}, fmt("%4.1f", un.pgate_watts));
    // 0 means there is no contact record, which the script shows as an unknown last contact.
    w.line("U", {18, u}, contacts != nullptr ? static_cast<long long>(contacts->last[u]) : 0LL);
    for (int c = 0; c < dimg::kChannelsPerUnit; ++c) {
      const dimg::channel_def& ch = un.channel[c];
      if (ch.in_use != 1) continue;
      // Float readings are cut to integers toward zero, so a reading of 72.9 shows as 72.
      w.line("UC", {0, c, u}, cut(ch.real_value));
      w.line("UC", {1, c, u}, cut(ch.min));
      w.line("UC", {2, c, u}, cut(ch.max));
      w.line("UC", {3, c, u}, static_cast<long long>(ch.last_alarm));
      w.line("UC", {4, c, u}, static_cast<long long>(ch.last_ack));
      w.line("UC", {5, c, u}, ch.in_use);
      // The combined type code is used because the script's type_info switch keys on it, for
      // example 23 for Current.
      w.line("UC", {6, c, u}, html_type_code(ch.type, ch.sub_type));
      w.line("UC", {7, c, u}, ch.status);
      w.line("UC", {8, c, u}, script_text(text(ch.name)));
    }
    for (int a = 0; a < dimg::kIpAlarmsPerUnit; ++a) {
      const dimg::ip_alarm_def& ip = un.ip_alarm[a];
      if (ip.in_use != 1) continue;
      w.line("UI", {0, u, a}, common::dotted_ipv4(ip.ip_address));
      w.line("UI", {1, u, a}, static_cast<long long>(ip.last_response));
      w.line("UI", {2, u, a}, script_text(text(ip.name)));
      w.line("UI", {3, u, a}, static_cast<long long>(ip.last_alarm));
      w.line("UI", {4, u, a}, static_cast<long long>(ip.last_ack));
      w.line("UI", {5, u, a}, ip.port);
      w.line("UI", {6, u, a}, ip.status);
      w.line("UI", {7, u, a}, ip.in_use);
    }
    // Every outlet slot of the unit is written whenever pgate_in_use is 1, including slots with
    // empty names.
    if (un.pgate_in_use == 1) {
      for (int o = 0; o < dimg::kOutletsPerUnit; ++o) {
        const dimg::outlet_def& ol = un.pgate_outlet[o];
        w.line("UP", {0, o, u}, script_text(text(ol.name)));
        w.line("UP", {1, o, u}, ol.state);
        w.line("UP", {2, o, u}, fmt("%4.0f", ol.volts));
        w.line("UP", {3, o, u}, fmt("%4.1f", ol.amps));
        w.line("UP", {4, o, u}, fmt("%4.1f", ol.watts));
      }
    }
  }
  // Every camera is written, whatever its use. The script links a camera only when KI[2] is
  // nonzero and its type is 1, 2 or 18.
  for (int m = 0; m < dimg::kNumCameras; ++m) {
    const dimg::camera_def& cam = img->cameras[m];
    w.line("KI", {0, m}, cam.type);
    w.line("KI", {1, m}, cam.port);
    w.line("KI", {2, m}, static_cast<int32_t>(cam.ip));
    w.line("KI", {3, m}, script_text(text(cam.name)));
  }
  // UK is written for all units, including units not in use, since check_for_cam reads its
  // selection bytes.
  for (int u = 0; u < dimg::kNumUnits; ++u) {
    for (int k = 0; k < 16; ++k) w.line("UK", {k, u}, img->units[u].cameras[k]);
  }
}

// Emits one top-level script variable; as with array_writer, the value is placed inside the quotes
// unchanged.
void var_line(std::string& out, const char* name, const std::string& value) {
  out += "var ";
  out += name;
  out += " = \"";
  out += value;
  out += "\";\n";
}

// ---------------------------------------------------------------------------
// WML

std::string xml_escape(const std::string& s) {
  // Escapes the five XML-special characters as entities. Control bytes become '?', and bytes from
  // 0x80 upward become numeric references of the byte value, so a byte 0xE9 is written as &#233;.
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += '?';
        } else if (c >= 0x80) {
          out += "&#" + std::to_string(c) + ";";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// The document prologue that every card except the entry card starts with.
const char* const kWmlHead =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" \"http://www.wapforum.org/DTD/wml_1.1.xml\">\n"
    "<wml>\n"
    "<head><meta forua=\"true\" http-equiv=\"Cache-Control\" content=\"max-age=0\"/></head>\n";

// Formats the time in the host's local zone as MM/DD/YY HH:MM. A zero time, or one localtime_r
// cannot convert, reads "never".
std::string wml_time(uint32_t t) {
  if (t == 0) return "never";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return "never";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                tm.tm_hour, tm.tm_min);
  return buf;
}

// The reading of one channel with the unit text for its type. Types without a value (3, 5 to 8)
// show two spaces, and type 12 takes its unit from sub_type.
std::string wml_value(const dimg::channel_def& ch) {
  const double v = ch.real_value;
  switch (ch.type) {
    case 0: case 10: return fmt("%4.2f", v) + " F";
    case 1: case 11: return fmt("%4.2f", v) + " C";
    case 2: case 9: return fmt("%4.2f", v) + " %";
    case 3: case 5: case 6: case 7: case 8: return "  ";
    case 4: case 16: return fmt("%4.2f", v) + " V";
    case 12: {
      const char* unit = "  ";
      switch (ch.sub_type) {
        case 0: unit = " %"; break;
        case 1: case 6: unit = " C"; break;
        case 2: case 7: unit = " F"; break;
        case 3: unit = " amps"; break;
        case 4: unit = " fpm"; break;
        default: unit = "  "; break;
      }
      return fmt("%4.2f", v) + unit;
    }
    // For type 17 the value is a switch reading: nonzero shows as OFF and zero as ON.
    case 17: return ch.real_value != 0.0f ? "OFF" : "ON";
    case 18: {
      char buf[32];
      // Type 18 shows a whole-number percent through cut, so 87.6 shows as "  87 %".
      std::snprintf(buf, sizeof buf, "%4lld", cut(ch.real_value));
      return std::string(buf) + " %";
    }
    case 19: return fmt("%4.2f", v) + " db";
    default: return fmt("%4.2f", v) + "  ";
  }
}

const char* outlet_word(int state) {
  switch (state) {
    case 0: return "Off";
    case 1: return "On";
    case 2: return "Cycle";
    default: return "";
  }
}

// The last contact on a card: local time, or "unknown" when the publisher
// has not seen the unit connected since it started.
std::string wml_contact(const unit_contacts* contacts, int u) {
  // A null contacts pointer is treated the same as a unit never seen connected.
  const uint32_t t = contacts != nullptr ? contacts->last[u] : 0;
  return t == 0 ? std::string("unknown") : wml_time(t);
}

// Shown in place of any status on a unit whose status is 1 or 10.
const char* const kUnknown = "Unknown";

// True when any in-use channel or IP alarm has a status other than 0.
bool unit_in_alarm(const dimg::unit_def& un) {
  for (const auto& ch : un.channel)
    if (ch.in_use == 1 && ch.status != 0) return true;
  for (const auto& ip : un.ip_alarm)
    if (ip.in_use == 1 && ip.status != 0) return true;
  // A unit whose pgate is in use, whose node support level is nonzero and whose pgate status is 11
  // counts as in alarm as well.
  return un.pgate_in_use != 0 && un.node_support_level != 0 && un.pgate_status == 11;
}

// The id and title are inserted unescaped, so callers pass generated file names or wml_name
// output.
std::string card_open(const std::string& id, const std::string& title) {
  return "<card id=\"" + id + "\" title=\"" + title + "\">\n<p>\n";
}
// Closes the paragraph, the card and the deck, because each file holds exactly one card.
const char* const kCardClose = "</p>\n</card>\n</wml>\n";

}  // namespace

// Uses the same mapping as st_word in the page script, so the HTML and WML forms use one
// vocabulary.
const char* status_word(int status) {
  switch (status) {
    case 0: case 7: return "Normal";
    case 1: return "Pending";
    case 2: case 3: return "Alarm";
    case 4: return "Low";
    case 5: return "High";
    case 6: return "Timed out";
    case 8: return "Trouble";
    case 9: return "IP Down";
    default: return "not defined";
  }
}

// Green for 0 and 7, yellow for 1, and red for every other status, matching st_colour in the page
// script.
const char* status_colour(int status) {
  if (status == 0 || status == 7) return "#00CC99";
  if (status == 1) return "#FFFF00";
  return "#FF0000";
}

// Maps type 12 with a nonzero sub_type to 20 + sub_type. For example, type 12 with sub_type 3
// gives 23 (Current) and sub_type 4 gives 24 (Airflow), while sub_type 0 keeps 12 (Transducer).
int html_type_code(int type, int sub_type) { return (type == 12 && sub_type != 0) ? 20 + sub_type : type; }

// Turns double quotes into single quotes so that a text cannot end a double-quoted attribute or
// literal.
std::string quote_filter(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c == '"') c = '\'';
  return out;
}

// Makes a text fit inside a double-quoted script literal. Quotes are filtered first, backslashes
// are doubled, and '<', '>', '&' and control bytes become \x escapes. For example, a<b becomes
// a\x3Cb, so no value can close the script element early.
std::string script_text(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : quote_filter(s)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '<' || c == '>' || c == '&' || c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Keeps the first 13 bytes before escaping, so the cut can never split an entity that escaping
// adds.
std::string wml_name(const std::string& s) { return xml_escape(quote_filter(s).substr(0, 13)); }

// Accepts 1 to 64 letters, digits, '.', '_' and '-', and refuses "." and "..". A '/' can never
// pass, so the name stays inside the target directory.
bool plain_file_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  }
  return true;
}

// tzset refreshes timezone and tzname from the environment before they are read.
host_zone current_zone(std::time_t now) {
  tzset();
  host_zone z;
  // timezone holds seconds west of UTC, so a zone 5 hours west (18000) gives -300 minutes, the
  // value that showTheTime adds as -5 hours.
  z.offset_min = -timezone / 60;
  z.std_name = tzname[0] ? tzname[0] : "";
  z.dst_name = tzname[1] ? tzname[1] : "";
  std::tm tm{};
  // The daylight saving flag describes the moment now, not the time of the page's later reads; a
  // failed conversion leaves the default.
  if (localtime_r(&now, &tm) != nullptr) z.dst_now = tm.tm_isdst > 0 ? 1 : 0;
  return z;
}

// Stamps now on every listed unit that is not in status 1 or 10. Every other entry keeps its old
// time, so 0 stays until a unit is first seen connected. The loop stops at the shorter of the unit
// count and last.size().
void unit_contacts::note(const dimg::molvo_def* img, std::time_t now) {
  for (int u = 0; u < dimg::kNumUnits && u < static_cast<int>(last.size()); ++u) {
    const dimg::unit_def& un = img->units[u];
    // The host is always listed, whatever its in_use says.
    if ((u == 0 || un.in_use != 0) && !unit_not_connected(un.status)) last[u] = static_cast<uint32_t>(now);
  }
}

// Statuses 1 and 10 mark a unit the node link has lost, the same pair the page script's unit_row
// tests.
bool unit_not_connected(int status) { return status == 1 || status == 10; }

std::string render_html(dimg::molvo_def* img, std::time_t now, const host_zone& zone,
                        const unit_contacts* contacts) {
  // Writes into the image, so the host unit is always drawn by the script and listed by
  // data_arrays.
  img->units[0].in_use = 1;
  const dimg::system_def& sys = img->system;
  std::string out;
  // Reserves room up front so the many small appends do not keep reallocating.
  out.reserve(256 * 1024);
  out +=
      "<!doctype html public \"-//w3c//dtd html 4.0 transitional//en\">\n"
      "<html>\n<head>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\n"
      "<meta http-equiv=\"Pragma\" content=\"no-cache\">\n"
      "<meta http-equiv=\"Expires\" content=\"-1\">\n"
      "<META http-equiv=\"Refresh\" content=\"60\">\n"
      "<title>QEL nolt</title>\n"
      "<script language=\"JavaScript\" type=\"text/javascript\">\n"
      "<!--\n"
      "var exp = new Array(32);\n"
      "var expireDate = new Date();\n"
      "expireDate.setTime(expireDate.getTime() + 86400000);\n";
  // These globals must come before kPageLibrary, whose header_time and showTheTime read them.
  var_line(out, "h_loc_tz", std::to_string(zone.offset_min));
  var_line(out, "hgmtTime", std::to_string(static_cast<long long>(now)));
  var_line(out, "std_tz_name", script_text(zone.std_name));
  var_line(out, "dsv_tz_name", script_text(zone.dst_name));
  var_line(out, "dsv_time", std::to_string(zone.dst_now));
  var_line(out, "filesname", script_text(text(sys.web_ftp_html)));
  var_line(out, "wl_file_name", script_text(text(sys.web_ftp_wml)));
  // The arrays are declared before the element lines assign into them. The library comes after
  // both, so draw_units in the body finds every array filled.
  declare(out);
  data_arrays(img, out, contacts);
  out += kPageLibrary;
  out += "//-->\n</script>\n</head>\n";
  out +=
      "<body>\n"
      "<img src=\"QEL-banner.jpg\" alt=\"QEL\">\n"
      "<body bgcolor=\"white\">\n"
      "<p class=\"clock\"><script language=\"JavaScript\" type=\"text/javascript\">header_time();</script></p>\n"
      "<table id=\"status\" border=\"1\" cellspacing=\"0\" cellpadding=\"2\" width=\"100%\">\n"
      "<tr><th>DEVICE</th><th>DESCRIPTION</th><th>LOCATION</th><th>STATUS</th></tr>\n"
      "<script language=\"JavaScript\" type=\"text/javascript\">draw_units();</script>\n"
      "</table>\n"
      "</BODY>\n"
      "<HEAD>\n"
      "<meta http-equiv=\"Pragma\" content=\"no-cache\">\n"
      "<meta http-equiv=\"Expires\" content=\"-1\">\n"
      "</HEAD>\n"
      "</HTML>\n";
  return out;
}

int write_html_page(dimg::molvo_def* img, const std::string& path, std::time_t now, std::string* error,
                    const unit_contacts* contacts) {
  const std::string page = render_html(img, now, current_zone(now), contacts);
  // O_TRUNC replaces the previous page. O_NOFOLLOW makes the open fail when the final path
  // component is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = "FTP - can not open web html file";
    return -1;
  }
  std::size_t done = 0;
  // Loops over short writes and retries on EINTR; a zero or failed write stops the loop, and the
  // check after it reports the shortfall.
  while (done < page.size()) {
    ssize_t w = ::write(fd, page.data() + done, page.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  // A short write and a failed close both give -1 with the same close message; the function
  // returns 0 only when every byte was written and closed.
  const bool ok = done == page.size();
  if (::close(fd) != 0 || !ok) {
    if (error) *error = "FTP - can not close web html file";
    return -1;
  }
  return 0;
}

// Refuses names that fail plain_file_name, names longer than kMaxName, and any name once
// kMaxEntries are listed. A refused name leaves the list unchanged.
bool upload_list::add(const std::string& name) {
  if (!plain_file_name(name) || name.size() > kMaxName || names.size() >= kMaxEntries) return false;
  names.push_back(name);
  return true;
}

// Returns the cards in a fixed order: index, alarm summary, unit list, one alarm card per unit,
// then each environment card followed by its IP cards, with the entry card last. write_wml_deck
// relies on the entry card being last.
std::vector<wml_card> render_wml(dimg::molvo_def* img, const std::string& base, const unit_contacts* contacts) {
  img->units[0].in_use = 1;
  std::vector<wml_card> cards;
  const std::string idx = "RM1mawl" + base + ".wml";
  const std::string sum = "RM2aswl" + base + ".wml";
  const std::string full = "RM2fswl" + base + ".wml";
  // For example, with base "site", unit 3 and suffix "b" this gives RM3enwl_site_3b.wml.
  auto unit_file = [&](const char* kind, int u, const char* suffix) {
    return std::string(kind) + "_" + base + "_" + std::to_string(u) + suffix + ".wml";
  };
  auto name13 = [](const auto& field) { return wml_name(dimg::read_text(field)); };

  // 1. Index.
  {
    std::string t = kWmlHead + card_open("rm_card1", "QELnolt");
    t += "<a href=\"" + full + "\">Full status</a><br/>\n";
    t += "<a href=\"" + sum + "\">Alarm sum</a><br/>\n";
    t += kCardClose;
    cards.push_back({idx, t});
  }
  // 2. Alarm summary.
  {
    std::string t = kWmlHead + card_open("rm_al_main", "Alarm sum");
    for (int u = 0; u < dimg::kNumUnits; ++u) {
      const dimg::unit_def& un = img->units[u];
      // Unit 0 is listed even when its in_use is not 1, and the other units only when in_use is
      // exactly 1.
      if (u != 0 && un.in_use != 1) continue;
      const char* word = unit_not_connected(un.status) ? "Not responding" : unit_in_alarm(un) ? "Alarm" : "No Alarm";
      t += name13(un.name) + ":<a href=\"" + unit_file("RM3axwl", u, "") + "\">" + word + "</a><br/>\n";
    }
    t += kCardClose;
    cards.push_back({sum, t});
  }
  // 3. Units.
  {
    std::string t = kWmlHead + card_open("rm_host_units", "Units");
    for (int u = 0; u < dimg::kNumUnits; ++u) {
      const dimg::unit_def& un = img->units[u];
      // The unit list takes only in_use == 1, while the alarm and environment cards below accept
      // any nonzero in_use.
      if (un.in_use != 1) continue;
      t += "<a href=\"" + unit_file("RM3enwl", u, "") + "\">" + name13(un.name) + "</a><br/>\n";
    }
    t += kCardClose;
    cards.push_back({full, t});
  }
  // 4. Alarm cards.
  for (int u = 0; u < dimg::kNumUnits; ++u) {
    const dimg::unit_def& un = img->units[u];
    if (un.in_use == 0) continue;
    const std::string file = unit_file("RM3axwl", u, "");
    const bool lost = unit_not_connected(un.status);
    std::string t = kWmlHead + card_open(file, name13(un.name));
    // A lost unit's card starts with its last contact, and each status below reads Unknown instead
    // of its stored value.
    if (lost) t += "<strong>Not responding</strong><br/>\nLast contact:" + wml_contact(contacts, u) + "<br/>\n";
    t += "<strong>Environment:</strong><br/>\n";
    bool any = false;
    for (const auto& ch : un.channel) {
      if (ch.in_use != 1) continue;
      any = true;
      t += name13(ch.name) + ":" + (lost ? kUnknown : status_word(ch.status)) + "<br/>\n";
    }
    if (!any) t += "none<br/>\n";
    t += "IP alarms:<br/>\n";
    any = false;
    for (const auto& ip : un.ip_alarm) {
      if (ip.in_use != 1) continue;
      any = true;
      t += name13(ip.name) + ":" + (lost ? kUnknown : status_word(ip.status)) + "<br/>\n";
    }
    if (!any) t += "none<br/>\n";
    if (un.pgate_in_use != 0 && un.node_support_level != 0) {
      t += name13(un.pgate_name) + ":<br/>\n";
      // A lost unit shows Unknown; otherwise a pgate status of 11 reads "Not respond." and any
      // other status reads "Normal".
      t += std::string(lost ? kUnknown : un.pgate_status == 11 ? "Not respond." : "Normal") + ":<br/>\n";
    }
    t += kCardClose;
    cards.push_back({file, t});
  }
  // 5. Environment cards with their IP cards.
  for (int u = 0; u < dimg::kNumUnits; ++u) {
    const dimg::unit_def& un = img->units[u];
    if (u != 0 && un.in_use == 0) continue;
    const std::string file = unit_file("RM3enwl", u, "");
    const bool lost = unit_not_connected(un.status);
    std::string t = kWmlHead + card_open(file, name13(un.name));
    if (lost) t += "<strong>Not responding</strong><br/>\nLast contact:" + wml_contact(contacts, u) + "<br/>\n";
    t += "<strong>Environment:</strong><br/>\n";
    for (const auto& ch : un.channel) {
      if (ch.in_use != 1) continue;
      // The values of a lost unit are the last it sent: never shown as live.
      t += name13(ch.name) + ":" + (lost ? kUnknown : status_word(ch.status)) + "<br/>\n" +
           (lost ? "Last:" : "") + wml_value(ch) + "<br/>\n";
    }
    if (un.in_use != 0 && un.pgate_in_use != 0) {
      t += "<strong>ZezerEdud</strong><br/><br/>\n" + name13(un.pgate_name) + "<br/>\n";
      if (lost) t += "Last contact:" + wml_contact(contacts, u) + "<br/>\n";
      // Version 1 pgates report volts, amps and watts per outlet; other versions report one set of
      // totals followed by the outlet states.
      if (un.pgate_version == 1) {
        for (const auto& ol : un.pgate_outlet) {
          t += name13(ol.name) + ":" + outlet_word(ol.state) + "<br/>\n";
          t += "Volts=" + fmt("%4.0f", ol.volts) + "<br/>\n";
          t += "Amps=" + fmt("%3.1f", ol.amps) + "<br/>\n";
          t += "Watts=" + fmt("%4.1f", ol.watts) + "<br/>\n";
        }
      } else {
        t += "Volts=" + fmt("%4.0f", un.pgate_volts) + "<br/>\n";
        t += "Amps=" + fmt("%3.1f", un.pgate_amps) + "<br/>\n";
        t += "Watts=" + fmt("%4.1f", un.pgate_watts) + "<br/>\n";
        for (const auto& ol : un.pgate_outlet) t += name13(ol.name) + ":" + outlet_word(ol.state) + "<br/>\n";
      }
    }
    std::vector<wml_card> ip_cards;
    // IP alarms 0-31 go to a card with suffix "b" and 32-63 to one with suffix "c". A half with no
    // alarm in use gets neither a card nor a link.
    for (int half = 0; half < 2; ++half) {
      bool any = false;
      for (int a = half * 32; a < half * 32 + 32; ++a) any = any || un.ip_alarm[a].in_use == 1;
      if (!any) continue;
      const std::string ipfile = unit_file("RM3enwl", u, half == 0 ? "b" : "c");
      t += std::string("<a href=\"") + ipfile + "\">" + (half == 0 ? "IP's 1-32:" : "IP's 33-64:") + "</a><br/>\n";
      std::string it = kWmlHead + card_open(ipfile, name13(un.name));
      if (lost) it += "<strong>Not responding</strong><br/>\nLast contact:" + wml_contact(contacts, u) + "<br/>\n";
      it += "<strong>IP's:</strong><br/>\n";
      for (int a = half * 32; a < half * 32 + 32; ++a) {
        const dimg::ip_alarm_def& ip = un.ip_alarm[a];
        if (ip.in_use != 1) continue;
        it += name13(ip.name) + "<br/>\n";
        it += "IP address:" + common::dotted_ipv4(ip.ip_address) + "<br/>\n";
        it += std::string(lost ? kUnknown : status_word(ip.status)) + "<br/>\n";
        it += "Last response:" + wml_time(ip.last_response) + "<br/>\n";
        it += "Last alarm:" + wml_time(ip.last_alarm) + "<br/>\n";
        it += "Last ack:" + wml_time(ip.last_ack) + "<br/>\n";
      }
      it += kCardClose;
      ip_cards.push_back({ipfile, it});
    }
    t += kCardClose;
    cards.push_back({file, t});
    // Each IP card follows the environment card that links to it.
    for (auto& c : ip_cards) cards.push_back(std::move(c));
  }
  // 6. Entry card.
  {
    std::string t =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" \"http://www.wapforum.org/DTD/wml_1.1.xml\">\n"
        "<wml> \n";
    // The entry card carries no content; it only jumps to the index card when its timer fires.
    t += "<card id=\"Intro\" title=\"QELnolt\" ontimer=\"" + idx + "\">\n";
    t += "<timer value=\"1\"/>\n<p>\n</p>\n</card>\n</wml>\n";
    // The entry card is named after the base alone and is pushed last, as write_wml_deck expects.
    cards.push_back({base + ".wml", t});
  }
  return cards;
}

// Writes each card into dir and returns how many were written. Every failure is logged and
// skipped, so the other cards are still written. Only cards written in full stay in the list for
// upload.
int write_wml_deck(dimg::molvo_def* img, const std::string& base, const std::string& dir, upload_list& list,
                   std::vector<std::string>* log, const unit_contacts* contacts) {
  auto say = [&](const std::string& line) {
    if (log) log->push_back(line);
  };
  const std::vector<wml_card> cards = render_wml(img, base, contacts);
  int written = 0;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const wml_card& card = cards[i];
    // The entry card is the last one render_wml returns, and its open failure gets its own
    // message.
    const bool entry = i + 1 == cards.size();
    // The name is listed before the write, so each failure below must pop it again.
    if (!list.add(card.file)) {
      say("FTP - refusing WML file name " + card.file);
      continue;
    }
    const std::string path = dir + "/" + card.file;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      // The pop is correct here because add has just pushed this card's name onto the back of the
      // list.
      list.names.pop_back();
      say(entry ? std::string("FTP - can not wap indx open file") : "FTP - can not open " + card.file);
      continue;
    }
    std::size_t done = 0;
    while (done < card.text.size()) {
      ssize_t w = ::write(fd, card.text.data() + done, card.text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0 || done != card.text.size()) {
      // A cut card is not sent; it would replace a good one on the server.
      say("FTP - can not close file");
      // The name is removed and the partly written file deleted, so neither the list nor the
      // directory keeps a cut card.
      list.names.pop_back();
      ::unlink(path.c_str());
      continue;
    }
    ++written;
  }
  return written;
}

}  // namespace pubsite

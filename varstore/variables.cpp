/*
 * Moves variable values between the device image and the configuration and defaults files. set and
 * reset_default change one field in the image through Image::write and then update the
 * configuration file. save copies image values into that file. init, stored_value and load_all
 * read the files into the image, with a configuration value winning over a non-empty default.
 * Every method works on the one shared Image reference and the two directories given to the
 * constructor. load_all builds its image in a private buffer through a second Variables object and
 * publishes it with a single copy.
 */
#include "varstore/variables.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/files.h"
#include "common/sandbox.h"
#include "common/settings_file.h"
#include "varstore/noltconf.h"
#include "common/library_log.h"

namespace varstore {
namespace {

// Values longer than this are cut: parse_variable_line keeps at most 4096 characters, and
// cut_value keeps at most 4095, so a 5000-character value ends up as 4095.
constexpr std::size_t kMaxValue = 4096;
// Separates the lines of a record reply. save and reset_default strip the final separator with
// resize(size - 2), so those two places depend on it being exactly two bytes.
const char kSeparator[] = "\x07\x02";

// Files of the start-up load, in order (slave.N and profile.N expanded).
std::vector<std::string> load_order() {
  // The same list is used for both directories. Because each image write replaces the field, the
  // order only matters for a key that appears in more than one file; then the later file wins.
  std::vector<std::string> names = {"sys_main"};
  for (int u = 0; u < dimg::kNumUnits; ++u) names.push_back("slave." + std::to_string(u));
  for (int p = 0; p < dimg::kNumProfiles; ++p) names.push_back("profile." + std::to_string(p));
  for (const char* n : {"classes", "powergates", "templates", "cameras", "network_settings", "reports",
                        "enterprise"}) {
    names.push_back(n);
  }
  return names;
}

// Replies of set to non-text fields are cut to this length.
constexpr std::size_t kMaxSetReply = 191;

std::string cut_value(std::string v) {
  if (v.size() >= kMaxValue) v.resize(kMaxValue - 1);
  return v;
}

// The one way a change that is in the image but not in its variable file is
// answered (set, save, default): the reply's lines, then kNotSavedLine in
// place of an OK; the log names `what` ("set of variable '2 1 3 name'"). A
// record's lines travel one per packet (0x07 0x02 between them), and so
// does the error line after them.
std::string not_saved(const std::string& what, std::string reply, bool record_lines) {
  common::vlog(1, "ERROR %s made but not saved\n", what.c_str());
  // With an empty reply no separator is added, so the result is the error line alone.
  if (record_lines && !reply.empty()) reply += kSeparator;
  return reply + kNotSavedLine;
}

// "record 2 1 3", for the log.
std::string record_name(int section, int slave, int channel) {
  return "record " + std::to_string(section) + " " + std::to_string(slave) + " " + std::to_string(channel);
}

}  // namespace

bool parse_variable_line(const std::string& raw, int* section, int* slave, int* channel, std::string* name,
                         std::string* value) {
  // Works on a copy because the first '=' becomes a blank, which lets "%63s" stop at the end of
  // the name. Example: "0 0 0 time_zone=5" becomes "0 0 0 time_zone 5", giving 0, 0, 0 and
  // "time_zone", and %n, read after the trailing blanks, points at "5". When sscanf stops before
  // reaching %n, n stays -1 and the line is refused.
  std::string line = raw;
  const std::size_t eq = line.find('=');
  if (eq != std::string::npos) line[eq] = ' ';
  char name_buf[64] = "";
  int n = -1;
  if (std::sscanf(line.c_str(), "%2d %3d %2d %63s %n", section, slave, channel, name_buf, &n) < 4 || n < 0) {
    return false;
  }
  *name = name_buf;
  *value = line.substr(static_cast<std::size_t>(n), kMaxValue);
  return true;
}

Dirs read_dirs() {
  // Only the two directories are taken from the parsed configuration.
  const NoltConf c = read_nolt_conf(0);
  Dirs d;
  d.defaultdir = c.defaultdir;
  d.rootdir = c.rootdir;
  return d;
}

Variables::Variables(Image& image, Dirs dirs) : image_(image), dirs_(std::move(dirs)) {}

// Several sections share a file, so the slave number matters only for the per-unit and per-profile
// files. For example, (kSecUnits, 3) gives "slave.3", while any system, datalog, holidays or
// security record gives "sys_main".
std::string Variables::conf_name(int section, int slave) {
  switch (section) {
    case dimg::kSecSystem:
    case dimg::kSecDatalog:
    case dimg::kSecHolidays:
    case dimg::kSecSecurity:
      return "sys_main";
    case dimg::kSecChannels:
    case dimg::kSecIpAlarms:
    case dimg::kSecUnits:
      return "slave." + std::to_string(slave);
    case dimg::kSecProfiles:
    case dimg::kSecContacts:
      return "profile." + std::to_string(slave);
    case dimg::kSecClasses:
      return "classes";
    case dimg::kSecOutlets:
      return "powergates";
    case dimg::kSecInputTemplates:
      return "templates";
    case dimg::kSecCameras:
      return "cameras";
    case dimg::kSecNetwork:
      return "network_settings";
    case dimg::kSecReports:
      return "reports";
    case dimg::kSecEnterprise:
      return "enterprise";
    default:
      return "";
  }
}

// Profiles and contacts of every profile take their defaults from "profile.0", and classes take
// theirs from "sys_main". For example, (kSecProfiles, 7) gives "profile.0" here but "profile.7"
// from conf_name.
std::string Variables::defaults_name(int section, int slave) {
  if (section == dimg::kSecProfiles || section == dimg::kSecContacts) return "profile.0";
  if (section == dimg::kSecClasses) return "sys_main";
  return conf_name(section, slave);
}

std::string Variables::conf_path(int section, int slave) const {
  const std::string n = conf_name(section, slave);
  // An unknown section keeps the empty name instead of becoming the bare directory, so callers can
  // test the result with empty().
  return n.empty() ? n : common::host_path(dirs_.rootdir + n);
}

std::string Variables::defaults_path(int section, int slave) const {
  const std::string n = defaults_name(section, slave);
  return n.empty() ? n : common::host_path(dirs_.defaultdir + n);
}

void Variables::make_dirs() const {
  common::make_dirs(common::host_path(dirs_.rootdir));
  common::make_dirs(common::host_path(dirs_.defaultdir));
}

// The checks run in this order: unknown field or record, then read-only, then a refused value. The
// file is touched only after the image has accepted the value, so any refusal leaves both the
// image and the file unchanged.
std::string Variables::set(int section, int slave, int channel, std::string_view name, std::string_view value) {
  const std::string key = variable_key(section, slave, channel, name);
  const std::string v(value);
  common::vlog(4, "setvalue: %s %s\n", key.c_str(), v.c_str());
  const Field* f = find_field(section, name);
  if (f == nullptr || image_.record(section, slave, channel) == nullptr) {
    common::vlog(1, "ERROR variable '%s' definition not found!\n", key.c_str());
    return key + "\nERROR variable definition not found!\n";
  }
  if (f->access == dimg::kAccessReadOnly) {
    common::vlog(1, "ERROR variable '%s' is read only\n", key.c_str());
    return key + "\nERROR variable is read only\n";
  }
  if (!image_.write(section, *f, slave, channel, value)) {
    common::vlog(1, "ERROR writing to shared memory variable '%s'\n", key.c_str());
    return key + "\nERROR writing to shared memory\n";
  }
  std::string shown = v;
  // Mirrors the cut that text_to_value makes to text fields, so the reply and the file show what
  // the image holds. With width 8, "ABCDEFGHIJ" is stored and reported as "ABCDEFGH".
  if (f->type == dimg::kTypeText && shown.size() > static_cast<std::size_t>(f->width)) {
    shown.resize(static_cast<std::size_t>(f->width));
  }
  bool saved = true;
  if (is_stored(f->access)) {
    // The file always names the field as the registry does, whatever case
    // the client used, so that later lookups find the one line.
    saved = common::WriteSetting(conf_path(section, slave), variable_key(section, slave, channel, f->name), shown) == 0;
    // The flag is raised even when the file write failed, because the image already holds the new
    // value.
    if (f->access != dimg::kAccessNoUpdate) image_.raise_update_flag(section, slave, channel);
  }
  std::string reply = key + " " + shown + "\nOK\n";
  if (saved) {
    if (f->type != dimg::kTypeText && reply.size() > kMaxSetReply) reply.resize(kMaxSetReply);
    return reply;
  }
  // The error line is never cut.
  reply = key + " " + shown + "\n";
  // Leaves room for the 49-character kNotSavedLine, so that the whole non-text reply stays within
  // 191: the value part is cut to 142 characters. Text replies are never cut.
  const std::size_t room = kMaxSetReply - std::strlen(kNotSavedLine);
  if (f->type != dimg::kTypeText && reply.size() > room) reply.resize(room);
  return not_saved("set of variable '" + key + "'", reply, false);
}

std::string Variables::stored_value(int section, int slave, int channel, std::string_view name) const {
  common::vlog(4, "getvalue_conf_raw: %d %d %d %.*s\n", section, slave, channel, static_cast<int>(name.size()),
       name.data());
  const std::string conf = conf_path(section, slave);
  if (conf.empty()) return "";
  const std::string key = variable_key(section, slave, channel, name);
  // An empty configuration value counts as missing, so it can never hide a non-empty default.
  std::string v = common::ReadString(conf, key, "");
  if (v.empty()) v = common::ReadString(defaults_path(section, slave), key, "");
  return cut_value(std::move(v));
}

// Counts only the lines that the image accepted. Refused values, unknown fields and malformed
// lines are skipped without ending the load.
int Variables::load_file(const std::string& path) {
  std::string bytes;
  if (!common::read_whole_file(path, &bytes)) {
    common::vlog(4, "  Could Not Open '%s'\n", path.c_str());
    return -1;
  }
  common::vlog(6, "  '%s' opened\n", path.c_str());
  int applied = 0;
  const common::SettingsText text(bytes);
  std::string name, value;
  for (const std::string& line : text.lines()) {
    common::vlog(7, "  Read string '%s'\n", line.c_str());
    int section = -1, slave = -1, channel = -1;
    if (!parse_variable_line(line, &section, &slave, &channel, &name, &value)) continue;
    // Checked before the field lookup, so records beyond the layout are logged at level 2 rather
    // than dropped without a trace.
    if (!dimg::index_in_bounds(section, slave, channel)) {
      common::vlog(2, "  Skipping '%d %d %d %s': outside the image\n", section, slave, channel, name.c_str());
      continue;
    }
    const Field* f = find_field(section, name);
    if (f == nullptr) continue;
    if (image_.write(section, *f, slave, channel, value)) ++applied;
  }
  return applied;
}

void Variables::load_all() {
  if (image_.base() == nullptr) return;
  // The image is built aside and copied in at once: the other programs
  // attached to it never see it empty or half loaded (they would drop the
  // sessions, nodes and alarms of records that seem to be gone).
  std::vector<uint8_t> fresh(dimg::kImageSize, 0);
  // The staging image borrows the zero-filled buffer, and loader writes into it with the same
  // directories as this object.
  Image staging(fresh.data());
  Variables loader(staging, dirs_);
  const std::vector<std::string> names = load_order();
  // Defaults are applied first and the configuration second, so a configured value overwrites its
  // default. A file that cannot be opened returns -1 and is simply passed over.
  for (const std::string& n : names) loader.load_file(common::host_path(dirs_.defaultdir + n));
  for (const std::string& n : names) loader.load_file(common::host_path(dirs_.rootdir + n));

  // If the registry has no "valid" field the scan never runs, any_valid stays false, and
  // default_profile is loaded on every start.
  const Field* valid = find_field(dimg::kSecProfiles, "valid");
  bool any_valid = false;
  for (int p = 0; p < dimg::kNumProfiles && valid != nullptr && !any_valid; ++p) {
    const uint8_t* rec = static_cast<const uint8_t*>(staging.record(dimg::kSecProfiles, p, 0));
    // The scan stops at the first profile whose valid byte is exactly 1.
    any_valid = rec[valid->offset] == 1;
  }
  if (!any_valid) {
    common::vlog(1, "No profiles are loaded, loading default profile.\n");
    // Loaded last, so its values overwrite whatever the profile files left in the staging image.
    loader.load_file(common::host_path(dirs_.defaultdir + "default_profile"));
  }
  std::memcpy(image_.base(), fresh.data(), dimg::kImageSize);

  // The flags are raised on the live image only after the copy, so every record they announce
  // already holds its loaded values. Each record within bound1 × bound2 of each flagged section is
  // covered.
  for (int s = 0; s < dimg::kNumSections; ++s) {
    if (!group(s)->has_update_flag) continue;
    const dimg::SectionInfo* info = dimg::section_info(s);
    for (int a = 0; a < info->bound1; ++a) {
      for (int b = 0; b < info->bound2; ++b) image_.raise_update_flag(s, a, b);
    }
  }
}

Outcome Variables::save(int section, int slave, int channel, std::string_view name) {
  Outcome out;
  const std::string nm(name);
  common::vlog(3, "Running save_variables for: %d %d %d %s\n", section, slave, channel, nm.c_str());
  const std::string file = conf_path(section, slave);
  if (file.empty()) {
    common::vlog(2, "no file name for %d %d %d\n", section, slave, channel);
    return out;
  }
  if (image_.record(section, slave, channel) == nullptr) return out;
  const Group* g = group(section);

  if (!name.empty()) {
    common::vlog(2, "  Saving explicit variable: %d %d %d %s\n", section, slave, channel, nm.c_str());
    const Field* f = find_field(section, name);
    if (f == nullptr) return out;
    const std::string key = variable_key(section, slave, channel, f->name);
    // Cannot be nullopt, because the record was checked above.
    const std::string value = *image_.read(section, *f, slave, channel);
    // A field that is not stored counts as a success and is still listed with its image value.
    out.ok = true;
    if (is_stored(f->access)) {
      out.ok = common::WriteString(file, key, value) == 0;
      if (out.ok) common::vlog(4, "  Saved %s %s\n", key.c_str(), value.c_str());
    } else {
      common::vlog(5, "  Skipping %s (Flagged NO_SAVE)\n", key.c_str());
    }
    out.reply = key + " " + value + "\n";
    if (!out.ok) out.reply = not_saved("save of variable '" + key + "'", out.reply, false);
    // Raised even when the field was not stored or the write failed, unless the access code is
    // kAccessNoUpdate.
    if (f->access != dimg::kAccessNoUpdate) image_.raise_update_flag(section, slave, channel);
    return out;
  }

  common::vlog(2, "  Saving variable section: %d %d %d\n", section, slave, channel);
  bool refused = false;
  // All fields are written in one replacement. A value that t.write refuses (one holding a line
  // break) marks the save as failed, but the remaining fields are still written.
  const int rc = common::edit_settings_file(file, [&](common::SettingsText& t) {
    for (const Field& f : g->fields) {
      const std::string key = variable_key(section, slave, channel, f.name);
      const std::string value = *image_.read(section, f, slave, channel);
      if (is_stored(f.access)) {
        if (t.write(key, value)) {
          common::vlog(4, "  Saved %s %s\n", key.c_str(), value.c_str());
        } else {
          refused = true;
          common::vlog(1, "  Not saved %s: the value holds a line break\n", key.c_str());
        }
      } else {
        common::vlog(5, "  Skipping %s (Flagged NO_SAVE)\n", key.c_str());
      }
      // Every field is listed, stored or not. The final separator is removed after the loop, and a
      // group with no fields gives an empty reply.
      out.reply += key + " " + value + "\n" + kSeparator;
    }
    return true;
  });
  if (out.reply.size() >= 2) out.reply.resize(out.reply.size() - 2);
  out.ok = rc == 0 && !refused;
  if (!out.ok) out.reply = not_saved("save of " + record_name(section, slave, channel), out.reply, true);
  image_.raise_update_flag(section, slave, channel);
  return out;
}

Outcome Variables::reset_default(int section, int slave, int channel, std::string_view name) {
  Outcome out;
  const std::string nm(name);
  common::vlog(3, "Resetting %d %d %d '%s' to defaults.\n", section, slave, channel, nm.c_str());
  const std::string file = conf_path(section, slave);
  if (file.empty()) return out;

  if (!name.empty()) {
    const Field* f = find_field(section, name);
    // The reply uses the name as the client gave it, while reg_key below uses the registry
    // spelling that set and save write to the file.
    const std::string key = variable_key(section, slave, channel, name);
    if (f == nullptr || image_.record(section, slave, channel) == nullptr) {
      out.reply = "ERROR " + key + " not found\n";
      return out;
    }
    if (!is_stored(f->access)) {
      common::vlog(1, "ERROR variable '%s' is read only\n", key.c_str());
      out.reply = key + "\nERROR variable is read only\n";
      return out;
    }
    const std::string reg_key = variable_key(section, slave, channel, f->name);
    const bool saved = common::edit_settings_file(file, [&](common::SettingsText& t) { return t.remove(reg_key); }) == 0;
    // A configuration line that could not be removed still holds the old
    // value: the default then comes from the defaults file alone.
    const std::string value = saved ? stored_value(section, slave, channel, f->name)
                                    : cut_value(common::ReadString(defaults_path(section, slave), reg_key, ""));
    // The image is written even when the file could not be changed; ok needs both steps to
    // succeed.
    out.ok = image_.write(section, *f, slave, channel, value) && saved;
    out.reply = key + " " + value + "\n";
    if (!saved) out.reply = not_saved("default of variable '" + key + "'", out.reply, false);
    return out;
  }

  if (image_.record(section, slave, channel) == nullptr) return out;
  const Group* g = group(section);
  bool keep_serial = false;
  if (section == dimg::kSecChannels) {
    const Field* level = find_field(dimg::kSecUnits, "node_support_level");
    const auto* unit = static_cast<const uint8_t*>(image_.record(dimg::kSecUnits, slave, 0));
    // For a channel whose unit has node_support_level 3, wireless_sn is kept out of both the
    // removal and the rewrite.
    keep_serial = level != nullptr && unit[level->offset] == 3;
  }
  const auto skipped = [&](const Field& f) {
    return !is_stored(f.access) || (keep_serial && std::strcmp(f.name, "wireless_sn") == 0);
  };
  // All stored lines of the record leave the configuration file in one
  // replacement; the values then come from what is left and the defaults.
  std::string remaining;
  // The callback returns whether anything was removed and keeps a copy of the remaining text, so
  // the values below are read from memory without opening the file again.
  const int rc = common::edit_settings_file(file, [&](common::SettingsText& t) {
    bool changed = false;
    for (const Field& f : g->fields) {
      if (!skipped(f)) changed = t.remove(variable_key(section, slave, channel, f.name)) || changed;
    }
    remaining = t.bytes();
    return changed;
  });
  std::string defaults_bytes;
  // A defaults file that cannot be read leaves the text empty; every field then gets "" and is
  // zero-filled by the write.
  common::read_whole_file(defaults_path(section, slave), &defaults_bytes);
  const common::SettingsText conf_text(remaining), defaults_text(defaults_bytes);

  out.ok = rc == 0;
  for (const Field& f : g->fields) {
    const std::string key = variable_key(section, slave, channel, f.name);
    if (!is_stored(f.access)) continue;
    if (keep_serial && std::strcmp(f.name, "wireless_sn") == 0) {
      common::vlog(2, "Skipping reset of %s for unit %d, channel %d\n", f.name, slave, channel);
      continue;
    }
    std::string value = conf_text.read(key).value_or("");
    if (value.empty()) value = defaults_text.read(key).value_or("");
    value = cut_value(std::move(value));
    if (value.empty()) common::vlog(4, "No default loaded for %s, using all zeros\n", key.c_str());
    if (!image_.write(section, f, slave, channel, value)) out.ok = false;
    out.reply += key + " " + value + "\n" + kSeparator;
  }
  if (out.reply.size() >= 2) out.reply.resize(out.reply.size() - 2);
  // The image has already been reset at this point, so only the file is stale and the reply says
  // so.
  if (rc != 0) {
    out.ok = false;
    out.reply = not_saved("default of " + record_name(section, slave, channel), out.reply, true);
  }
  return out;
}

Outcome Variables::init(int section, int slave, int channel) {
  Outcome out;
  common::vlog(4, "Reloading %d %d %d\n", section, slave, channel);
  if (image_.record(section, slave, channel) == nullptr) return out;
  const Group* g = group(section);
  out.ok = true;
  // Only stored fields are reloaded, and each is read through stored_value (configuration first,
  // then defaults). A value the image refuses clears ok but does not stop the loop.
  for (const Field& f : g->fields) {
    if (!is_stored(f.access)) continue;
    const std::string value = stored_value(section, slave, channel, f.name);
    if (!image_.write(section, f, slave, channel, value)) out.ok = false;
  }
  common::vlog(4, "  Building init response for %d %d %d\n", section, slave, channel);
  // Every field is listed, including those not stored. Unlike save and reset_default, init keeps
  // the separator after the last line.
  for (const Field& f : g->fields) {
    const std::string key = variable_key(section, slave, channel, f.name);
    const std::string value = *image_.read(section, f, slave, channel);
    common::vlog(5, "    Read from mem: %s=%s\n", key.c_str(), value.c_str());
    out.reply += key + " " + value + "\n" + kSeparator;
  }
  image_.raise_update_flag(section, slave, channel);
  return out;
}

}  // namespace varstore

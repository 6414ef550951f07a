// Variables of the device image and their files: the client "set", the
// stored value of a variable, loading the variable files into the image, and
// "save", "default" and "init" of a record or one field.
//
// Each section is stored in one file per record group, under the
// configuration directory (values set by people) and the defaults directory
// (factory values); a line is "<section> <slave> <channel> <name>=<value>"
// with the value's text form (registry.h). Stored values of the
// configuration directory override the defaults.
//
// Files are written through confintf (atomic replacement under the
// directory lock); a whole record is written in one replacement.
#pragma once

#include <string>
#include <string_view>

#include "varstore/registry.h"

namespace varstore {

// The two directories, as the system names them (with their final "/");
// they are opened through common::host_path.
struct Dirs {
  std::string rootdir = "/nolt/conf/";        // configuration directory
  std::string defaultdir = "/nolt/defaults/";  // defaults directory
};

// The directories named by "rootdir" and "defaultdir" in /nolt/nolt.conf,
// with the defaults above for missing keys.
Dirs read_dirs();

// Splits a variable line "<section> <slave> <channel> <name>=<value>" (the
// first "=" read as a blank; at most 2, 3 and 2 digits; the value is what
// follows the blanks after the name, at most 4096 characters). False when
// the four address items are not there. Indices are not checked.
bool parse_variable_line(const std::string& line, int* section, int* slave, int* channel, std::string* name,
                         std::string* value);

// Result of save, default and init.
// The last line of a reply whose change is in the image but could not be
// written to its variable file: a restart loses it.
constexpr const char* kNotSavedLine = "ERROR the change was made but could not be saved\n";

struct Outcome {
  std::string reply;  // the reply text for the PC client
  bool ok = false;    // the record (and field) exist and every file write that
                      // was due succeeded (record commands exit 0 only then)
};

class Variables {
 public:
  Variables(Image& image, Dirs dirs = {});

  Image& image() { return image_; }
  const Dirs& dirs() const { return dirs_; }

  // File names ("sys_main", "slave.3", "profile.7", ...) of a record in the
  // configuration and the defaults directory; "" for a section outside 0-15.
  static std::string conf_name(int section, int slave);
  static std::string defaults_name(int section, int slave);
  // The paths to open; "" for a section outside 0-15.
  std::string conf_path(int section, int slave) const;
  std::string defaults_path(int section, int slave) const;

  // Creates both directories (mode 0755).
  void make_dirs() const;

  // The client "set". Replies:
  //   "<key> <value>\nOK\n"                      written (text cut to the width;
  //                                              other replies cut to 191 chars)
  //   "<key>\nERROR variable definition not found!\n"  unknown field or record
  //   "<key>\nERROR variable is read only\n"    access code 0
  //   "<key>\nERROR writing to shared memory\n"  value refused
  //   "<key> <value>\n" + kNotSavedLine          in the image, but the
  //                                              configuration file could not be written
  // Access codes 1-3 also store the value in the configuration file, and 1
  // and 3 raise the record's update flag; access code 4 changes memory only.
  std::string set(int section, int slave, int channel, std::string_view name, std::string_view value);

  // The stored text of a variable: the configuration file's value, or, when
  // that is missing or empty, the defaults file's; "" when neither has it.
  std::string stored_value(int section, int slave, int channel, std::string_view name) const;

  // Applies every valid line of a variable file to the image (side effects
  // included, access codes not consulted). Lines with an unknown field, a
  // section outside 0-15 or indices outside the layout are skipped. Returns
  // the number of lines applied, -1 when the file cannot be opened.
  int load_file(const std::string& path);

  // Rebuilds the image from the variable files: zero, defaults, then the
  // configuration, then default_profile when no profile is valid, then every
  // update flag raised.
  void load_all();

  // "save": a field (name given) or every field of the record from the image
  // into the configuration file. Reply: "<key> <value>\n" per field, joined by
  // the bytes 0x07 0x02; empty for an unknown field or record. When the file
  // could not be written, kNotSavedLine follows (after 0x07 0x02 for a
  // record) and the outcome is not ok.
  Outcome save(int section, int slave, int channel, std::string_view name);

  // "default": a field (name given) or every stored field of the record back
  // to its stored default: removed from the configuration file and written
  // into the image. Reply lines as save's; "ERROR <key> not found\n" for an
  // unknown field; "<key>\nERROR variable is read only\n" for a field that is
  // not stored (access 0 or 4). A field whose configuration line could not be
  // removed gets its default value from the defaults file in the image and
  // the reply "<key> <value>\n" + kNotSavedLine (not ok). A whole record
  // whose lines could not be removed is defaulted in the image all the
  // same, and its lines are followed by 0x07 0x02 and kNotSavedLine.
  Outcome reset_default(int section, int slave, int channel, std::string_view name);

  // "init": every stored field of the record reloaded from the files, then
  // every field's value listed; each line is followed by 0x07 0x02.
  Outcome init(int section, int slave, int channel);

 private:
  Image& image_;
  Dirs dirs_;
};

}  // namespace varstore

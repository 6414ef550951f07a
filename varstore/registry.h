// The variable registry of the PC servers: every registered field of the
// device image as a named variable of its section ("group" 0-15), the text
// form of its value, and the image handle that reads and writes variables.
//
// The registry is a view of dimg::kFields: offsets, widths, types and access
// codes come from that table; only the order in which the PC protocol lists
// the fields of a group is kept here.
//
// A variable is addressed by (section, slave, channel, name): the section
// number, the first index (unit, profile, class, ... number) and the second
// index (channel, IP alarm, outlet or contact number; 0 where the section has
// one index). Its key text is "%d %d %d %s".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/device_image/layout.h"

namespace varstore {

// One registered field.
struct Field {
  const char* name;  // registry name (at most 23 characters)
  int offset;        // inside the record
  int type;          // dimg::FieldType 0-5
  int width;         // bytes
  int access;        // dimg::FieldAccess 0-4
};

// One section of the image as the PC servers see it.
struct Group {
  int number;
  const char* name;         // "system", "channels", ...
  const char* description;  // "Main System Programming", ...
  bool has_update_flag;
  int update_flag_offset;   // inside one record; 0 when there is none
  std::vector<Field> fields;  // in listing order
};

// The group of a section; nullptr outside 0-15.
const Group* group(int section);

// A field of a section by name, compared without regard to case; nullptr
// when unknown or for a section outside 0-15.
const Field* find_field(int section, std::string_view name);

// "%d %d %d %s".
std::string variable_key(int section, int slave, int channel, std::string_view name);

// True when the access code lets the value be stored in the variable files
// (1, 2, 3).
constexpr bool is_stored(int access) { return access >= 1 && access <= 3; }

// The text form of the field of the record at `record`: text up to the first
// NUL, floats "%.1f", integers in decimal, byte strings as "%02X" per byte.
// nullopt for a type code outside 0-5.
std::optional<std::string> value_to_text(const Field& f, const void* record);

// Converts `text` into the field of the record at `record`. False (field
// untouched) when the text is refused: a float out of range or NaN, a
// uint16 above 65534, a uint32 of 4294967295 or out of range, or any text
// holding CR or LF. Text is cut to the width and NUL-filled; integers parse
// as the C library does (unsigned parses accept a minus sign and wrap at 32
// bits); hexadecimal pairs that are missing or malformed give zero bytes.
// No side effects (see Image::write_field).
bool text_to_value(const Field& f, void* record, std::string_view text);

// The device image as the PC servers use it: a segment attached by id, a
// private block, or a block the caller owns.
class Image {
 public:
  Image() = default;
  // Uses the caller's block of dimg::kImageSize bytes (not freed here).
  explicit Image(void* base);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Attaches segment `shmid`; when that fails (or shmid is -1) allocates a
  // zero-filled private block. True when a segment was attached.
  bool attach(int shmid);
  // Detaches the segment or frees the private block.
  void detach();

  uint8_t* base() const { return base_; }
  bool attached() const { return kind_ == Kind::kSegment; }

  // Address of record (section, slave, channel); nullptr for a section
  // outside 0-15, indices outside the layout's bounds, or no image.
  void* record(int section, int slave, int channel) const;

  // The field's text of record (section, slave, channel); nullopt when the
  // record does not exist.
  std::optional<std::string> read(int section, const Field& f, int slave, int channel) const;

  // text_to_value() into record (section, slave, channel), then, only when
  // the field was written, the side effects of the host's special fields:
  // system `time` sets the clock (common::clock().set_now) and runs
  // /sbin/hwclock --utc --systohc; system `time_server` starts
  // /nolt/sbin/sync-qel-clock in the background; unit 0's `time_zone`
  // relinks /part2/etc2/timezone to the zone file (zones above 63 are logged
  // and leave the link alone); the system smtp fields delete
  // /nolt/etc/msmtp.conf. False when refused or the record does not exist.
  bool write(int section, const Field& f, int slave, int channel, std::string_view text);

  // Sets the record's update byte to 1. 1 when the section has one (and the
  // record exists), else 0.
  int raise_update_flag(int section, int slave, int channel);

  // The "get" reply: "%d %d %d %s %s\n" (key with the name as given, value),
  // or "ERROR Unknown Request (%d %d %d %s)\n" for an unknown field or a
  // record outside the layout.
  std::string get(int section, int slave, int channel, std::string_view name) const;

 private:
  void side_effects(const uint8_t* dest, std::string_view text);

  enum class Kind { kNone, kSegment, kPrivate, kBorrowed };
  uint8_t* base_ = nullptr;
  Kind kind_ = Kind::kNone;
};

}  // namespace varstore

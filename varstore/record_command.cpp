// Record commands: make a record (or one field) of the device image durable,
// set it back to its defaults, or reload it from the variable files.
//
//   shmem_save    <section|inp> <first id> <second id> [field [value]]
//   shmem_default <section|inp> <first id> <second id> [field]
//   shmem_init    <section|inp> <first id> <second id>
//
// The section is its number 0-15 ("inp" is section 2, the channels). With a
// value, shmem_save first writes the value into the field. The segment is
// the one named in /var/tmp/shared_id/id_no; the variable files are those of
// /nolt/nolt.conf's directories. Exit status 0 when the files were written
// (or nothing was due), 1 when the record, the field or a file write failed,
// 2 for a bad command line, 3 when the image cannot be attached.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/device_image/layout.h"
#include "common/secrets.h"
#include "common/shm.h"
#include "varstore/registry.h"
#include "varstore/variables.h"
#include "common/library_log.h"

namespace {

constexpr std::string_view kCommand = SHMEM_COMMAND;

// A plain decimal number (no sign, no blanks) of at most four digits.
bool parse_number(const char* s, int* out) {
  int v = 0;
  int n = 0;
  for (; s[n] != '\0'; ++n) {
    if (s[n] < '0' || s[n] > '9' || n >= 4) return false;
    v = v * 10 + (s[n] - '0');
  }
  if (n == 0) return false;
  *out = v;
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: shmem_%s <section|inp> <first id> <second id>%s\n", SHMEM_COMMAND,
               kCommand == "save" ? " [field [value]]" : kCommand == "default" ? " [field]" : "");
  return 2;
}

// Prints the reply lines without their 0x07 0x02 separators; values of
// secret fields are masked.
void print_reply(const std::string& reply) {
  std::string text;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (reply[i] == '\x07' && i + 1 < reply.size() && reply[i + 1] == '\x02') {
      ++i;
      continue;
    }
    text += reply[i];
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = common::mask_secret_values(text.substr(pos, end - pos));
    std::fputs((line + "\n").c_str(), stdout);
    pos = end + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int max_args = kCommand == "save" ? 6 : kCommand == "default" ? 5 : 4;
  if (argc < 4 || argc > max_args) return usage();
  int section = -1, slave = -1, channel = -1;
  if (std::string_view(argv[1]) == "inp") {
    section = dimg::kSecChannels;
  } else if (!parse_number(argv[1], &section)) {
    return usage();
  }
  if (!parse_number(argv[2], &slave) || !parse_number(argv[3], &channel)) return usage();
  if (!dimg::index_in_bounds(section, slave, channel)) {
    std::fprintf(stderr, "shmem_%s: no record %d %d %d\n", SHMEM_COMMAND, section, slave, channel);
    return 1;
  }
  const std::string field = argc > 4 ? argv[4] : "";
  if (argc > 4 && varstore::find_field(section, field) == nullptr) {
    std::fprintf(stderr, "shmem_%s: section %d has no field %s\n", SHMEM_COMMAND, section, field.c_str());
    return 1;
  }

  std::string error;
  const std::optional<int> shmid = common::read_shm_id_file(&error);
  if (!shmid) {
    std::fprintf(stderr, "shmem_%s: %s\n", SHMEM_COMMAND, error.c_str());
    return 3;
  }
  varstore::Image image;
  if (!image.attach(*shmid)) {
    std::fprintf(stderr, "shmem_%s: cannot attach segment %d\n", SHMEM_COMMAND, *shmid);
    return 3;
  }
  varstore::Variables vars(image, varstore::read_dirs());
  vars.make_dirs();

  varstore::Outcome out;
  if (kCommand == "save") {
    if (argc > 5) {
      const varstore::Field* f = varstore::find_field(section, field);
      if (!image.write(section, *f, slave, channel, argv[5])) {
        std::fprintf(stderr, "shmem_save: value refused for %d %d %d %s\n", section, slave, channel,
                     field.c_str());
        return 1;
      }
    }
    out = vars.save(section, slave, channel, field);
  } else if (kCommand == "default") {
    out = vars.reset_default(section, slave, channel, field);
  } else {
    out = vars.init(section, slave, channel);
  }
  print_reply(out.reply);
  if (!out.ok) {
    std::fprintf(stderr, "shmem_%s: %d %d %d %s not written\n", SHMEM_COMMAND, section, slave, channel,
                 field.c_str());
    return 1;
  }
  return 0;
}

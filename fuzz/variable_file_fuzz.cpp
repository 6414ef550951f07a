// Arbitrary bytes as a variable file or settings file: every line through
// the variable-line parser and, when it names a field of a record inside the
// image, through the text-to-value conversion; the settings editor's
// rewrites must keep their length rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "common/settings_file.h"
#include "varstore/registry.h"
#include "varstore/variables.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> image(dimg::kImageSize, 0);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const common::SettingsText text(bytes);
  check(text.bytes() == bytes);

  int section, slave, channel;
  std::string name, value;
  for (const std::string& line : text.lines()) {
    if (!varstore::parse_variable_line(line, &section, &slave, &channel, &name, &value)) continue;
    check(value.size() <= 4096);
    if (!dimg::index_in_bounds(section, slave, channel)) continue;
    const varstore::Field* f = varstore::find_field(section, name);
    if (f == nullptr) continue;
    void* rec = dimg::record_address(image.data(), section, slave, channel);
    if (varstore::text_to_value(*f, rec, value)) check(varstore::value_to_text(*f, rec).has_value());
  }

  // Rewrites: the first line's text up to "=" as the name, the rest of the
  // input's first line as the value.
  if (!text.lines().empty() && bytes.back() == '\n') {
    const std::string& first = text.lines().front();
    const std::size_t eq = first.find('=');
    const std::string n = first.substr(0, eq == std::string::npos ? 0 : eq);
    if (!n.empty() && first.find('\r') == std::string::npos) {
      common::SettingsText w(bytes);
      const std::string old_value = first.substr(eq + 1);
      const std::string shorter = old_value.substr(0, old_value.size() / 2);
      check(w.write(n, shorter));
      check(w.bytes().size() == bytes.size());
      check(w.read(n).has_value());
      common::SettingsText r(bytes);
      check(r.remove(n));
      check(r.bytes().size() == bytes.size());
    }
  }
  return 0;
}

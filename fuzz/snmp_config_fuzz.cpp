// libFuzzer target: arbitrary text as the SNMP agent's configuration file.
//
// Byte 0 chooses the privacy flag and which passwords are set; the rest is
// the file's text. The loader takes it apart, then the values it found are
// written back. Whatever the text holds, a written file must have exactly
// the directives of its version: one line each, and two or four quotes on
// each user line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "libapicore/services/network_settings.h"

namespace {

class TextSource : public qel::SnmpConfigSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::string read() override { return text_; }
  bool write(const std::string& text) override {
    written = text;
    return true;
  }
  std::string written;

 private:
  std::string text_;
};

void check_written(const qel::SnmpConfig& config, const std::string& text) {
  std::istringstream in(text);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    if (line.rfind("createUser ", 0) == 0) {
      int quotes = 0;
      for (char c : line) quotes += c == '"';
      if (quotes != (config.privacy != 0 ? 4 : 2)) std::abort();
    }
  }
  if (text.empty() || text.back() != '\n') std::abort();
  if (lines != (config.version == 1 ? 5 : 7)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The loader reports bad versions on the error stream; keep it quiet.
  std::cerr.setstate(std::ios::failbit);
  const std::uint8_t flags = size > 0 ? data[0] : 0;
  const std::string text(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);

  auto source = std::make_shared<TextSource>(text);
  qel::SnmpConfig config(source);
  config.load();
  config.privacy = flags & 1;
  // Passwords are never loaded; take some from the text as well.
  if (flags & 2) config.roauthpass = config.rouser + config.rocommunity;
  if (flags & 4) config.rwprivpass = config.rwuser + config.rwcommunity;
  if (config.save()) check_written(config, source->written);
  std::cerr.clear();
  return 0;
}

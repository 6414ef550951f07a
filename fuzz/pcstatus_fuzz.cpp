// The status server's outside input: request texts from clients (commands,
// polls, diagnostics, then idle ticks running the polls) and arbitrary bytes
// as event log files and data log pairs read by the log updates.
//
// The first byte picks the mode: even - requests, one per line; odd - the
// rest split into an event file, a header file and a data file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/device_image/molvo_def.h"
#include "common/logfiles.h"
#include "common/sandbox.h"
#include "runtime/debuglog.h"
#include "pcservers/pclink/server.h"
#include "varstore/registry.h"
#include "pcservers/pcstatus/log_updates.h"
#include "pcservers/pcstatus/status_handler.h"

namespace {

std::string& root() {
  static std::string r = [] {
    char tmpl[] = "/tmp/pcstatus-fuzz-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/datalog");
    ::setenv("APPLIANCE_ROOT", dir.c_str(), 1);
    rt::reload_sandbox_root();
    return dir;
  }();
  return r;
}

void write(const std::string& absolute, const uint8_t* p, std::size_t n) {
  std::FILE* f = std::fopen((root() + absolute).c_str(), "wb");
  if (f == nullptr) return;
  if (n > 0) std::fwrite(p, 1, n, f);
  std::fclose(f);
}

void requests(const uint8_t* data, std::size_t size) {
  static std::unique_ptr<dimg::molvo_def> img(new dimg::molvo_def());
  varstore::Image image(img.get());
  pcstatus::Timing timing;
  timing.log_ticks = 2;
  pcstatus::StatusHandler handler(image, timing);
  pclink::ServerOptions opt;
  opt.image = img.get();
  pclink::Server server(opt, handler);
  std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  int fd = 5;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = " " + text.substr(start, end - start);
    handler.handle(server, fd, line);
    fd = 5 + (fd + 1) % 3;
    start = end + 1;
  }
  for (int i = 0; i < 4; ++i) handler.idle_tick(server);
}

void log_files(const uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const std::size_t a = data[0] % (size - 1);
  const std::size_t b = a + data[1] % (size - 1 - a + 1);
  const uint8_t* p = data + 2;
  const std::size_t n = size - 2;
  const std::size_t cut1 = a < n ? a : n;
  const std::size_t cut2 = b < n ? b : n;
  write(logs::event_file_name('A'), p, cut1);
  write(logs::header_file_name('A'), p + cut1, cut2 - cut1);
  write(logs::data_file_name('A'), p + cut2, n - cut2);
  static std::unique_ptr<dimg::molvo_def> img(new dimg::molvo_def());
  img->datalog.enable = 1;
  pcstatus::LogUpdater updater(img.get(), 0);
  std::size_t bytes = 0;
  auto send = [&bytes](const std::string& packet) { bytes += packet.size(); };
  updater.send_events(send);
  updater.send_data(send);
  updater.send_events(send);
  updater.send_data(send);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  runtime::set_debug_level(-1);
  root();
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    requests(data + 1, size - 1);
  } else {
    log_files(data + 1, size - 1);
  }
  return 0;
}

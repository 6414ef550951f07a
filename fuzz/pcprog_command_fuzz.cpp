// Arbitrary request texts through the programming server's command layer on
// a private image in a private sandbox root: command words, numbers, names
// and data, the access rules, the replies and their secret masking.
// Input: first byte the client's access level (mod 4), then the request.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/device_image/layout.h"
#include "common/files.h"
#include "common/sandbox.h"
#include "runtime/debuglog.h"
#include "varstore/registry.h"
#include "varstore/variables.h"
#include "common/secrets.h"
#include "pcservers/pcprog/prog_commands.h"
#include "fuzz/fuzz_sandbox.h"

namespace {

struct World {
  World() {
    const std::string& root = fuzzenv::sandbox_root("pcprog-fuzz");
    ::setenv("PATH", (root + "/bin").c_str(), 1);  // no outside program is found
    for (const char* d : {"/nolt/conf", "/nolt/defaults", "/nolt/etc", "/part2/etc2", "/var/log"}) {
      common::make_dirs(common::host_path(d));
    }
    runtime::set_debug_level(-1);
    mem.assign(dimg::kImageSize, 0);
    image = std::make_unique<varstore::Image>(mem.data());
    vars = std::make_unique<varstore::Variables>(*image);
    commands = std::make_unique<pcprog::ProgCommands>(*vars);
  }
  common::FakeClock clock{1600000000};
  common::ScopedClock scoped{&clock};
  std::vector<uint8_t> mem;
  std::unique_ptr<varstore::Image> image;
  std::unique_ptr<varstore::Variables> vars;
  std::unique_ptr<pcprog::ProgCommands> commands;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size == 0 || size > 8192) return 0;
  const int level = data[0] % 4;
  // The link hands over the text up to the end byte with the STX as a blank.
  std::string request(" ");
  request.append(reinterpret_cast<const char*>(data + 1), size - 1);
  request = request.substr(0, request.find('\0'));
  const pclink::Reply r = w.commands->handle(request, level);
  if (r.others && !r.to_all) abort();
  common::mask_secret_values(request);
  return 0;
}

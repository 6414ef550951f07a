// A tiny server on the PC link library for the system tests: a private
// image with the profiles given on the command line and a command handler
// that echoes requests.
//
//   PCLINK_TEST_PROFILES='IDX:USER:PASS:IN_USE:VALID:LEVEL;...' pclink_testserver [--port N] [--events]
//       [--pipes NAME [--pipe-in-poll]] [-d N -l FILE -s]
//
// Requests (command word, first three letters):
//   SET ...    reply "set:<request>" to every client; the others get "other:<request>"
//   LINes      reply "one\ntwo\nthree\n", one packet per line
//   BIG n      reply of n * 100000 'x' characters to the requester
//   anything   reply "echo:<request>" to the requester
// Prints "listening <port>" once the socket is open.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "runtime/debuglog.h"
#include "pcservers/pclink/packet.h"
#include "pcservers/pclink/server.h"
#include "runtime/signals.h"
#include "runtime/supervisor_pipes.h"

namespace {

class EchoHandler : public pclink::CommandHandler {
 public:
  pclink::Reply handle(pclink::Server&, int, const std::string& request) override {
    const pclink::Request r = pclink::parse_request(request);
    std::string word = r.command.substr(0, 3);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    pclink::Reply reply;
    if (r.overlong) {
      reply.text = "Invalid command\n";
    } else if (word == "set") {
      reply.text = "set:" + request;
      reply.to_all = true;
      reply.others = "other:" + request;
    } else if (word == "lin") {
      reply.text = "one\ntwo\nthree\n";
      reply.lines = true;
    } else if (word == "big") {
      reply.text.assign(static_cast<std::size_t>(r.group > 0 ? r.group : 0) * 100000u, 'x');
    } else {
      reply.text = "echo:" + request;
    }
    return reply;
  }
  int wait_ms(pclink::Server&) override { return 200; }
};

}  // namespace

int main(int argc, char** argv) {
  runtime::debug_setup(argc, argv, "pclink_testserver");
  runtime::install_signals();
  auto image = std::make_unique<dimg::molvo_def>();
  std::memset(image.get(), 0, sizeof(dimg::molvo_def));
  pclink::ServerOptions opt;
  opt.port = 0;
  std::string pipe_name;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      opt.port = std::atoi(argv[++i]);
    } else if (a == "--events") {
      opt.login_events = true;
    } else if (a == "--pipes" && i + 1 < argc) {
      pipe_name = argv[++i];
    } else if (a == "--pipe-in-poll") {
      opt.pipe_in_poll_set = true;
    }
  }
  // Profiles come from the environment, so their passwords are not in the
  // command line that the debug set-up report shows.
  const char* profiles = std::getenv("PCLINK_TEST_PROFILES");
  std::string all = profiles != nullptr ? profiles : "";
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t semi = all.find(';', pos);
    if (semi == std::string::npos) semi = all.size();
    const std::string one = all.substr(pos, semi - pos);
    pos = semi + 1;
    // IDX:USER:PASS:IN_USE:VALID:LEVEL
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
      std::size_t c = one.find(':', start);
      f.push_back(one.substr(start, c == std::string::npos ? std::string::npos : c - start));
      if (c == std::string::npos) break;
      start = c + 1;
    }
    if (f.size() != 6) return 2;
    const int idx = std::atoi(f[0].c_str());
    if (idx < 0 || idx >= dimg::kNumProfiles) return 2;
    dimg::profile_def& p = image->profiles[idx];
    std::memcpy(p.username, f[1].data(), std::min(f[1].size(), sizeof p.username));
    std::memcpy(p.data_password, f[2].data(), std::min(f[2].size(), sizeof p.data_password));
    p.in_use = static_cast<uint8_t>(std::atoi(f[3].c_str()));
    p.valid = static_cast<uint8_t>(std::atoi(f[4].c_str()));
    p.access_level[0] = static_cast<uint8_t>(std::atoi(f[5].c_str()));
  }
  opt.image = image.get();
  std::unique_ptr<runtime::SupervisorPipes> pipes;
  if (!pipe_name.empty()) {
    runtime::SupervisorPipes::Options po;
    po.name = pipe_name;
    pipes = std::make_unique<runtime::SupervisorPipes>(po);
    pipes->open();
    pipes->send_startup();
    opt.pipes = pipes.get();
  }
  EchoHandler handler;
  pclink::Server server(opt, handler);
  if (!server.listen()) return 1;
  std::printf("listening %d\n", server.bound_port());
  std::fflush(stdout);
  server.run();
  server.close_all();
  runtime::debug_close();
  return 0;
}

// metricsd: the device image as Prometheus metrics.
//
//   metricsd [--port N]               serve http://127.0.0.1:N/metrics (default
//                                     METRICSD_PORT or 9120)
//   metricsd --set-credential USER    store the scrape credential: USER and the
//                                     password read from standard input
//
// The image is attached read-only; every scrape must present the stored
// credential with HTTP basic authentication (the reverse proxy passes the
// scraper's header through on its TLS server).
#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <prometheus/exposer.h>

#include "common/device_image/molvo_def.h"
#include "common/env_setting.h"
#include "common/files.h"
#include "common/sandbox.h"
#include "common/shm.h"
#include "metricsd/credentials.h"
#include "metricsd/image_metrics.h"
#include "runtime/system_log.h"

namespace {

constexpr int kDefaultPort = 9120;

void say(const std::string& line) {
  std::cout << "metricsd: " << line << std::endl;
  runtime::system_log(line);
}

int usage(const std::string& problem) {
  std::cerr << "metricsd: " << problem << "\n"
            << "usage: metricsd [--port N] | metricsd --set-credential USER (password on standard input)\n";
  return 2;
}

int set_credential(const std::string& user) {
  if (!metrics::valid_user(user)) return usage("a user name is 1-64 printable characters without ':' or blanks");
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (!metrics::valid_password(password)) {
    std::cerr << "metricsd: the password (one line on standard input) must be 1-1024 bytes\n";
    return 2;
  }
  auto credential = metrics::make_credential(user, password);
  if (!credential) {
    std::cerr << "metricsd: cannot derive the credential\n";
    return 1;
  }
  const std::string path = rt::host_path(metrics::kCredentialFile);
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!rt::make_dirs(dir) || !metrics::store_credential_file(path, *credential)) {
    std::cerr << "metricsd: cannot write " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::cout << "metricsd: scrape credential of " << user << " stored in " << path << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  runtime::set_system_log("metricsd", LOG_LOCAL4);
  int port = rt::env_int("METRICSD_PORT", kDefaultPort, 1, 65535);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--set-credential" && i + 1 < argc) return set_credential(argv[i + 1]);
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 1 || v > 65535) return usage("--port takes a port number (1-65535)");
      port = static_cast<int>(v);
    } else {
      return usage("unknown argument " + a);
    }
  }

  // The stop signals are taken by sigwait below, in the main thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  auto id = rt::read_shm_id_file(&error);
  const void* image = id ? rt::attach_image_readonly(*id, &error) : nullptr;
  if (image == nullptr) {
    say("Could not attach shared memory id " + (id ? std::to_string(*id) : std::string("?")) + " (" + error +
        "), shutting down");
    return 1;
  }

  const std::string credential_path = rt::host_path(metrics::kCredentialFile);
  if (!metrics::load_credential_file(credential_path)) {
    say("no scrape credential in " + credential_path + " (metricsd --set-credential USER): every scrape is refused");
  }

  auto collector = std::make_shared<metrics::ImageCollector>(static_cast<const dimg::molvo_def*>(image),
                                                             rt::host_path("/var/log/webserver-request-time"));
  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    exposer = std::make_unique<prometheus::Exposer>("127.0.0.1:" + std::to_string(port), 2);
  } catch (const std::exception& e) {
    say("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + e.what());
    rt::detach_image(image);
    return 1;
  }
  // The file is read for every scrape, so a credential set while the
  // exporter runs takes effect at once.
  exposer->RegisterAuth(
      [credential_path](const std::string& user, const std::string& password) {
        auto credential = metrics::load_credential_file(credential_path);
        return credential && metrics::check_credential(*credential, user, password);
      },
      "appliance metrics", "/metrics");
  exposer->RegisterCollectable(collector, "/metrics");
  say("serving the device image at http://127.0.0.1:" + std::to_string(port) + "/metrics");

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  say("stopping (signal " + std::to_string(sig) + ")");
  exposer.reset();
  rt::detach_image(image);
  return 0;
}

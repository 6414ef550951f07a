// metricsd: the device image as Prometheus metrics.
//
//   metricsd [--port N]               serve http://127.0.0.1:N/metrics (default
//                                     METRICSD_PORT or 9120)
//   metricsd --set-credential USER    store the scrape credential: USER and the
//                                     password read from standard input
//
// The image is attached read-only, and attached anew when the controller
// replaces it (a scrape without an image gets appliance_image_up 0 alone);
// every scrape must present the stored credential with HTTP basic
// authentication (the reverse proxy passes the scraper's header through on
// its TLS server).
#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/exposer.h>

#include "common/device_image/molvo_def.h"
#include "common/env_setting.h"
#include "common/files.h"
#include "common/sandbox.h"
#include "metricsd/credentials.h"
#include "metricsd/image_metrics.h"
#include "metricsd/image_source.h"
#include "metricsd/scrape_auth.h"
#include "runtime/daemon.h"
#include "runtime/event_loop.h"
#include "runtime/log.h"
#include "runtime/signals.h"

namespace {

constexpr int kDefaultPort = 9120;
// The HTTP server: enough workers that a few idle or slow connections leave
// the scraper one, and a request that has not arrived whole within a few
// seconds is dropped, so that a held connection frees its worker soon.
constexpr const char* kWorkers = "8";
constexpr const char* kRequestTimeoutMs = "3000";
// How often the main thread looks for a replaced image between scrapes (a
// removed segment is let go of even when nobody scrapes).
constexpr int kImageCheckMs = 5000;

metrics::ScrapeAuth* g_auth = nullptr;

// A refusal with a short text body; the connection is closed after it.
int refuse(struct mg_connection* conn, int status, const char* status_and_headers, const char* body) {
  mg_printf(conn, "HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: %u\r\nConnection: close\r\n\r\n%s",
            status_and_headers, static_cast<unsigned>(std::strlen(body)), body);
  return status;
}

// Answers a request itself (401, 429) unless its credential passes; then
// the exporter's own handler serves it.
int authorize(struct mg_connection* conn) {
  switch (g_auth->check(mg_get_header(conn, "Authorization"))) {
    case metrics::AuthVerdict::kAllowed:
      return 0;
    case metrics::AuthVerdict::kBusy:
      return refuse(conn, 429, "429 Too Many Requests\r\nRetry-After: 1",
                    "Too many credential checks; try again in a second.\n");
    case metrics::AuthVerdict::kRefused:
      break;
  }
  return refuse(conn, 401, "401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"appliance metrics\"",
                "Authentication required.\n");
}

void say(const std::string& line) {
  std::cout << "metricsd: " << line << std::endl;
  runtime::log_system_line(line);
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
  const std::string path = common::host_path(metrics::kCredentialFile);
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!common::make_dirs(dir) || !metrics::store_credential_file(path, *credential)) {
    std::cerr << "metricsd: cannot write " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::cout << "metricsd: scrape credential of " << user << " stored in " << path << "\n";
  return 0;
}

// The exporter's start-up: its system log (LOCAL4) and the stop signals
// (INT and TERM end the loop; the others keep their default actions).
runtime::DaemonPlan daemon_plan() {
  runtime::DaemonPlan plan;
  plan.name = "metricsd";
  plan.facility = LOG_LOCAL4;
  plan.signals.stop = {SIGINT, SIGTERM};
  plan.signals.ignored = {};
  return plan;
}

// Blocks (or unblocks) the stop signals in the calling thread.
void mask_stop_signals(int how) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(how, &stop, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  runtime::Daemon daemon(daemon_plan(), argc, argv);
  daemon.open_log();
  int port = common::env_int("METRICSD_PORT", kDefaultPort, 1, 65535);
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

  // The stop signals end the main thread's loop. They stay blocked while
  // the server's worker threads are made (which inherit the mask), so that
  // only the main thread ever takes them.
  daemon.install_signals();
  // SIGUSR1 keeps its default action: the exporter has no debug output to
  // switch.
  signal(SIGUSR1, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  mask_stop_signals(SIG_BLOCK);

  auto image = std::make_shared<metrics::AttachedImage>(say);
  if (!image->refresh()) say("waiting for the controller's device image (scrapes show appliance_image_up 0)");

  const std::string credential_path = common::host_path(metrics::kCredentialFile);
  if (!metrics::load_credential_file(credential_path)) {
    say("no scrape credential in " + credential_path + " (metricsd --set-credential USER): every scrape is refused");
  }
  metrics::ScrapeAuth auth(credential_path);
  g_auth = &auth;

  auto collector =
      std::make_shared<metrics::ImageCollector>(image, common::host_path("/var/log/webserver-request-time"));
  CivetCallbacks callbacks;
  callbacks.begin_request = authorize;
  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", "127.0.0.1:" + std::to_string(port), "num_threads", kWorkers,
                                 "request_timeout_ms", kRequestTimeoutMs},
        &callbacks);
  } catch (const std::exception& e) {
    say("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + e.what());
    return daemon.finish_failed(1);
  }
  exposer->RegisterCollectable(collector, "/metrics");
  say("serving the device image at http://127.0.0.1:" + std::to_string(port) + "/metrics");

  // The main thread's loop: the image check, until a stop signal (one that
  // came while they were blocked is taken as they are unblocked).
  mask_stop_signals(SIG_UNBLOCK);
  runtime::EventLoop loop;
  loop.every(kImageCheckMs, [&image] { image->refresh(); });
  while (!loop.run()) {
    // poll() failed: the next pass tries again
  }
  say("stopping (signal " + std::to_string(runtime::shutdown_signal()) + ")");
  exposer.reset();
  g_auth = nullptr;
  return daemon.finish(0);
}

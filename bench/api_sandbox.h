// The real apiserver for the API benchmarks: a temporary sandbox root
// (APPLIANCE_ROOT) with a private image segment holding one login profile
// ("bench", a random password, Master Admin on every unit, unit 0 in use),
// and apiserver started in it, listening on 127.0.0.1:8888.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "bench/loopback_client.h"
#include "common/device_image/molvo_def.h"
#include "common/sandbox.h"
#include "common/shm.h"

namespace benchnet {

constexpr int kApiPort = 8888;

struct ApiSandbox {
  std::string root;
  int shmid = -1;
  pid_t server = -1;
  std::string password;  // of the profile "bench"

  // `name` names the temporary directory. `prepare(root)` puts files the
  // server needs into the root; `adjust(image)` changes the image further
  // before the server starts. Returns once the server accepts connections
  // (false when it does not).
  bool start(const std::string& name, const char* apiserver,
             const std::function<void(const std::string&)>& prepare = nullptr,
             const std::function<void(dimg::molvo_def*)>& adjust = nullptr) {
    std::string tmpl = "/tmp/" + name + "-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) return false;
    root = tmpl;
    std::filesystem::create_directories(root + "/var/log");
    if (prepare) prepare(root);
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    common::reload_sandbox_root();

    std::string error;
    shmid = common::create_image_segment(&error);
    if (shmid < 0 || !common::write_shm_id_file(shmid)) {
      std::fprintf(stderr, "bench: cannot create the image segment: %s\n", error.c_str());
      return false;
    }
    auto* image = static_cast<dimg::molvo_def*>(common::attach_image(shmid, &error));
    if (image == nullptr) return false;
    std::mt19937_64 rng(std::random_device{}());
    password = "pw" + std::to_string(rng() % 1000000007ULL);
    auto& profile = image->profiles[0];
    std::snprintf(profile.username, sizeof profile.username, "%s", "bench");
    std::snprintf(profile.data_password, sizeof profile.data_password, "%s", password.c_str());
    std::memset(profile.access_level, 3, sizeof profile.access_level);
    profile.in_use = 1;
    profile.valid = 1;
    image->units[0].in_use = 1;
    if (adjust) adjust(image);
    common::detach_image(image);

    server = fork();
    if (server == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      if (chdir(root.c_str()) != 0) _exit(127);
      execl(apiserver, "apiserver", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 400; ++i) {
      const int fd = connect_loopback(kApiPort);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  void stop() {
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    if (shmid >= 0) common::remove_segment(shmid);
    if (!root.empty()) std::filesystem::remove_all(root);
  }
};

}  // namespace benchnet

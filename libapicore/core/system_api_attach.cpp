// Attaching the device image named by the shared-memory id file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/shm.h"
#include "libapicore/core/image_attach.h"
#include "libapicore/core/logger.h"
#include "libapicore/core/system_api.h"

namespace qel {

dimg::molvo_def* attach_device_image() {
  bool unopened = false;
  std::string error;
  const std::optional<int> shmid = common::read_shm_id_file(&error, &unopened);
  if (!shmid) {
    Logger(std::cerr) << "Error: " << error;  // the reason (a refused id file says why)
    if (unopened) throw GenericException("shmat failed to assign");
    throw GenericExceptionStream() << "multiple elements fread from " << common::shm_id_file_path();
  }
  void* address = common::attach_image(*shmid, &error);
  if (address == nullptr) {
    Logger(std::cerr) << "Error: " << error;
    throw GenericException("shmat failed to assign");
  }
  return static_cast<dimg::molvo_def*>(address);
}

void SystemAPI::attach_shared_image() { image_ = attach_device_image(); }

void SystemAPI::detach_shared_image() {
  if (image_ != nullptr) common::detach_image(image_);
  image_ = nullptr;
}

// The private image of test mode: web programming allowed, the host unit in
// use and a default profile in slot 63 with Master Admin on every unit. Its
// password is a setting (APICORE_TEST_PROFILE_PASSWORD); without it the
// profile has no password and cannot log in by password.
void SystemAPI::seed_test_image() {
  dimg::molvo_def& image = *image_;
  image.security.web_prog = 2;
  image.security.web_progpass = 0;
  image.units[0].in_use = 1;

  dimg::profile_def& profile = image.profiles[63];
  dimg::write_text(profile.name, sizeof profile.name, "QEL-nolt Default Profile");
  dimg::write_text(profile.username, sizeof profile.username, "admin");
  const char* password = std::getenv("APICORE_TEST_PROFILE_PASSWORD");
  dimg::write_text(profile.data_password, sizeof profile.data_password, password != nullptr ? password : "");
  std::memset(profile.access_level, 3, sizeof profile.access_level);
  profile.in_use = 1;
  profile.valid = 3;
  std::memset(profile.class_list, 255, sizeof profile.class_list);
}

}  // namespace qel

// Attaching the device image named by the shared-memory id file.
#include <cstdio>
#include <string>

#include "common/shm.h"
#include "libapicore/core/system_api.h"

void SystemAPI::attach_shared_image() {
  const std::string path = rt::shm_id_file_path();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw qel::GenericException("shmat failed to assign");

  int shmid = 0;
  if (std::fread(&shmid, sizeof shmid, 1, file) != 1) {
    std::fclose(file);
    throw qel::GenericExceptionStream() << "multiple elements fread from " << path;
  }
  void* address = rt::attach_image(shmid);
  if (address == nullptr) {
    std::fclose(file);
    throw qel::GenericException("shmat failed to assign");
  }
  image_ = static_cast<molvo_def*>(address);
  if (std::fclose(file) != 0) {
    detach_shared_image();
    throw qel::GenericExceptionStream() << "can not close file " << path;
  }
}

void SystemAPI::detach_shared_image() {
  if (image_ != nullptr) rt::detach_image(image_);
  image_ = nullptr;
}

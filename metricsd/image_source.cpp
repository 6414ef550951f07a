#include "metricsd/image_source.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include "common/clock.h"
#include "common/shm.h"
#include "metricsd/image_metrics.h"

namespace metrics {

bool FixedImage::copy(ImageCopy* out) {
  if (image_ == nullptr) return false;
  copy_image(*image_, out);
  out->started = 0;
  return true;
}

namespace {

// IPC_STAT of a segment that exists and is not marked for removal.
bool stat_live(int shmid, struct shmid_ds* ds) {
  if (shmid < 0 || ::shmctl(shmid, IPC_STAT, ds) != 0) return false;
  return (ds->shm_perm.mode & SHM_DEST) == 0;
}

}  // namespace

bool segment_live(int shmid) {
  struct shmid_ds ds {};
  return stat_live(shmid, &ds);
}

AttachedImage::~AttachedImage() { common::detach_image(image_); }

bool AttachedImage::copy(ImageCopy* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!refresh_locked()) return false;
  copy_image(*image_, out);
  out->started = started_;
  return true;
}

bool AttachedImage::refresh() {
  std::lock_guard<std::mutex> lock(mutex_);
  return refresh_locked();
}

bool AttachedImage::refresh_locked() {
  std::string error;
  const auto named = common::read_shm_id_file(&error);
  if (image_ != nullptr) {
    if (named && *named == id_ && segment_live(id_)) return true;
    common::detach_image(image_);
    image_ = nullptr;
    say_("device image " + std::to_string(id_) +
         (segment_live(id_) ? " is no longer named by the id file" : " was removed") +
         ": no metrics until the controller's new image is attached");
    id_ = -1;
  }
  if (!named) {
    if (error != last_problem_) {
      last_problem_ = error;
      say_("no device image: " + error);
    }
    return false;
  }
  // A segment already marked for removal is the old image of a controller
  // that is going away: wait for the id file to name the new one.
  const void* image = nullptr;
  struct shmid_ds ds {};
  if (stat_live(*named, &ds)) {
    image = common::attach_image_readonly(*named, &error);
  } else {
    error = "shared memory segment " + std::to_string(*named) + " is gone or being removed";
  }
  if (image == nullptr) {
    if (error != last_problem_) {
      last_problem_ = error;
      say_("no device image: " + error);
    }
    return false;
  }
  image_ = static_cast<const dimg::molvo_def*>(image);
  id_ = *named;
  // The kernel stamps a segment when it is made (and on IPC_SET, which the
  // controller never does): the controller's start, on the programs' clock.
  started_ = common::from_host_time(static_cast<int64_t>(ds.shm_ctime));
  last_problem_.clear();
  say_("attached device image " + std::to_string(id_));
  return true;
}

}  // namespace metrics

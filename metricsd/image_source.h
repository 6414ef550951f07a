// Where the exporter finds the device image for a scrape. The controller
// may restart under a running exporter: it removes its segment and creates
// a new one under a new id, written to the id file. AttachedImage notices
// that (the id file names another segment, or the attached one is marked
// for removal) and attaches the new image in place of the old one; until
// there is one, a scrape has no image.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/device_image/molvo_def.h"

namespace metrics {

struct ImageCopy;

class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // Copies the image's scrape sections into *out; false (and *out left as
  // it was) while there is no valid image.
  virtual bool copy(ImageCopy* out) = 0;
};

// An image that stays where it is for the source's life (tests, benchmarks).
class FixedImage : public ImageSource {
 public:
  explicit FixedImage(const dimg::molvo_def* image) : image_(image) {}
  bool copy(ImageCopy* out) override;

 private:
  const dimg::molvo_def* image_;
};

// True while segment `shmid` exists and is not marked for removal.
bool segment_live(int shmid);

// The segment the id file names, attached read-only and re-attached when
// the controller replaces it. Every copy() checks first (one read of the
// 4-byte id file and one IPC_STAT); refresh() does the same without a copy.
class AttachedImage : public ImageSource {
 public:
  // `say` gets one line whenever an image is attached or lost, or an
  // attachment fails for a new reason.
  explicit AttachedImage(std::function<void(const std::string&)> say) : say_(std::move(say)) {}
  ~AttachedImage() override;
  AttachedImage(const AttachedImage&) = delete;
  AttachedImage& operator=(const AttachedImage&) = delete;

  bool copy(ImageCopy* out) override;
  // Drops an image that was removed or replaced and attaches the current one.
  // True while an image is attached.
  bool refresh();

 private:
  bool refresh_locked();

  std::function<void(const std::string&)> say_;
  std::mutex mutex_;
  const dimg::molvo_def* image_ = nullptr;
  int id_ = -1;
  int64_t started_ = 0;  // the attached segment's creation time
  std::string last_problem_;
};

}  // namespace metrics

// The value monitor: compares the live parts of the device image (node
// status, inputs, IP alarms) with a private snapshot of those fields and
// reports which
// records changed, as change triples (code, key 1, key 2) that
// SystemAPI::readData turns into read-request hints.
//
// One object lives in the server's value monitor thread for the whole run;
// it reads the shared image without locking (a value caught mid-change is
// reported at the next scan at the latest).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace dimg {
struct molvo_def;
}

namespace qel {

// True when the two values differ by more than 0.01 (the difference is
// taken in extended precision).
bool float_diff(float a, float b);

class ValueChangeMonitor {
 public:
  // (code, key 1, key 2): the section number of the changed record and its
  // two indices.
  using ChangeTriple = std::array<int, 3>;

  // Section numbers reported by the monitor.
  static constexpr int kChannelCode = 2;
  static constexpr int kIpAlarmCode = 3;
  static constexpr int kUnitCode = 6;

  // No image, zero-filled snapshot.
  ValueChangeMonitor();
  virtual ~ValueChangeMonitor();
  ValueChangeMonitor(const ValueChangeMonitor&) = delete;
  ValueChangeMonitor& operator=(const ValueChangeMonitor&) = delete;

  // Attaches the device image named by the shared-memory id file and takes
  // the first snapshot. Throws GenericException ("shmat failed to
  // assign", ...) when the image cannot be attached.
  bool init();

  // Works on an image the caller owns (not detached by this object) and
  // takes the first snapshot. Used where the image is not a shared segment.
  void init(dimg::molvo_def* image);

  // The records whose watched fields differ from the snapshot, unit by unit:
  // (6, u, 0) for the unit status, (2, u, c) for each changed channel,
  // (3, u, a) for each changed IP alarm. When anything changed the snapshot
  // is refreshed from the image. Empty without an image.
  std::vector<ChangeTriple> getValueDiff();

  // Copies the watched fields of the image into the snapshot (nothing
  // without an image).
  void updateCurrentValues();

 private:
  struct Snapshot;
  void detach();

  dimg::molvo_def* image_ = nullptr;
  std::unique_ptr<Snapshot> snapshot_;
  bool attached_ = false;
};

// The value monitor thread of the server: scans `image` (attached by the
// caller) every `scan_interval_ms` and reports each change triple to
// `on_change`. Does not return.
void run_value_monitor(dimg::molvo_def* image, const std::function<void(int code, int key1, int key2)>& on_change,
                       int scan_interval_ms);

}  // namespace qel

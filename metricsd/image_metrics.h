// The metrics of the device image: one copy of the sections a scrape needs,
// then the metric families built from that copy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "common/device_image/molvo_def.h"
#include "metricsd/image_source.h"
#include "metricsd/request_log.h"
#include "metricsd/watchdog.h"

namespace metrics {

// The parts of the image a scrape reads, copied in one pass.
struct ImageCopy {
  dimg::datalog_def datalog;
  dimg::unit_def units[dimg::kNumUnits];
  dimg::class_def classes[dimg::kNumClasses];
  // When the controller created the image (its segment), seconds since 1970
  // on the programs' clock: a new value is a controller that restarted. 0
  // when the source cannot tell.
  int64_t started;
};

// Copies the sections of ImageCopy out of the image (`started` is the source's).
void copy_image(const dimg::molvo_def& image, ImageCopy* out);

// Byte sizes of the log files on disk (0 for a missing file).
struct LogSizes {
  uint64_t event_bytes = 0;
  uint64_t data_bytes = 0;
};
// Sums the sizes of the four event log files and the four data log pairs.
LogSizes read_log_sizes();

// Alarm status codes of channels and IP alarms that count as an active
// alarm: every code but 0 and 7 (normal) and 1 (pending).
bool alarm_active(uint8_t status);

// What the exporter remembers between scrapes: the last time each node was
// seen connected (0 until then).
struct ScrapeMemory {
  std::array<int64_t, dimg::kNumUnits> last_contact{};
};

// Everything besides the image that goes into one scrape.
struct ScrapeInputs {
  int64_t now = 0;            // seconds since 1970
  LogSizes logs;
  RequestTotals requests;
  WatchdogFailures watchdog;
  std::optional<uint64_t> api_sessions;  // as the API server published it; none: no series
};

// The metric families of one scrape (appliance_image_up 1 among them).
// Updates `memory` (last contact of the nodes connected now).
std::vector<prometheus::MetricFamily> build_families(const ImageCopy& copy, const ScrapeInputs& inputs,
                                                     ScrapeMemory* memory);
// The answer of a scrape while no valid image is attached: appliance_image_up
// 0 alone, so that no value of a removed image is served as a live one.
std::vector<prometheus::MetricFamily> no_image_families();

// The collectable served at /metrics: each Collect() copies the image once,
// reads the log sizes, the new lines of the request-time log and the new
// records of the event log, and builds the families; without an image it
// answers no_image_families(). Safe to call from several server threads.
class ImageCollector : public prometheus::Collectable {
 public:
  ImageCollector(std::shared_ptr<ImageSource> source, std::string request_log_path);
  // `image` stays attached for the collector's life.
  ImageCollector(const dimg::molvo_def* image, std::string request_log_path);
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::shared_ptr<ImageSource> source_;
  mutable std::mutex mutex_;
  mutable std::unique_ptr<ImageCopy> copy_;
  mutable ScrapeMemory memory_;
  mutable RequestLogCounter requests_;
  mutable WatchdogLog watchdog_;
};

}  // namespace metrics

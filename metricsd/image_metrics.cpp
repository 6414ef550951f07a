/*
 * Turns a copy of the device image plus some host readings into Prometheus metric families for one
 * scrape. ImageCollector::Collect, under its mutex, asks its ImageSource for a fresh ImageCopy. It
 * then gathers log file sizes, request-log totals, watchdog records and the session count. All of
 * it goes to build_families together with a ScrapeMemory that keeps each node's last contact time
 * between scrapes. build_families emits series for the used inputs, IP alarms, nodes, outlets and
 * classes and drops families that got no series. With no image, only the up gauge at 0 is
 * returned.
 */
#include "metricsd/image_metrics.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iostream>
#include <string>
#include <utility>

#include "common/api_status.h"
#include "common/clock.h"
#include "common/device_image/text.h"
#include "common/logfiles.h"
#include "common/sandbox.h"

namespace metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A gauge unless told otherwise; only the three totals pass MetricType::Counter.
MetricFamily family(const char* name, const char* help, MetricType type = MetricType::Gauge) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// The value goes into the counter or gauge slot matching the family's type, so the type must be
// set before series are added. Labels keep the given order.
void add(MetricFamily& f, std::initializer_list<std::pair<const char*, std::string>> labels, double value) {
  ClientMetric m;
  m.label.reserve(labels.size());
  for (const auto& [name, label_value] : labels) m.label.push_back({name, label_value});
  if (f.type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
}

// An image text as a label value: valid UTF-8, at most the field's width.
template <std::size_t N>
std::string label_text(const char (&field)[N]) {
  // N, the field's size, bounds the text read, and the result is made valid UTF-8 before use as a
  // label.
  return dimg::utf8_or_replacement(dimg::read_text(field));
}

MetricFamily image_up_family(double value) {
  MetricFamily f = family("appliance_image_up",
      "1 while the exporter reads the controller's current device image; 0 (and no other series) while there is "
      "none, as when the controller restarts.");
  // An empty label set gives one unlabelled series.
  add(f, {}, value);
  return f;
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  // A failed stat or anything that is not a regular file counts as 0 bytes, so a missing log file
  // adds nothing to the totals. The path is resolved through common::host_path.
  if (::stat(common::host_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

void copy_image(const dimg::molvo_def& image, ImageCopy* out) {
  // Only the datalog, units and classes of the image are copied into the ImageCopy.
  std::memcpy(&out->datalog, &image.datalog, sizeof out->datalog);
  std::memcpy(out->units, image.units, sizeof out->units);
  std::memcpy(out->classes, image.classes, sizeof out->classes);
}

LogSizes read_log_sizes() {
  LogSizes sizes;
  // The four log sets A-D are summed: event files into event_bytes, and header plus data files
  // into data_bytes.
  for (char suffix : {'A', 'B', 'C', 'D'}) {
    sizes.event_bytes += file_size(logs::event_file_name(suffix));
    sizes.data_bytes += file_size(logs::header_file_name(suffix)) + file_size(logs::data_file_name(suffix));
  }
  return sizes;
}

// Codes 0 and 7 (normal) and 1 (pending) are not alarms; every other code counts as active,
// including timed out, trouble and IP down.
bool alarm_active(uint8_t status) { return status != 0 && status != 1 && status != 7; }

std::vector<MetricFamily> build_families(const ImageCopy& copy, const ScrapeInputs& inputs, ScrapeMemory* memory) {
  MetricFamily input_value = family("appliance_input_value", "Current reading of the input, in the input's own unit.");
  MetricFamily input_min = family("appliance_input_min", "Lowest reading of the input since its last reset.");
  MetricFamily input_max = family("appliance_input_max", "Highest reading of the input since its last reset.");
  MetricFamily input_status = family("appliance_input_status",
      "Alarm status code of the input: 0 and 7 normal, 1 pending, 2 and 3 alarm, 4 low, 5 high, 6 timed out, "
      "8 trouble, 9 IP down.");
  MetricFamily input_alarm = family("appliance_input_alarm_active", "1 while the input is in an alarm state, else 0.");
  MetricFamily input_stale = family("appliance_input_stale",
      "1 while the input's values are stale: its node is not connected, so they are the last ones it sent; "
      "else 0.");
  MetricFamily input_last = family("appliance_input_last_alarm_timestamp_seconds",
      "Time of the input's last alarm, seconds since 1970 (0: none).");
  MetricFamily ip_status = family("appliance_ip_alarm_status",
      "Status code of the watched network device, as for appliance_input_status.");
  MetricFamily ip_alarm = family("appliance_ip_alarm_active",
      "1 while the watched network device is in an alarm state, else 0.");
  MetricFamily ip_last = family("appliance_ip_alarm_last_alarm_timestamp_seconds",
      "Time of the IP alarm's last alarm, seconds since 1970 (0: none).");
  MetricFamily node_status = family("appliance_node_status",
      "Connection status code of the remote node: 0 connected, 1 not connected, 10 declared dead.");
  MetricFamily node_connected = family("appliance_node_connected", "1 while the remote node is connected, else 0.");
  MetricFamily node_contact = family("appliance_node_last_contact_timestamp_seconds",
      "Last time the exporter saw the remote node connected, seconds since 1970 (0: not since the exporter "
      "started).");
  MetricFamily outlet_state = family("appliance_outlet_state",
      "State of the power controller outlet: 0 off, 1 on, 2 cycling.");
  MetricFamily alarms_active = family("appliance_alarms_active",
      "Inputs and IP alarms of the class that are in an alarm state now.");
  MetricFamily event_log = family("appliance_event_log_size_bytes", "Size of the event log files together.");
  MetricFamily data_log = family("appliance_data_log_size_bytes", "Size of the data log files together.");
  MetricFamily api_requests = family("appliance_api_requests_total",
      "Requests the API server answered, counted from the lines of its request-time log.",
      MetricType::Counter);
  MetricFamily watchdog_failures = family("appliance_daemon_watchdog_failures_total",
      "Watchdog failures of the process that the supervisor recorded in the event log (the records the log "
      "held when the exporter started included).", MetricType::Counter);
  MetricFamily watchdog_last = family("appliance_daemon_watchdog_last_failure_timestamp_seconds",
      "Time of the process's newest recorded watchdog failure, seconds since 1970 (0: none).");
  MetricFamily api_sessions = family("appliance_api_sessions",
      "Sessions the API server holds (expired ones until its next login purges them), as it last published.");
  MetricFamily api_seconds = family("appliance_api_request_duration_seconds_total",
      "Time the API server took for those requests together.", MetricType::Counter);
  MetricFamily image_start = family("appliance_image_start_time_seconds",
      "Time the controller created the device image the exporter reads, seconds since 1970: a new value is a "
      "controller that restarted.");

  // Per-class tallies that count_class fills while the units are walked. A class index at or above
  // kNumClasses is ignored, not written.
  int class_active[dimg::kNumClasses] = {};
  bool class_used[dimg::kNumClasses] = {};
  auto count_class = [&](uint8_t cls, bool active) {
    if (cls >= dimg::kNumClasses) return;
    class_used[cls] = true;
    if (active) ++class_active[cls];
  };

  for (int u = 0; u < dimg::kNumUnits; ++u) {
    const dimg::unit_def& unit = copy.units[u];
    // Unit 0 is the host and always there; a node only while in use.
    if (u != 0 && unit.in_use == 0) {
      // Clearing the remembered contact time makes a node that is taken out of use and later
      // reused report 0 until it is next seen connected.
      memory->last_contact[u] = 0;
      continue;
    }
    const std::string unit_label = std::to_string(u);
    // The host's inputs are its own; a node's are as fresh as its link.
    const bool stale = u != 0 && unit.status != 0;
    if (u != 0) {
      const std::string name = label_text(unit.name);
      const bool connected = unit.status == 0;
      // Last contact is the time of the latest scrape that saw the node connected, kept in
      // ScrapeMemory across scrapes. A node seen connected at scrape time T and then disconnected
      // keeps reporting T.
      if (connected) memory->last_contact[u] = inputs.now;
      add(node_status, {{"unit", unit_label}, {"name", name}}, unit.status);
      add(node_connected, {{"unit", unit_label}, {"name", name}}, connected ? 1 : 0);
      add(node_contact, {{"unit", unit_label}, {"name", name}}, static_cast<double>(memory->last_contact[u]));
    }
    for (int c = 0; c < dimg::kChannelsPerUnit; ++c) {
      const dimg::channel_def& ch = unit.channel[c];
      if (ch.in_use == 0) continue;
      const bool active = alarm_active(ch.status);
      // The same four labels serve all seven input series of this channel.
      std::initializer_list<std::pair<const char*, std::string>> labels = {
          {"unit", unit_label}, {"channel", std::to_string(c)}, {"name", label_text(ch.name)},
          {"type", std::to_string(ch.type)}};
      add(input_value, labels, ch.real_value);
      add(input_min, labels, ch.min);
      add(input_max, labels, ch.max);
      add(input_status, labels, ch.status);
      add(input_alarm, labels, active ? 1 : 0);
      add(input_stale, labels, stale ? 1 : 0);
      add(input_last, labels, ch.last_alarm);
      // Every used input marks its class as used even when it is not in alarm, so the class still
      // gets a series with value 0.
      count_class(ch.io_class, active);
    }
    for (int a = 0; a < dimg::kIpAlarmsPerUnit; ++a) {
      const dimg::ip_alarm_def& ip = unit.ip_alarm[a];
      if (ip.in_use == 0) continue;
      const bool active = alarm_active(ip.status);
      std::initializer_list<std::pair<const char*, std::string>> labels = {
          {"unit", unit_label}, {"ip_alarm", std::to_string(a)}, {"name", label_text(ip.name)}};
      add(ip_status, labels, ip.status);
      add(ip_alarm, labels, active ? 1 : 0);
      add(ip_last, labels, ip.last_alarm);
      count_class(ip.ip_class, active);
    }
    // Outlets are listed only for units whose power controller is in use, and then every outlet of
    // the unit is listed, with no per-outlet in-use test.
    if (unit.pgate_in_use != 0) {
      for (int o = 0; o < dimg::kOutletsPerUnit; ++o) {
        const dimg::outlet_def& outlet = unit.pgate_outlet[o];
        add(outlet_state, {{"unit", unit_label}, {"outlet", std::to_string(o)}, {"name", label_text(outlet.name)}},
            outlet.state);
      }
    }
  }

  // Every class that has a name or a member, so its series stays while it
  // has no alarm.
  for (int k = 0; k < dimg::kNumClasses; ++k) {
    std::string name = label_text(copy.classes[k].name);
    // A class is skipped only when no used input or IP alarm refers to it and its name is empty.
    if (!class_used[k] && name.empty()) continue;
    add(alarms_active, {{"class", std::to_string(k)}, {"name", std::move(name)}}, class_active[k]);
  }

  // Reaching this point means an image was copied, so the up gauge is 1.
  MetricFamily image_up = image_up_family(1);
  // A start time of 0 or less is left out, and the family, then empty, is dropped below.
  if (copy.started > 0) add(image_start, {}, static_cast<double>(copy.started));
  add(event_log, {}, static_cast<double>(inputs.logs.event_bytes));
  add(data_log, {}, static_cast<double>(inputs.logs.data_bytes));
  // Process numbers run from 1 to kWatchdogProcesses inclusive, each series labelled by the
  // process's name.
  for (int m = 1; m <= kWatchdogProcesses; ++m) {
    add(watchdog_failures, {{"daemon", logs::watchdog_process_name(m)}}, static_cast<double>(inputs.watchdog.count[m]));
    add(watchdog_last, {{"daemon", logs::watchdog_process_name(m)}}, static_cast<double>(inputs.watchdog.last_time[m]));
  }
  // Unset when the session count could not be read, and the family is then dropped from the
  // output.
  if (inputs.api_sessions) add(api_sessions, {}, static_cast<double>(*inputs.api_sessions));
  add(api_requests, {}, static_cast<double>(inputs.requests.requests));
  add(api_seconds, {}, static_cast<double>(inputs.requests.elapsed_ms) / 1000.0);

  std::vector<MetricFamily> out;
  out.reserve(24);
  // Fixed output order with the up gauge first; a family with no series is not exported.
  for (MetricFamily* f : {&image_up, &image_start, &input_value, &input_min, &input_max, &input_status, &input_alarm, &input_stale,
                          &input_last, &ip_status,
                          &ip_alarm, &ip_last, &node_status, &node_connected, &node_contact, &outlet_state,
                          &alarms_active, &event_log, &data_log, &watchdog_failures, &watchdog_last, &api_sessions,
                          &api_requests, &api_seconds}) {
    if (f->metric.empty()) continue;
    out.push_back(std::move(*f));
  }
  return out;
}

// The whole answer while no image can be copied: appliance_image_up at 0 and nothing else.
std::vector<MetricFamily> no_image_families() {
  std::vector<MetricFamily> out;
  out.push_back(image_up_family(0));
  return out;
}

ImageCollector::ImageCollector(std::shared_ptr<ImageSource> source, std::string request_log_path)
    : source_(std::move(source)), copy_(std::make_unique<ImageCopy>()), requests_(std::move(request_log_path)) {}

// Wraps the fixed image pointer in a FixedImage source so both constructors share one path.
ImageCollector::ImageCollector(const dimg::molvo_def* image, std::string request_log_path)
    : ImageCollector(std::make_shared<FixedImage>(image), std::move(request_log_path)) {}

std::vector<MetricFamily> ImageCollector::Collect() const {
  // The lock serialises scrapes, because copy_, memory_, the request and watchdog readers and
  // last_sessions_error are all shared between calls.
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed copy returns before the log, request, watchdog and session readings, so requests_ and
  // watchdog_ are not updated on that scrape.
  if (!source_->copy(copy_.get())) return no_image_families();
  ScrapeInputs inputs;
  inputs.now = common::clock().now();
  inputs.logs = read_log_sizes();
  inputs.requests = requests_.update();
  // The watchdog reader is handed the datalog.event_writing value of the fresh copy.
  inputs.watchdog = watchdog_.update(copy_->datalog.event_writing);
  std::string sessions_error;
  inputs.api_sessions = common::read_session_count(&sessions_error);
  static std::string last_sessions_error;  // logged once while it stays the same (under mutex_)
  // The error is printed only when it differs from the previous scrape's. A successful read clears
  // the remembered text, so an error that returns after a success is printed again.
  if (!sessions_error.empty() && sessions_error != last_sessions_error) {
    std::cerr << "metricsd: the API session count is not read: " << sessions_error << "\n";
  }
  last_sessions_error = sessions_error;
  // Families are built from copy_, not from the live image.
  return build_families(*copy_, inputs, &memory_);
}

}  // namespace metrics

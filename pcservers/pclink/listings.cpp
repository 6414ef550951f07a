/*
 * Builds the text of the three listing replies as runs of "key value\n" lines. The capacities come
 * from the device image constants, the group names from the variable registry, and a group's
 * fields are listed with their access code reduced to a class.
 */
#include "pcservers/pclink/listings.h"

#include <cstdio>

#include "common/device_image/molvo_def.h"
#include "varstore/registry.h"

namespace pclink {

using varstore::Field;
using varstore::Group;
using varstore::group;

namespace {

// Version of the listing protocol the PC programs check.
constexpr int kProtocolVersion = 9;
// Hosts each enterprise record may name.
constexpr int kHostsPerEnterprise = 32;

std::string line(const char* key, int value) {
  char buf[64];
  // A key long enough to fill the 64-byte buffer is cut short by snprintf rather than overflowing
  // it.
  std::snprintf(buf, sizeof buf, "%s %d\n", key, value);
  return buf;
}

int access_class(int access) {
  // Examples: codes of 0 or below give 0, 1 and 2 give 1, and every code above 2 gives 2, so 4
  // gives 2.
  if (access <= 0) return 0;
  if (access <= 2) return 1;
  return 2;
}

}  // namespace

std::string version_reply() {
  std::string r;
  r += line("version", kProtocolVersion);
  r += line("slaves", dimg::kNumUnits);
  r += line("channels", dimg::kChannelsPerUnit);
  r += line("ip_alarms", dimg::kIpAlarmsPerUnit);
  r += line("classes", dimg::kNumClasses);
  r += line("profiles", dimg::kNumProfiles);
  r += line("holidays", dimg::kNumHolidays);
  r += line("input_templates", dimg::kNumInputTemplates);
  // "classes_per" repeats the class count that "classes" already gives.
  r += line("classes_per", dimg::kNumClasses);
  r += line("contacts_per", dimg::kContactsPerProfile);
  r += line("outlets_per", dimg::kOutletsPerUnit);
  r += line("cameras", dimg::kNumCameras);
  r += line("hosts_per", kHostsPerEnterprise);
  r += line("reports", dimg::kNumReports);
  return r;
}

std::string groups_reply() {
  std::string r = line("groups", dimg::kNumSections);
  for (int s = 0; s < dimg::kNumSections; ++s) {
    const Group* g = group(s);
    // Numbers the registry has no group for are skipped, so fewer name lines than the count line
    // can follow.
    if (g != nullptr) r += line(g->name, s);
  }
  return r;
}

std::string list_reply(int section) {
  std::string r = line("list", section);
  const Group* g = group(section);
  // An unknown group still starts with its "list" line, so the client sees which request failed.
  if (g == nullptr) return r + "Error: Unknown Section\n";
  char buf[96];
  for (const Field& f : g->fields) {
    std::snprintf(buf, sizeof buf, "%s %d %d %d\n", f.name, f.type, f.width, access_class(f.access));
    r += buf;
  }
  return r;
}

}  // namespace pclink

// The 64 time zones of the appliance, indexed by the zone number that the
// unit and profile records store.
#pragma once

namespace varstore {

struct TimeZone {
  const char* description;  // up to 59 characters
  const char* file;         // zone file under /usr/share/tz/
  const char* rule;         // POSIX TZ rule, "" for most zones
  int minutes;              // offset from UTC
  int dst;                  // 1 when the zone has daylight saving time
};

constexpr int kNumTimeZones = 64;

// The zone with number `index`, nullptr outside 0-63.
const TimeZone* time_zone(int index);

}  // namespace varstore

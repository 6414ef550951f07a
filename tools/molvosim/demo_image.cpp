/*
 * Builds a demonstration device image and keeps its inputs moving. fill_demo_image writes the host
 * settings, classes, the host unit and three nodes, a holiday, an input template and the admin
 * profile. It returns one LiveChannel per set_channel call, in call order. That order matters:
 * move_live_values passes each entry's position in the list to live_sample, which offsets the wave
 * phase and the contact period by it, so the list handed to move_live_values must be the one
 * fill_demo_image returned. take_over_host_updates clears the host's pending-update bytes.
 */
#include "demo_image.h"

#include <cmath>
#include <cstring>

#include "common/coding.h"
#include "common/device_image/text.h"

namespace molvosim {
namespace {

using dimg::channel_def;
using dimg::molvo_def;
using dimg::unit_def;

constexpr uint8_t kTypeUnused = 15;

uint32_t ipv4(int a, int b, int c, int d) {
  return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
         (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d);
}

// The unit record's `ip` holds network byte order as the node reported it.
uint32_t ipv4_network_order(int a, int b, int c, int d) {
  // Keeps a, b, c, d in that memory order and reads them with coding::load_host32, unlike ipv4
  // above.
  uint8_t raw[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                    static_cast<uint8_t>(d)};
  return coding::load_host32(raw);
}

// One channel row, written below as positional braces: slot, type, sub-type, name, class, alarm
// low and high, wave centre and half-swing, then the optional table range (only Tank Level sets
// it).
struct ChannelSpec {
  int channel;
  uint8_t type;
  uint8_t sub_type;
  const char* name;
  uint8_t io_class;
  float alarm_low, alarm_high;
  float base, amplitude;  // amplitude 0: a contact input
  float table_low = 0.0f, table_high = 0.0f;
};

// mac_last serves as both the last MAC byte and the display order. Every channel slot is first
// marked kTypeUnused, so only slots later given to set_channel show up as inputs.
void set_unit(unit_def& u, const char* name, const char* description, const char* location, uint8_t mac_last,
              uint8_t support_level) {
  dimg::write_text(u.name, name);
  dimg::write_text(u.description, description);
  dimg::write_text(u.location, location);
  const uint8_t mac[6] = {0x00, 0x50, 0xC2, 0x5A, 0x10, mac_last};
  std::memcpy(u.mac, mac, sizeof mac);
  u.interval = 60;
  u.percent_change = 5.0f;
  u.auto_status_enable = 1;
  u.on_change_enable = 1;
  u.in_use = 1;
  u.time_zone = 5;
  u.status = 0;
  u.node_support_level = support_level;
  u.display_order = mac_last;
  for (auto& ch : u.channel) ch.type = kTypeUnused;
}

// min and max both start at the base value, so the first steps widen them; a zero amplitude makes
// the LiveChannel a contact.
void set_channel(unit_def& u, const ChannelSpec& s, std::vector<LiveChannel>& live, int unit) {
  channel_def& c = u.channel[s.channel];
  c.type = s.type;
  c.sub_type = s.sub_type;
  c.status = 0;
  c.in_use = 1;
  c.user_in_use = 1;
  c.datalog = 1;
  c.io_class = s.io_class;
  c.enabled = 1;
  dimg::write_text(c.name, s.name);
  c.table_low = s.table_low;
  c.table_high = s.table_high;
  c.alarm_low = s.alarm_low;
  c.alarm_high = s.alarm_high;
  c.real_value = s.base;
  c.min = s.base;
  c.max = s.base;
  c.rec_time = 30;
  c.reset_time = 300;
  c.priority = 2;
  std::memset(c.schedule, 0xFF, sizeof c.schedule);  // always armed
  live.push_back(LiveChannel{unit, s.channel, s.base, s.amplitude, s.amplitude == 0.0f});
}

}  // namespace

std::vector<LiveChannel> fill_demo_image(molvo_def* image, const DemoSettings& settings) {
  std::vector<LiveChannel> live;
  molvo_def& m = *image;

  // Host settings.
  m.system.time = settings.now;
  dimg::write_text(m.system.enterprise_name, "Demo Enterprise");
  m.system.mask = ipv4(255, 255, 255, 0);
  m.system.gateway = ipv4(192, 168, 10, 1);
  m.system.dns = ipv4(192, 168, 10, 1);
  dimg::write_text(m.system.smtp, "mail.example.com");
  m.system.smtp_port = 25;
  dimg::write_text(m.system.mail_return, "appliance@example.com");
  dimg::write_text(m.system.numeric_id, "1001");
  dimg::write_text(m.system.time_server, "pool.ntp.org");
  m.system.http_port = 80;
  m.system.web_refresh = 60;
  m.system.web_ftp_time = 15;
  m.system.phone_attempts = 3;
  m.system.rings = 2;

  m.datalog.enable = 1;
  m.datalog.interval = 60;

  m.security.enable_web = 1;
  m.security.web_pass = 1;
  m.security.web_prog = 2;
  m.security.web_progpass = 0;

  // Classes.
  const char* classes[] = {"General", "Environment", "Water", "Power", "Security"};
  for (int k = 0; k < 5; ++k) dimg::write_text(m.classes[k].name, classes[k]);

  // Unit 0: the host.
  unit_def& host = m.units[0];
  set_unit(host, "Host", "Demo appliance", "Server Room", 0x00, 0);
  host.Network.ip = ipv4(192, 168, 10, 20);
  host.Network.netmask = ipv4(255, 255, 255, 0);
  host.Network.gateway = ipv4(192, 168, 10, 1);
  host.Network.dns = ipv4(192, 168, 10, 1);
  host.Network.allow_remote_config = 1;
  // Server Room Temp swings 72 ± 25, from 47 to 97, so it crosses both limits (50 and 90) and
  // gives low (4) and high (5) statuses. The contacts have amplitude 0 and get their status from
  // the on/off rhythm instead.
  set_channel(host, {0, 0, 0, "Server Room Temp", 1, 50.0f, 90.0f, 72.0f, 25.0f}, live, 0);
  set_channel(host, {1, 2, 0, "Server Room Humidity", 1, 20.0f, 80.0f, 45.0f, 40.0f}, live, 0);
  set_channel(host, {2, 3, 0, "Floor Water", 2, 0.0f, 0.0f, 0.0f, 0.0f}, live, 0);
  set_channel(host, {3, 16, 0, "Mains Voltage", 3, 110.0f, 130.0f, 120.0f, 6.0f}, live, 0);
  set_channel(host, {4, 7, 0, "Smoke Detector", 4, 0.0f, 0.0f, 0.0f, 0.0f}, live, 0);
  {
    dimg::ip_alarm_def& a = host.ip_alarm[0];
    dimg::write_text(a.name, "Gateway");
    dimg::write_text(a.address, "gateway.example.com");
    a.ip_address = ipv4(192, 168, 10, 1);
    a.port = 80;
    a.timeout = 5;
    a.retries = 3;
    a.in_use = 1;
    a.valid = 1;
    a.enabled = 1;
    a.datalog = 1;
    a.ip_class = 0;
    a.priority = 2;
    std::memset(a.schedule, 0xFF, sizeof a.schedule);
  }

  // Node 1 with a power controller.
  unit_def& n1 = m.units[1];
  set_unit(n1, "Node 1", "Warehouse node", "Warehouse", 0x01, 2);
  n1.ip = ipv4_network_order(192, 168, 10, 31);
  n1.Network.ip = ipv4(192, 168, 10, 31);
  n1.Network.hostparent = ipv4(192, 168, 10, 20);
  n1.Network.netmask = ipv4(255, 255, 255, 0);
  n1.Network.gateway = ipv4(192, 168, 10, 1);
  set_channel(n1, {0, 1, 0, "Warehouse Temp", 1, 5.0f, 35.0f, 20.0f, 18.0f}, live, 1);
  set_channel(n1, {1, 12, 5, "Tank Level", 2, 100.0f, 900.0f, 500.0f, 300.0f, 0.0f, 1000.0f}, live, 1);
  set_channel(n1, {2, 6, 0, "Loading Door", 4, 0.0f, 0.0f, 0.0f, 0.0f}, live, 1);
  n1.pgate_in_use = 1;
  n1.pgate_version = 3;
  dimg::write_text(n1.pgate_name, "Rack PDU");
  n1.pgate_volts = 120.0f;
  n1.pgate_amps = 4.0f;
  n1.pgate_watts = 480.0f;
  // Four outlets, each on at 120 V and 1 A; 4 × 120 W matches the 480 W gate total above.
  for (int o = 0; o < 4; ++o) {
    dimg::outlet_def& out = n1.pgate_outlet[o];
    dimg::write_text(out.name, "Outlet " + std::to_string(o + 1));
    out.state = 1;
    out.volts = 120.0f;
    out.amps = 1.0f;
    out.watts = 120.0f;
  }

  // Node 2: office sensors.
  unit_def& n2 = m.units[2];
  set_unit(n2, "Node 2", "Office node", "Office", 0x02, 2);
  n2.ip = ipv4_network_order(192, 168, 10, 32);
  n2.Network.ip = ipv4(192, 168, 10, 32);
  n2.Network.hostparent = ipv4(192, 168, 10, 20);
  set_channel(n2, {0, 9, 0, "Office Humidity", 1, 25.0f, 70.0f, 40.0f, 20.0f}, live, 2);
  set_channel(n2, {1, 19, 0, "Office Noise", 0, 0.0f, 85.0f, 55.0f, 35.0f}, live, 2);
  set_channel(n2, {2, 24, 0, "Vent Airflow", 1, 100.0f, 900.0f, 450.0f, 200.0f}, live, 2);

  // Node 3: wireless node with one temperature probe.
  unit_def& n3 = m.units[3];
  set_unit(n3, "Node 3", "Cold store node", "Cold Store", 0x03, 3);
  n3.ip = ipv4_network_order(192, 168, 10, 33);
  n3.Network.ip = ipv4(192, 168, 10, 33);
  set_channel(n3, {0, 1, 0, "Freezer Temp", 1, -25.0f, -10.0f, -18.0f, 5.0f}, live, 3);
  n3.channel[0].wireless_sn = 0x00A1B2C3;
  n3.channel[0].wireless_battery = 90;
  n3.channel[0].wireless_power = 40;

  // A holiday and an input template.
  m.holidays[0].month = 1;
  m.holidays[0].day = 1;
  m.holidays[0].reoccur = 1;
  dimg::write_text(m.holidays[0].name, "New Year");
  {
    dimg::input_template_def& t = m.input_templates[0];
    dimg::write_text(t.name, "Room Temperature");
    t.alarm_low = 50.0f;
    t.alarm_high = 90.0f;
    t.rec_time = 30;
    t.reset_time = 300;
    t.io_class = 1;
    t.datalog = 1;
    t.priority = 2;
  }

  // The admin profile: Master Admin on every unit.
  dimg::profile_def& p = m.profiles[kDemoAdminProfile];
  dimg::write_text(p.name, "Administrator");
  dimg::write_text(p.company, "Demo Company");
  dimg::write_text(p.title, "Administrator");
  dimg::write_text(p.username, settings.admin_user);
  dimg::write_text(p.data_password, settings.admin_password);
  // Every access_level byte is 3, the level the header calls Master Admin, so a login to this
  // profile reports level 3.
  std::memset(p.access_level, 3, sizeof p.access_level);
  p.sequence = 0;
  p.in_use = 1;
  p.valid = 1;
  // class_list is padded with 0xFF; its first five entries name classes 0 to 4, the five written
  // above.
  std::memset(p.class_list, 0xFF, sizeof p.class_list);
  for (int k = 0; k < 5; ++k) p.class_list[k] = static_cast<uint8_t>(k);
  dimg::write_text(p.contact[0].name, "Email");
  dimg::write_text(p.contact[0].destination, "admin@example.com");
  p.contact[0].comm_type = 1;
  p.contact[0].enabled = 1;
  p.contact[0].ack_enable = 1;
  std::memset(p.contact[0].schedule, 0xFF, sizeof p.contact[0].schedule);
  return live;
}

LiveSample live_sample(const LiveChannel& l, std::size_t index, double step, float alarm_low, float alarm_high) {
  LiveSample s{0.0f, 0};
  if (l.contact) {
    // Each contact closes for a few steps now and then, at its own rhythm.
    const int64_t period = 12 + 5 * static_cast<int64_t>(index);
    const int64_t whole = static_cast<int64_t>(std::floor(step));
    const int64_t at = ((whole % period) + period) % period;
    s.value = at >= period - 3 ? 1.0f : 0.0f;
    s.status = s.value != 0.0f ? 2 : 0;
    return s;
  }
  // Each step advances the phase a quarter radian, so one cycle takes about 25 steps. Each list
  // position adds 1.3 rad, so the channels do not move together. Rounding keeps one decimal, e.g.
  // 72.34 becomes 72.3.
  const double phase = step * 0.25 + static_cast<double>(index) * 1.3;
  s.value = static_cast<float>(l.base + l.amplitude * std::sin(phase));
  s.value = std::round(s.value * 10.0f) / 10.0f;
  // A channel whose limits are equal or reversed never alarms here; a value exactly at a limit
  // stays normal.
  if (alarm_low < alarm_high) {
    if (s.value < alarm_low) s.status = 4;
    else if (s.value > alarm_high) s.status = 5;
  }
  return s;
}

// The alarm limits are read from the image at each step, so limits changed in the image apply from
// the next step on.
void move_live_values(molvo_def* image, const std::vector<LiveChannel>& live, uint64_t step, uint32_t now) {
  image->system.time = now;
  for (std::size_t i = 0; i < live.size(); ++i) {
    const LiveChannel& l = live[i];
    channel_def& c = image->units[l.unit].channel[l.channel];
    const LiveSample s = live_sample(l, i, static_cast<double>(step), c.alarm_low, c.alarm_high);
    const float value = s.value;
    const uint8_t status = s.status;
    c.real_value = value;
    if (value < c.min) c.min = value;
    if (value > c.max) c.max = value;
    // The reset is checked after the widening, so a requested reset restarts min and max at the
    // current value and clears the request.
    if (c.minmax_reset != 0) {
      c.min = value;
      c.max = value;
      c.minmax_reset = 0;
    }
    // last_alarm changes only when a channel leaves normal; going straight from low (4) to high
    // (5) keeps the earlier time.
    if (status != 0 && c.status == 0) c.last_alarm = now;
    c.status = status;
  }
}

// Each nonzero byte is cleared and counted, so 0 means nothing was pending; node units keep their
// flags.
int take_over_host_updates(molvo_def* image) {
  int n = 0;
  auto clear = [&n](uint8_t& b) {
    if (b != 0) {
      b = 0;
      ++n;
    }
  };
  unit_def& host = image->units[0];
  clear(host.needs_update);
  for (auto& c : host.channel) clear(c.needs_update);
  for (auto& a : host.ip_alarm) clear(a.needs_update);
  clear(host.Network.needs_update);
  clear(image->system.schedule_change);
  return n;
}

}  // namespace molvosim

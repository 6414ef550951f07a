// The command handlers, one namespace per file of this folder (<name>.cpp).
// Each is a CommandHandlerFunction:
//   nlohmann::json f(SystemAPI& api, nlohmann::json& request, nlohmann::json& validation);
// which command each one serves is the table in command_table.cpp. The
// helpers they share are command_support.h.
#pragma once

#include "libapicore/core/command_table.h"

namespace qel {

// The generic read and update: the whole handler of the commands that only
// read or only update their record (command_support.h).
namespace command_support {
CommandHandlerFunction generic_read;
CommandHandlerFunction generic_update;
}  // namespace command_support

// IP alarms
namespace alarm_commands {
CommandHandlerFunction do_add_ip_alarm;
CommandHandlerFunction do_delete_ip_alarm;
CommandHandlerFunction do_read_ip_alarm;
CommandHandlerFunction do_read_ip_alarm_values;
CommandHandlerFunction do_read_ip_alarms;
CommandHandlerFunction do_update_ip_alarm;
}  // namespace alarm_commands

// certificates and keys of the web server
namespace certificate_commands {
CommandHandlerFunction do_apply_pending_ca_certificates;
CommandHandlerFunction do_apply_pending_device_certificates;
CommandHandlerFunction do_delete_pending_ca_cert;
CommandHandlerFunction do_delete_pending_ca_key;
CommandHandlerFunction do_delete_pending_cert;
CommandHandlerFunction do_delete_pending_key;
CommandHandlerFunction do_generate_ca_certificates;
CommandHandlerFunction do_generate_csr;
CommandHandlerFunction do_generate_device_certificates;
CommandHandlerFunction do_read_ca_cert;
CommandHandlerFunction do_read_ca_key;
CommandHandlerFunction do_read_cert;
CommandHandlerFunction do_read_certificate_names;
CommandHandlerFunction do_read_key;
CommandHandlerFunction do_update_ca_cert;
CommandHandlerFunction do_update_ca_key;
CommandHandlerFunction do_update_cert;
CommandHandlerFunction do_update_key;
}  // namespace certificate_commands

// programming file
namespace data_commands {
CommandHandlerFunction do_read_programming;
CommandHandlerFunction do_update_programming;
}  // namespace data_commands

// cameras and power controllers with their outlets
namespace device_commands {
CommandHandlerFunction do_add_camera;
CommandHandlerFunction do_delete_camera;
CommandHandlerFunction do_delete_power_controller;
CommandHandlerFunction do_read_camera;
CommandHandlerFunction do_read_outlet;
CommandHandlerFunction do_read_power_controller;
CommandHandlerFunction do_update_camera;
CommandHandlerFunction do_update_outlet;
CommandHandlerFunction do_update_power_controller;
}  // namespace device_commands

// firmware, node flash and voice files
namespace firmware_commands {
CommandHandlerFunction do_add_voice_file;
CommandHandlerFunction do_apply_firmware_pending;
CommandHandlerFunction do_delete_firmware_pending;
CommandHandlerFunction do_delete_voice_file;
CommandHandlerFunction do_read_firmware;
CommandHandlerFunction do_read_firmware_pending;
CommandHandlerFunction do_read_voice_file;
CommandHandlerFunction do_read_voice_file_names;
CommandHandlerFunction do_update_firmware;
CommandHandlerFunction do_update_node_flash;
// Prepare hook of "doUpdateFirmware" (CommandPrepareFn).
void prepare_firmware_update(nlohmann::json& request, nlohmann::json& firmware);
}  // namespace firmware_commands

// host, nodes, holidays, history, restart
namespace host_commands {
CommandHandlerFunction do_add_holiday;
CommandHandlerFunction do_delete_holiday;
CommandHandlerFunction do_delete_node;
CommandHandlerFunction do_read_holiday;
CommandHandlerFunction do_read_host;
CommandHandlerFunction do_read_host_phone;
CommandHandlerFunction do_read_nodes;
CommandHandlerFunction do_read_unit_record;
CommandHandlerFunction do_reboot;
CommandHandlerFunction do_reset_to_defaults;
CommandHandlerFunction do_update_holiday;
CommandHandlerFunction do_update_host;
CommandHandlerFunction do_update_host_phone;
CommandHandlerFunction do_update_host_time;
CommandHandlerFunction do_update_node_setup;
}  // namespace host_commands

// inputs, input templates, wireless inputs, alarm acknowledgement
namespace input_commands {
CommandHandlerFunction do_add_wireless_input;
CommandHandlerFunction do_alarm_acknowledge;
CommandHandlerFunction do_delete_input;
CommandHandlerFunction do_read_input;
CommandHandlerFunction do_read_input_template;
CommandHandlerFunction do_read_input_templates;
CommandHandlerFunction do_read_input_values;
CommandHandlerFunction do_read_inputs;
CommandHandlerFunction do_reset_min_max_for_input;
CommandHandlerFunction do_update_input;
CommandHandlerFunction do_update_input_template;
CommandHandlerFunction do_update_wireless_input;
}  // namespace input_commands

// event and data logs
namespace log_commands {
CommandHandlerFunction do_read_data_log;
CommandHandlerFunction do_read_event_log;
}  // namespace log_commands

// SNMP agent and DHCP warning
namespace network_commands {
CommandHandlerFunction do_read_dhcp_warning;
CommandHandlerFunction do_read_snmp;
CommandHandlerFunction do_update_dhcp_warning;
CommandHandlerFunction do_update_snmp;
}  // namespace network_commands

// sessions
namespace session_commands {
CommandHandlerFunction do_logout;
}  // namespace session_commands

// profiles, contacts and classes
namespace user_commands {
CommandHandlerFunction do_add_class;
CommandHandlerFunction do_add_contact;
CommandHandlerFunction do_add_profile;
CommandHandlerFunction do_delete_class;
CommandHandlerFunction do_delete_contact;
CommandHandlerFunction do_delete_profile;
CommandHandlerFunction do_read_contact;
CommandHandlerFunction do_read_profiles;
CommandHandlerFunction do_update_contact;
CommandHandlerFunction do_update_profile;
CommandHandlerFunction do_update_profile_class;
CommandHandlerFunction do_update_profile_own_password;
CommandHandlerFunction do_update_profile_priorities;
}  // namespace user_commands

}  // namespace qel

// The command handlers, one namespace per file of this folder (<name>.cpp).
// Each is a qel::CommandHandlerFunction:
//   nlohmann::json f(SystemAPI& api, nlohmann::json& request, nlohmann::json& validation);
// which command each one serves is the table in command_table.cpp.
#pragma once

#include "libapicore/core/command_table.h"

// IP alarms
namespace alarm_commands {
qel::CommandHandlerFunction do_add_ip_alarm;
qel::CommandHandlerFunction do_delete_ip_alarm;
qel::CommandHandlerFunction do_read_ip_alarm;
qel::CommandHandlerFunction do_read_ip_alarm_values;
qel::CommandHandlerFunction do_read_ip_alarms;
qel::CommandHandlerFunction do_update_ip_alarm;
}  // namespace alarm_commands

// certificates and keys of the web server
namespace certificate_commands {
qel::CommandHandlerFunction do_apply_pending_ca_certificates;
qel::CommandHandlerFunction do_apply_pending_device_certificates;
qel::CommandHandlerFunction do_delete_pending_ca_cert;
qel::CommandHandlerFunction do_delete_pending_ca_key;
qel::CommandHandlerFunction do_delete_pending_cert;
qel::CommandHandlerFunction do_delete_pending_key;
qel::CommandHandlerFunction do_generate_ca_certificates;
qel::CommandHandlerFunction do_generate_csr;
qel::CommandHandlerFunction do_generate_device_certificates;
qel::CommandHandlerFunction do_read_ca_cert;
qel::CommandHandlerFunction do_read_ca_key;
qel::CommandHandlerFunction do_read_cert;
qel::CommandHandlerFunction do_read_certificate_names;
qel::CommandHandlerFunction do_read_key;
qel::CommandHandlerFunction do_update_ca_cert;
qel::CommandHandlerFunction do_update_ca_key;
qel::CommandHandlerFunction do_update_cert;
qel::CommandHandlerFunction do_update_key;
}  // namespace certificate_commands

// programming file
namespace data_commands {
qel::CommandHandlerFunction do_read_programming;
qel::CommandHandlerFunction do_update_programming;
}  // namespace data_commands

// cameras and power controllers with their outlets
namespace device_commands {
qel::CommandHandlerFunction do_add_camera;
qel::CommandHandlerFunction do_delete_camera;
qel::CommandHandlerFunction do_delete_power_controller;
qel::CommandHandlerFunction do_read_camera;
qel::CommandHandlerFunction do_read_outlet;
qel::CommandHandlerFunction do_read_power_controller;
qel::CommandHandlerFunction do_update_camera;
qel::CommandHandlerFunction do_update_outlet;
qel::CommandHandlerFunction do_update_power_controller;
}  // namespace device_commands

// firmware, node flash and voice files
namespace firmware_commands {
qel::CommandHandlerFunction do_add_voice_file;
qel::CommandHandlerFunction do_apply_firmware_pending;
qel::CommandHandlerFunction do_delete_firmware_pending;
qel::CommandHandlerFunction do_delete_voice_file;
qel::CommandHandlerFunction do_read_firmware;
qel::CommandHandlerFunction do_read_firmware_pending;
qel::CommandHandlerFunction do_read_voice_file;
qel::CommandHandlerFunction do_read_voice_file_names;
qel::CommandHandlerFunction do_update_firmware;
qel::CommandHandlerFunction do_update_node_flash;
}  // namespace firmware_commands

// host, nodes, holidays, history, restart
namespace host_commands {
qel::CommandHandlerFunction do_add_holiday;
qel::CommandHandlerFunction do_delete_holiday;
qel::CommandHandlerFunction do_delete_node;
qel::CommandHandlerFunction do_generic_read;
qel::CommandHandlerFunction do_generic_update;
qel::CommandHandlerFunction do_read_holiday;
qel::CommandHandlerFunction do_read_host;
qel::CommandHandlerFunction do_read_host_phone;
qel::CommandHandlerFunction do_read_nodes;
qel::CommandHandlerFunction do_read_unit_record;
qel::CommandHandlerFunction do_reboot;
qel::CommandHandlerFunction do_reset_to_defaults;
qel::CommandHandlerFunction do_update_holiday;
qel::CommandHandlerFunction do_update_host;
qel::CommandHandlerFunction do_update_host_phone;
qel::CommandHandlerFunction do_update_host_time;
qel::CommandHandlerFunction do_update_node_setup;
}  // namespace host_commands

// inputs, input templates, wireless inputs, alarm acknowledgement
namespace input_commands {
qel::CommandHandlerFunction do_add_wireless_input;
qel::CommandHandlerFunction do_alarm_acknowledge;
qel::CommandHandlerFunction do_delete_input;
qel::CommandHandlerFunction do_read_input;
qel::CommandHandlerFunction do_read_input_template;
qel::CommandHandlerFunction do_read_input_templates;
qel::CommandHandlerFunction do_read_input_values;
qel::CommandHandlerFunction do_read_inputs;
qel::CommandHandlerFunction do_reset_min_max_for_input;
qel::CommandHandlerFunction do_update_input;
qel::CommandHandlerFunction do_update_input_template;
qel::CommandHandlerFunction do_update_wireless_input;
}  // namespace input_commands

// event and data logs
namespace log_commands {
qel::CommandHandlerFunction do_read_data_log;
qel::CommandHandlerFunction do_read_event_log;
}  // namespace log_commands

// SNMP agent and DHCP warning
namespace network_commands {
qel::CommandHandlerFunction do_read_dhcp_warning;
qel::CommandHandlerFunction do_read_snmp;
qel::CommandHandlerFunction do_update_dhcp_warning;
qel::CommandHandlerFunction do_update_snmp;
}  // namespace network_commands

// sessions
namespace session_commands {
qel::CommandHandlerFunction do_logout;
}  // namespace session_commands

// profiles, contacts and classes
namespace user_commands {
qel::CommandHandlerFunction do_add_class;
qel::CommandHandlerFunction do_add_contact;
qel::CommandHandlerFunction do_add_profile;
qel::CommandHandlerFunction do_delete_class;
qel::CommandHandlerFunction do_delete_contact;
qel::CommandHandlerFunction do_delete_profile;
qel::CommandHandlerFunction do_read_contact;
qel::CommandHandlerFunction do_read_profiles;
qel::CommandHandlerFunction do_update_contact;
qel::CommandHandlerFunction do_update_profile;
qel::CommandHandlerFunction do_update_profile_class;
qel::CommandHandlerFunction do_update_profile_own_password;
qel::CommandHandlerFunction do_update_profile_priorities;
qel::CommandHandlerFunction generic_read;
qel::CommandHandlerFunction generic_update;
}  // namespace user_commands

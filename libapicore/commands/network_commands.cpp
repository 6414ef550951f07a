// The commands of the network services: SNMP agent settings and the DHCP
// warning switch.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/runner.h"
#include "libapicore/commands/command_support.h"
#include "libapicore/commands/handlers.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/system_api.h"
#include "libapicore/core/values.h"
#include "libapicore/services/network_settings.h"

namespace qel {

namespace {

using namespace command_support;

const char* const kCheckSnmpd = "/nolt/sbin/check_snmpd";

// The settings are in the image (and stored by the record commands) but a
// file of the service beside them could not be written: the reply says so
// with code 2, like an unsaved change, unless it reports a failure already.
void report_unwritten_file(json& answer, const std::string& what, const char* path) {
  if (!succeeded(answer)) return;
  answer["Result"] =
      create_result(kError, "The settings were stored but " + what + " could not be written (" + path + ")");
}

// The members of the request that end up in the agent file, with the form
// they take there.
struct AgentMember {
  const char* name;
  bool word;
};
const AgentMember kAgentMembers[] = {
    {"rocommunity", true}, {"rwcommunity", true}, {"rouser", true},      {"rwuser", true},
    {"ropass", false},     {"rwpass", false},     {"roprivpass", false}, {"rwprivpass", false},
};

}  // namespace

namespace network_commands {

json do_read_snmp(SystemAPI& api, json& request, json& validation) { return generic_read(api, request, validation); }

json do_update_snmp(SystemAPI& api, json&, json& validation) {
  const int version = kvp::get_kvp_key(member_value(validation, "version")).get<int>();
  const int enabled = kvp::get_kvp_key(member_value(validation, "enabled")).get<int>();
  if (version != 1 && version != 3) {
    return result_only(kError, "Invalid SNMP version " + std::to_string(version));
  }
  for (const AgentMember& m : kAgentMembers) {
    const json& v = member_value(validation, m.name);
    if (!v.is_string()) continue;
    const std::string& text = v.get_ref<const std::string&>();
    const char* problem = m.word ? snmp_values::word_problem(text) : snmp_values::quoted_problem(text);
    if (problem != nullptr) {
      return result_only(kError, std::string("Invalid value for \"") + m.name + "\": " + problem);
    }
  }

  json answer = write_data(api, validation["Data"]);
  const dimg::molvo_def* image = api.getSharedMem();
  const SecurityFlagUpdate flag = update_security_snmp_flag(image->security.enable_snmp != 0);

  bool agent_file_written = true;
  if (enabled != 0) {
    SnmpConfig config(std::make_shared<SnmpConfigSourceFile>());
    config.load();
    const dimg::system_def& s = image->system;
    config.version = s.snmp_version;
    if (config.version == 1) {
      config.rocommunity = dimg::read_text(s.snmp_rocommunity);
      config.rwcommunity = dimg::read_text(s.snmp_rwcommunity);
    } else if (config.version == 3) {
      config.privacy = s.snmp_privacy;
      config.rouser = dimg::read_text(s.snmp_rouser);
      config.rwuser = dimg::read_text(s.snmp_rwuser);
      config.roauthpass = dimg::read_text(s.snmp_ropass);
      config.rwauthpass = dimg::read_text(s.snmp_rwpass);
      config.roprivpass = dimg::read_text(s.snmp_roprivpass);
      config.rwprivpass = dimg::read_text(s.snmp_rwprivpass);
    }
    agent_file_written = config.save();
  }

  common::RunOptions options;
  options.discard_output = true;
  options.timeout_ms = 60000;
  common::run_command({kCheckSnmpd}, options);

  // The flag was not stored: the update goes on (image, agent file, check
  // tool) but the client hears of it.
  if (flag == SecurityFlagUpdate::kNotWritten) report_unwritten_file(answer, "the security file", kSecurityFlagsPath);
  if (flag == SecurityFlagUpdate::kInvalidFile && succeeded(answer)) {
    answer["Result"] = create_result(kError, std::string("The settings were stored but the security file is "
                                                         "missing or invalid (") + kSecurityFlagsPath + ")");
  }
  if (!agent_file_written) report_unwritten_file(answer, "the SNMP agent file", SnmpConfigSourceFile::kPath);
  return answer;
}

json do_read_dhcp_warning(SystemAPI&, json&, json&) {
  json reply = result_only(kOk, "");
  reply["Data"]["warningEnabled"]["value"] = DHCPWarningEnable().getEnabled();
  return reply;
}

json do_update_dhcp_warning(SystemAPI&, json&, json& validation) {
  const json& value = member_value(validation, "warningEnabled");
  if (!value.is_null()) {
    DHCPWarningEnable warning;
    if (!warning.setEnabled(value.get<bool>())) return setting_not_stored(warning);
  }
  return result_only(kOk, "");
}

}  // namespace network_commands

}  // namespace qel

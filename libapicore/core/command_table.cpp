#include "libapicore/core/command_table.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "libapicore/core/system_api.h"

namespace {

using Level = SystemAPI::AccessLevel;

// The User and Site Admin commands; every other command needs Master Admin.
const char* const kUserCommands[] = {
    "doAlarmAcknowledge", "doUpdateProfileOwnPassword", "doReadZezerEdudOutput", "doUpdateZezerEdudOutput",
    "doReadDhcpWarning",  "doUpdateDhcpWarning",        "doLogout",
};

const char* const kSiteAdminCommands[] = {
    "doDeleteInput",   "doReadInputs",     "doReadInput",        "doReadInputValues",     "doResetMinMaxForInput",
    "doUpdateInput",   "doAddWirelessInput", "doUpdateWirelessInput", "doAddCamera",       "doDeleteCamera",
    "doReadCamera",    "doUpdateCamera",   "doReadZezerEdud",    "doUpdateZezerEdud",     "doDeleteZezerEdud",
    "doAddIPAlarm",    "doDeleteIPAlarm",  "doReadIPAlarms",     "doReadIPAlarm",         "doReadIPAlarmValues",
    "doUpdateIPAlarm", "doReadVoiceFileNames", "doReadVoiceFile", "doAddVoiceFile",       "doDeleteVoiceFile",
};

// Every command of the API, grouped by the area that implements it.
const char* const kAllCommands[] = {
    // programming file
    "doReadProgramming", "doUpdateProgramming",
    // sessions
    "doLogout",
    // users, contacts, classes
    "doAddContact", "doDeleteContact", "doUpdateContact", "doReadContact", "doAddProfile", "doDeleteProfile",
    "doReadProfiles", "doReadProfile", "doUpdateProfile", "doUpdateProfileClass", "doUpdateProfilePriorities",
    "doUpdateProfileOwnPassword", "doAddClass", "doReadClass", "doUpdateClass", "doDeleteClass",
    // inputs, alarms, devices
    "doAlarmAcknowledge", "doDeleteInput", "doReadInputs", "doReadInput", "doReadInputValues", "doUpdateInput",
    "doResetMinMaxForInput", "doAddWirelessInput", "doUpdateWirelessInput", "doReadInputTemplate",
    "doReadInputTemplates", "doUpdateInputTemplate", "doAddCamera", "doDeleteCamera", "doReadCamera",
    "doUpdateCamera", "doReadZezerEdudOutput", "doUpdateZezerEdudOutput", "doReadZezerEdud", "doUpdateZezerEdud",
    "doDeleteZezerEdud", "doAddIPAlarm", "doDeleteIPAlarm", "doReadIPAlarms", "doReadIPAlarm",
    "doReadIPAlarmValues", "doUpdateIPAlarm",
    // host, nodes, holidays, history
    "doReadHistory", "doUpdateHistory", "doReadHost", "doUpdateHost", "doUpdateHostTime", "doReadHostPhone",
    "doUpdateHostPhone", "doReadHostClock", "doUpdateHostClock", "doReadNodes", "doReadNodeSetup",
    "doUpdateNodeSetup", "doReadNodeDiagnostics", "doDeleteNode", "doAddHoliday", "doDeleteHoliday",
    "doReadHoliday", "doUpdateHoliday", "doResetToDefaults", "reboot",
    // logs
    "doReadEventLog", "doReadDataLog",
    // certificates and keys
    "doReadCertificateNames", "doReadCACert", "doUpdateCACert", "doDeletePendingCACert", "doReadCAKey",
    "doUpdateCAKey", "doDeletePendingCAKey", "doGenerateCACertificates", "doApplyPendingCACertificates",
    "doReadCert", "doUpdateCert", "doDeletePendingCert", "doReadKey", "doUpdateKey", "doDeletePendingKey",
    "doGenerateDeviceCertificates", "doGenerateCSR", "doApplyPendingDeviceCertificates",
    // firmware, node flash, voice files
    "doReadVoiceFileNames", "doReadVoiceFile", "doAddVoiceFile", "doDeleteVoiceFile", "doUpdateNodeFlash",
    "doReadFirmware", "doReadFirmwarePending", "doUpdateFirmware", "doDeleteFirmwarePending",
    "doApplyFirmwarePending",
    // network services
    "doReadSNMP", "doUpdateSNMP", "doReadDhcpWarning", "doUpdateDhcpWarning",
};

std::map<std::string, SystemAPI::AccessLevel> build_levels() {
  std::map<std::string, SystemAPI::AccessLevel> levels;
  for (const char* name : kAllCommands) levels[name] = SystemAPI::MasterAdmin;
  for (const char* name : kSiteAdminCommands) levels.at(name) = SystemAPI::SiteAdmin;
  for (const char* name : kUserCommands) levels.at(name) = SystemAPI::User;
  return levels;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const qel::CommandHandlerFn>> handlers;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

const std::map<int, std::string> SystemAPI::access_level_kvp = {
    {SystemAPI::NoAccess, "No Access"},
    {SystemAPI::User, "User"},
    {SystemAPI::SiteAdmin, "Site Admin"},
    {SystemAPI::MasterAdmin, "Master Admin"},
};

const std::map<std::string, SystemAPI::AccessLevel> SystemAPI::command_access_levels = build_levels();

namespace qel {

const std::vector<std::string>& command_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& entry : build_levels()) v.push_back(entry.first);
    return v;
  }();
  return names;
}

bool register_command_handler(const std::string& command, CommandHandlerFn handler) {
  const auto& names = command_names();
  if (!std::binary_search(names.begin(), names.end(), command)) return false;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.handlers[command] = std::make_shared<const CommandHandlerFn>(std::move(handler));
  return true;
}

void unregister_command_handler(const std::string& command) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.handlers.erase(command);
}

CommandHandlerFn registered_command_handler(const std::string& command) {
  auto shared = registered_command_handler_ref(command);
  if (!shared) return {};
  return *shared;
}

std::shared_ptr<const CommandHandlerFn> registered_command_handler_ref(const std::string& command) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.handlers.find(command);
  if (it == r.handlers.end()) return {};
  return it->second;
}

bool runs_outside_request_lock(const std::string& command) {
  return command == "doReadEventLog" || command == "doReadDataLog";
}

bool may_run_outside_request_lock(std::string_view message) {
  return message.find("doReadEventLog") != std::string_view::npos ||
         message.find("doReadDataLog") != std::string_view::npos ||
         message.find("\\u") != std::string_view::npos;
}

std::mutex& own_command_mutex(const std::string& command) {
  static std::mutex event_log;
  static std::mutex data_log;
  static std::mutex other;
  if (command == "doReadEventLog") return event_log;
  if (command == "doReadDataLog") return data_log;
  return other;
}

}  // namespace qel

// The firmware, node flash and voice file commands, and the prepare hook
// that takes the firmware content out of "doUpdateFirmware" requests before
// the schema checks.
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libapicore/commands/command_support.h"
#include "libapicore/commands/handlers.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/system_api.h"
#include "libapicore/services/event_log_reader.h"
#include "libapicore/services/file_functions.h"
#include "libapicore/services/firmware_handler.h"
#include "libapicore/services/programming_handler.h"
#include "libapicore/services/upload_files.h"

namespace qel {

namespace {

using namespace command_support;

// Builds an ok reply whose "Data"."names"."value" is the list as a JSON array, so an empty list
// still gives an empty array rather than a missing member.
json names_reply(const std::vector<std::string>& names) {
  json reply = result_only(kOk, "");
  reply["Data"]["names"]["value"] = names;
  return reply;
}

// Runs a command body; a failure becomes code 2 with its text.
template <typename Body>
json guarded(Body body) {
  // Only exceptions derived from std::exception are caught; the lambda's return type is deduced,
  // so every path of a body must return json.
  try {
    return body();
  } catch (const std::exception& e) {
    return result_only(kError, e.what());
  }
}

}  // namespace

namespace firmware_commands {

json do_read_firmware(SystemAPI& api, json&, json&) {
  return guarded([&] {
    // The build version is appended after the active names, so the list always holds at least one
    // entry.
    std::vector<std::string> names = api.component<FirmwareHandler>().readActive();
    names.push_back(std::string("API Build version ") + kBuildVersion);
    return names_reply(names);
  });
}

json do_read_firmware_pending(SystemAPI& api, json&, json&) {
  return guarded([&] { return names_reply(api.component<FirmwareHandler>().readPending()); });
}

// `firmware` is the content taken out of the request (extract_firmware_data);
// the name comes from the validated request.
json do_update_firmware(SystemAPI& api, json& firmware, json& validation) {
  return guarded([&] {
    const std::string name = text_member(json::object(), validation, "name");
    // Any content that is not a JSON string is refused with the invalid-base64 detail before the
    // handler is called.
    if (!firmware.is_string()) return result_only(kError, FileFunctions::kInvalidBase64Detail);
    api.component<FirmwareHandler>().addPending(name, firmware.get_ref<const std::string&>());
    return result_only(kOk, "");
  });
}

json do_delete_firmware_pending(SystemAPI& api, json& request, json& validation) {
  return guarded([&] {
    api.component<FirmwareHandler>().deletePending(text_member(request, validation, "name"));
    return result_only(kOk, "");
  });
}

json do_apply_firmware_pending(SystemAPI& api, json&, json&) {
  // Not wrapped in guarded: only the boolean outcome of applyPending is turned into a reply.
  if (api.component<FirmwareHandler>().applyPending()) return result_only(kOk, "");
  return result_only(kError, "Failed to mark the firmware for installation at the next restart.");
}

json do_update_node_flash(SystemAPI& api, json& request, json& validation) {
  return guarded([&] {
    // The unit is checked first, so a bad unit is refused without decoding the flash image.
    const json unit = log_commands::member_value(request, validation, "unit_id");
    if (!unit.is_number_integer()) return result_only(kError, "Invalid unit");
    std::string image;
    // decode fills `image` from the base64 text; a false return stops the command before any
    // credentials are looked up.
    if (!uploads::decode(text_member(request, validation, "flash"), image)) {
      return result_only(kError, FileFunctions::kInvalidBase64Detail);
    }
    std::string user, password;
    // at() throws when "Auth" or "profile_id" is absent; guarded turns that into a code 2 reply.
    programming_commands::profile_credentials(api.getSharedMem(), request.at("Auth").at("profile_id"), &user,
                                              &password);
    // Reached only after the unit, image and credentials are all in hand; a throw from the upgrade
    // becomes an error reply.
    api.component<NodeFlashUpgrade>().upgrade(unit.get<int>(), user, password, image);
    return result_only(kOk, "");
  });
}

json do_read_voice_file_names(SystemAPI& api, json&, json&) {
  return guarded([&] { return names_reply(api.component<VoiceFileManager>().getFileNames()); });
}

json do_read_voice_file(SystemAPI& api, json& request, json& validation) {
  return guarded([&] {
    const std::string name = text_member(request, validation, "name");
    json reply = result_only(kOk, "");
    // The reply carries the file content and echoes the requested name.
    reply["Data"]["file"]["value"] = api.component<VoiceFileManager>().readFile(name);
    reply["Data"]["name"]["value"] = name;
    return reply;
  });
}

json do_add_voice_file(SystemAPI& api, json& request, json& validation) {
  return guarded([&] {
    // Name and file are both read before writeFile runs; their evaluation order is unspecified, so
    // neither lookup should depend on the other.
    api.component<VoiceFileManager>().writeFile(text_member(request, validation, "name"),
                                                text_member(request, validation, "file"));
    return result_only(kOk, "");
  });
}

json do_delete_voice_file(SystemAPI& api, json& request, json& validation) {
  return guarded([&] {
    api.component<VoiceFileManager>().deleteFile(text_member(request, validation, "name"));
    return result_only(kOk, "");
  });
}

// The prepare hook of "doUpdateFirmware": takes the firmware content out of
// the request before the schema checks.
void prepare_firmware_update(json& request, json& firmware) { extract_firmware_data(request, firmware); }

}  // namespace firmware_commands

}  // namespace qel

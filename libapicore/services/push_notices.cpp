// Notices for the other connections derived from the reply to a change
// request: one text per successful change element (mode other than read,
// edit, info and auth, error code 0, a command whose success is news, see
// kNoNotice), naming the command, the caller's profile and the record's
// primary keys. Nothing else of the reply (values, and so no secret) is
// passed on.
#include "libapicore/services/push_notices.h"

#include <iostream>

#include "libapicore/core/api_processing.h"
#include "libapicore/core/command_table.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/logger.h"
#include "libapicore/core/reply_text.h"
#include "libapicore/core/schema_exception.h"

namespace qel {

using json = nlohmann::json;

std::vector<std::string> formRequestForPushNotification(const std::string& reply) {
  json parsed;
  try {
    parsed = json::parse(reply);
  } catch (const json::parse_error&) {
    json failure = json::object();
    failure["Result"] = create_result(kInvalidJsonRequest,
                                           "Could not process the request as it is not valid JSON.");
    return {reply_text(failure)};
  }
  return formRequestForPushNotification(std::move(parsed), nullptr);
}

std::vector<std::string> formRequestForPushNotification(json parsed, const std::vector<json>* profile_ids) {
  std::vector<std::string> texts;
  try {
    if (!parsed.is_array()) {
      json wrapped = json::array();
      wrapped.push_back(std::move(parsed));
      parsed = std::move(wrapped);
    }
    std::size_t index = 0;
    for (json& e : parsed) {
      const std::size_t element = index++;
      const json& command = e["Request"]["command"];
      if (command.is_string() && command_has_effect(command.get_ref<const std::string&>(), kNoNotice)) continue;
      const json& mode = e["Request"]["mode"];
      if (mode == "read" || mode == "edit" || mode == "info" || mode == "auth") continue;
      if (!(e["Result"]["error_code"] == 0)) continue;

      json& request = e["Request"];
      request.erase("sequence");
      request.erase("requestId");
      if (profile_ids != nullptr && element < profile_ids->size()) {
        request["profile_id"] = (*profile_ids)[element];
      } else {
        request["profile_id"] = e["Auth"]["profile_id"];
      }
      e.erase("Auth");
      e.erase("Result");
      json data;
      if (e.contains("Data")) {
        data = std::move(e["Data"]);
        e.erase("Data");
      }

      // The notice names the changed record only: its primary key members.
      // Nothing else of the reply (values, and so no secret) is passed on.
      const json keys = APIProcessing::get_primary_keys_for_command(request["command"].get<std::string>());
      if (keys.is_null()) {
        Logger(std::cerr) << "ERROR: push notification internal: data from request command"
                               << request["command"].dump() << " is null";
        continue;
      }
      if (keys.is_array() && data.is_object()) {
        for (const json& name : keys) {
          if (!name.is_string()) continue;
          auto member = data.find(name.get<std::string>());
          if (member != data.end()) e["Data"][name.get<std::string>()] = *member;
        }
      }
      texts.push_back(reply_text(e));
    }
  } catch (const json::exception& e) {
    json failure = json::object();
    failure["Result"] = create_result(kError, std::string("Exception: ") + e.what());
    return {reply_text(failure)};
  } catch (const SchemaException& e) {
    // Without the schema no notice can be derived; said once, like a
    // JSON error.
    json failure = json::object();
    failure["Result"] = create_result(kError, std::string("Exception: ") + e.what());
    return {reply_text(failure)};
  }
  return texts;
}

}  // namespace qel

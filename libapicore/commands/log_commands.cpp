// Plugs "doReadEventLog" and "doReadDataLog" into the command map. The data
// log reader (with its cache) is a component of the SystemAPI object and
// lives as long as it; the event log reader keeps no state.
#include <nlohmann/json.hpp>

#include "libapicore/core/command_table.h"
#include "libapicore/core/system_api.h"
#include "libapicore/services/data_log_reader.h"
#include "libapicore/services/event_log_reader.h"

namespace {

using nlohmann::json;

[[maybe_unused]] const bool registered = [] {
  qel::register_command_handler("doReadEventLog", [](SystemAPI& api, json& request, json& validation) {
    return log_commands::read_event_log(api.component<EventLogReader>(), api.getSharedMem(), request, validation);
  });
  qel::register_command_handler("doReadDataLog", [](SystemAPI& api, json& request, json& validation) {
    DataLogReader& reader = api.component<DataLogReader>();
    reader.set_image(api.getSharedMem());
    return log_commands::read_data_log(reader, request, validation);
  });
  return true;
}();

}  // namespace

// The commands "doReadEventLog" and "doReadDataLog". The data
// log reader (with its cache) is a component of the SystemAPI object and
// lives as long as it; the event log reader keeps no state.
#include <nlohmann/json.hpp>

#include "libapicore/commands/handlers.h"
#include "libapicore/core/system_api.h"
#include "libapicore/services/data_log_reader.h"
#include "libapicore/services/event_log_reader.h"

namespace qel {

using nlohmann::json;

namespace log_commands {

json do_read_event_log(SystemAPI& api, json& request, json& validation) {
  return read_event_log(api.component<EventLogReader>(), api.getSharedMem(), request, validation);
}

json do_read_data_log(SystemAPI& api, json& request, json& validation) {
  DataLogReader& reader = api.component<DataLogReader>();
  reader.set_image(api.getSharedMem());
  return read_data_log(reader, request, validation);
}

}  // namespace log_commands

}  // namespace qel

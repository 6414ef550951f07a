#include "libapicore/core/record_commands.h"

#include <algorithm>

#include "libapicore/core/system_api.h"

namespace qel {

bool RecordCommands::note(bool ok, int location, int id0, int id1) {
  const RecordRef record{location, id0, id1};
  if (!ok && std::find(unsaved_.begin(), unsaved_.end(), record) == unsaved_.end()) unsaved_.push_back(record);
  return ok;
}

bool RecordCommands::save(int location, int id0, int id1, const std::string& field, const std::string& value) {
  return note(api_.save_mem(location, id0, id1, field, value), location, id0, id1);
}

bool RecordCommands::set_default(int location, int id0, int id1, const std::string& field) {
  return note(api_.default_mem(location, id0, id1, field), location, id0, id1);
}

bool RecordCommands::init(int location, int id0, int id1) {
  return note(api_.init_mem(location, id0, id1), location, id0, id1);
}

nlohmann::json RecordCommands::report(nlohmann::json reply) const {
  if (failed()) reply["Result"] = unsaved_change_result({unsaved_.front()});
  return reply;
}

}  // namespace qel

// Camera commands and the power controller of a unit with its outlets.
#include <cstring>
#include <string>
#include <utility>

#include "common/device_image/molvo_def.h"
#include "libapicore/commands/command_support.h"
#include "libapicore/commands/handlers.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/record_commands.h"
#include "libapicore/core/system_api.h"
#include "libapicore/device/element_access.h"

namespace qel {

namespace {

using namespace command_support;

// The name a camera shows while the controller removes it; never a name of
// its own.
const char* const kDeletingName = "Deleting...";

json refuse_deleting_name(const std::string& name) {
  if (name != kDeletingName) return nullptr;
  return result_only(kError, "Invalid camera name \"Deleting...\"");
}

// True when a camera record other than `except` holds this name over its 16
// bytes. Freed records keep their names, so they count as well.
bool camera_name_taken(const dimg::molvo_def* image, const std::string& name, int except) {
  for (int camera = 0; camera < kCameras; ++camera) {
    if (camera == except) continue;
    const dimg::camera_def& c = image->cameras[camera];
    if (std::strncmp(c.name, name.c_str(), sizeof c.name) == 0) return true;
  }
  return false;
}

json check_unit(json& validation) { return check_id("Unit", data_int(validation, "unit_id"), kUnits); }

// The ids of a unit's outlet from "Data", checked.
UnitRecordIds outlet_ids(json& validation) { return unit_record_ids(validation, "outlet_id", "Outlet", kOutlets); }

}  // namespace

namespace device_commands {

json do_read_camera(SystemAPI& api, json& request, json& validation) {
  json refusal = check_id("Camera", data_int(validation, "camera_id"), kCameras);
  if (!refusal.is_null()) return refusal;
  return generic_read(api, request, validation);
}

json do_add_camera(SystemAPI& api, json&, json& validation) {
  const std::string name = validation["Data"]["name"]["value"].get<std::string>();
  json refusal = refuse_deleting_name(name);
  if (!refusal.is_null()) return refusal;
  dimg::molvo_def* image = api.getSharedMem();
  if (camera_name_taken(image, name, -1)) return result_only(kError, "Camera name already exists.");

  for (int slot = 0; slot < kCameras; ++slot) {
    dimg::camera_def& c = image->cameras[slot];
    if (c.type != 0) continue;
    // The slot is claimed by a camera whose settings reached the image,
    // even when saving them fails (the reply then says the change was made
    // but not saved); a refused write leaves nothing behind.
    json& fields = validation["Data"];
    data_access::apply_new_id(fields, static_cast<unsigned>(slot), "camera_id");
    RecordCommands records(api);
    bool written = false;
    const auto save = saver(records);
    json answer = data_access::write_data(image, fields, [&](const data_access::TouchedRecord& r) {
      written = true;
      return save(r);
    });
    if (written || succeeded(answer)) {
      c.type = 1;
      records.save(12, slot, 0);
    }
    return records.report(std::move(answer));
  }
  return result_only(kError, "Maximum number of cameras have been added. Unable to add a new camera.");
}

json do_update_camera(SystemAPI& api, json& request, json& validation) {
  const int camera = data_int(validation, "camera_id");
  json refusal = check_id("Camera", camera, kCameras);
  if (!refusal.is_null()) return refusal;
  const std::string name = validation["Data"]["name"]["value"].get<std::string>();
  refusal = refuse_deleting_name(name);
  if (!refusal.is_null()) return refusal;
  if (camera_name_taken(api.getSharedMem(), name, camera)) {
    return result_only(kError, "Camera name already exists.");
  }
  return generic_update(api, request, validation);
}

json do_delete_camera(SystemAPI& api, json&, json& validation) {
  const int camera = data_int(validation, "camera_id");
  json refusal = check_id("Camera", camera, kCameras);
  if (!refusal.is_null()) return refusal;
  api.getSharedMem()->cameras[camera].type = 0;
  RecordCommands records(api);
  records.save(12, camera, 0);
  return records.report(result_only(kOk, "Delete camera with id \"" + std::to_string(camera) + "\""));
}

json do_read_power_controller(SystemAPI& api, json& request, json& validation) {
  json refusal = check_unit(validation);
  if (!refusal.is_null()) return refusal;
  return generic_read(api, request, validation);
}

json do_update_power_controller(SystemAPI& api, json& request, json& validation) {
  json refusal = check_unit(validation);
  if (!refusal.is_null()) return refusal;
  return generic_update(api, request, validation);
}

json do_read_outlet(SystemAPI& api, json& request, json& validation) {
  json refusal = outlet_ids(validation).refusal;
  if (!refusal.is_null()) return refusal;
  return generic_read(api, request, validation);
}

json do_update_outlet(SystemAPI& api, json& request, json& validation) {
  json refusal = outlet_ids(validation).refusal;
  if (!refusal.is_null()) return refusal;
  return generic_update(api, request, validation);
}

// Removing the power controller is left to the controller: the stored state
// becomes "removed" (2) and the names of the controller and its outlets go
// back to their defaults. The byte in the image stays until the controller
// takes the change over.
json do_delete_power_controller(SystemAPI& api, json&, json& validation) {
  const int unit = data_int(validation, "unit_id");
  json refusal = check_id("Unit", unit, kUnits);
  if (!refusal.is_null()) return refusal;
  RecordCommands records(api);
  if (api.getSharedMem()->units[unit].pgate_in_use != 0) {
    records.save(6, unit, 0, "pgate_in_use", "2");
    records.set_default(6, unit, 0, "pgate_name");
    records.set_default(6, unit, 0, "pgate_custom_voice");
    for (int outlet = 0; outlet < kOutlets; ++outlet) {
      records.set_default(10, unit, outlet, "name");
      records.set_default(10, unit, outlet, "custom_voice");
    }
  }
  return records.report(result_only(kOk, ""));
}

}  // namespace device_commands

}  // namespace qel

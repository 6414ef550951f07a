// Attaching the device image named by the shared-memory id file, with the
// failure texts every part of the library reports.
#pragma once

#include "common/device_image/molvo_def.h"

namespace qel {

// Reads the id file and attaches the segment read-write. Throws
// GenericException "shmat failed to assign" (no id file, or the segment
// cannot be attached), GenericExceptionStream "multiple elements fread from
// <path>" (short id file) or "can not close file <path>".
dimg::molvo_def* attach_device_image();

}  // namespace qel

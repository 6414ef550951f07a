// Value conversions between a node's raw scale and the host's engineering
// units for transducer channels (type 12), chosen by the channel's sub_type.
#pragma once

#include "common/device_image/molvo_def.h"

namespace nl {

// A raw value reported by the node (value, minimum or maximum) in the
// channel's host units.
float node_to_host(const dimg::channel_def& ch, float raw);

// The calibration and alarm limits sent to the node for the channel, in its
// raw scale. `for_signon` is the sign-on reply (0x33), otherwise 0x04.
// On entry the three values hold the channel's own settings.
void host_to_node_limits(const dimg::channel_def& ch, bool for_signon, float* calibration, float* low, float* high);

}  // namespace nl

// Default input templates: a channel takes the settings of the image's
// template for its type when a node reports a new sensor.
#pragma once

namespace nl {

// Loads the default template of a channel type into the unit's channel and
// saves the channel; invalid types clear the settings instead.
void load_input_template(int unit, int chan, int type);

}  // namespace nl

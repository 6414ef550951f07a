// Transducer conversions. Until the sub_type tables are in place the node's
// raw values are taken as they come and the host's settings are sent as
// they are.
#include "nodelink/nl_convert.h"

namespace nl {

float node_to_host(const dimg::channel_def&, float raw) { return raw; }

void host_to_node_limits(const dimg::channel_def&, bool, float*, float*, float*) {}

}  // namespace nl

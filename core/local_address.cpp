// This machine's own IPv4 address, found at every network start.
#include "core/socket_layer.h"

namespace olb {

uint32_t localAddress = 0;

}  // namespace olb

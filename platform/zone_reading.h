// What each backend gives the time zone's cache (platform/zone_bias.cpp): one look at the
// system's zone. For the backends' files only.
#pragma once

namespace plat {

// Stores the zone's standard bias in minutes (UTC = local + bias). 0, or -1 when the
// system cannot say (the cache keeps what it had).
[[nodiscard]] int ReadZoneBiasMinutes(int* bias);

}  // namespace plat

// The benchmark's three tables, each printed as it is measured.
#pragma once

#include "scale.h"

namespace fakebench {

// 1. The cost per capture packet and per playback span, plug-in and bare loop.
void tableCost(const Scale& scale);
// 2. 1, 8 and 64 capture devices of one backend at a 10 ms period.
void tableDevices(const Scale& scale);
// 3. Operation latencies.
void tableOperations(const Scale& scale);

}  // namespace fakebench

// The performance counter and the calling thread's CPU time.
#pragma once

#include <cstdint>

namespace fakebench {

double qpcFrequency();
int64_t now();
double microseconds(int64_t ticks);
// The calling thread's CPU time (user + kernel), in 100 ns units. Wine
// counts it in the kernel's clock ticks (10 ms).
uint64_t threadCpu();

}  // namespace fakebench

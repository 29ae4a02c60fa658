// The test signals the tool plays and writes, one home for their shape: the
// sweep (play --sweep, signal --sweep, the demo) and the noise bursts
// (latency, signal --bursts).
#pragma once

#include <cstdint>
#include <vector>

#include "signal/generate.h"

namespace refhost {

// A logarithmic sweep from kSweepFromHz to kSweepToHz, kSweepSeconds long
// where the length is not asked.
inline constexpr double kSweepFromHz = 100.0;
inline constexpr double kSweepToHz = 10000.0;
inline constexpr double kSweepSeconds = 2.0;

inline std::vector<float> testSweep(double amplitude, uint32_t rate,
                                    double seconds = kSweepSeconds) {
    return sig::makeSweep(kSweepFromHz, kSweepToHz, amplitude, rate, seconds);
}

// Noise bursts of kBurstSeconds, kBurstIntervalSeconds apart unless asked.
inline constexpr double kBurstSeconds = 0.010;
inline constexpr double kBurstIntervalSeconds = 0.3;

}  // namespace refhost

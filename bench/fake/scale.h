// How much each table measures (a full run or --quick), and the stream
// every table uses.
#pragma once

#include <windows.h>

#include <cstdint>

namespace fakebench {

struct Scale {
    int costRounds;         // rounds of each loop, per direction and mode
    uint32_t warmup;        // packets before the first stamp of a round
    uint32_t batches;       // as fast as possible: batches per round
    uint32_t batchPackets;  // ... and packets per batch
    uint32_t pacedPackets;  // at a set period: packets per round
    DWORD pacedPeriodMs;
    double deviceSeconds;   // table 2: the run per number of devices
    int operationRuns;      // table 3: repetitions of each operation
};

// Full: a round of the loop as fast as possible is 20000 packets, so that
// the loop thread's CPU (10 ms ticks) is read to about 1 %.
constexpr Scale kFull = {8, 200, 20, 1000, 500, 2, 10, 200};
constexpr Scale kQuick = {1, 20, 2, 50, 50, 2, 0.5, 10};

// The stream: the fake's default mix (2 x 32-bit float, 48 kHz), 10 ms
// packets and spans, a 20 ms render buffer.
constexpr uint32_t kChannels = 2;
constexpr uint32_t kFrames = 480;
constexpr UINT32 kBufferFrames = 960;
constexpr DWORD kDevicePeriodMs = 10;
constexpr uint32_t kEnumeratedEndpoints = 16;

}  // namespace fakebench

// The round trip of the benchmark's bursts: handed to the playback stream,
// found again in a capture of the playback sink's monitor.
//
// A burst is dated where the playback callback hands over its first frame
// (the callback's stamp plus the frame's place in the span at the sample
// rate), and again where the monitor's capture callback brings that frame
// back (the callback's stamp minus the frames after it in the packet, at
// the sample rate). The round trip is the difference: what the host sees,
// late callbacks included. Plain C++ without Windows headers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "signal/analysis.h"

namespace bench {

// A burst's first frame as the playback callback handed it.
struct BurstPlayed {
    int64_t stamp;    // the callback's, in counter ticks
    uint32_t offset;  // frames from the start of the span
};

// A packet of the monitor capture; its frames follow the packets before.
struct MonitorPacket {
    int64_t stamp;  // the callback's, in counter ticks
    uint32_t frames;
};

// Bursts come every kBurstSpacing seconds; each is searched in the frames
// that the monitor delivered from kSearchBefore before its time to
// kSearchAfter after it. The next burst lies beyond that range, and so
// does the one before unless a round trip exceeds the spacing less
// kSearchBefore.
inline constexpr double kBurstSeconds = 0.010;
inline constexpr double kBurstSpacing = 0.25;
inline constexpr double kSearchBefore = 0.010;
inline constexpr double kSearchAfter = 0.200;

struct RoundTrips {
    size_t bursts = 0;       // handed over in the window
    std::vector<double> ms;  // the round trips of those found, in order
};

// The bursts whose first frame was handed over from `windowStart` to
// `windowEnd` less kSearchAfter (so that the monitor delivered the whole
// range searched before the streams stopped), each found in `monitor` (the
// monitor's frames, mono) by cross-correlation with `burst`. Both streams
// run at `rate`; stamps count `ticksPerSecond`.
RoundTrips findRoundTrips(sig::Samples burst, std::span<const BurstPlayed> played,
                          std::span<const MonitorPacket> packets, sig::Samples monitor,
                          uint32_t rate, double ticksPerSecond, int64_t windowStart,
                          int64_t windowEnd);

}  // namespace bench

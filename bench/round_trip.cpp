/*
 * Dates the return of each burst by matching it against the recorded monitor frames. Stamps choose
 * the packets to search, and the matched frame's index then picks the packet whose stamp dates it.
 * Both lookups are binary searches, so packets must come in stamp order and cover `monitor` from
 * its first frame.
 */
#include "round_trip.h"

#include <algorithm>

namespace bench {

RoundTrips findRoundTrips(sig::Samples burst, std::span<const BurstPlayed> played,
                          std::span<const MonitorPacket> packets, sig::Samples monitor,
                          uint32_t rate, double ticksPerSecond, int64_t windowStart,
                          int64_t windowEnd) {
    RoundTrips result;
    if (rate == 0 || burst.empty()) return result;
    const double ticksPerFrame = ticksPerSecond / rate;
    // The monitor's index of each packet's first frame.
    std::vector<long long> first(packets.size());
    long long frames = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        first[i] = frames;
        frames += packets[i].frames;
    }
    // The first packet delivered at or after `time` (packets.size() when none).
    auto deliveredFrom = [&](double time) {
        return size_t(std::partition_point(packets.begin(), packets.end(),
                                           [&](const MonitorPacket& p) {
                                               return double(p.stamp) < time;
                                           }) -
                      packets.begin());
    };
    const double lastCounted = double(windowEnd) - kSearchAfter * ticksPerSecond;
    for (const BurstPlayed& b : played) {
        const double handed = double(b.stamp) + b.offset * ticksPerFrame;
        if (handed < double(windowStart) || handed > lastCounted) continue;
        ++result.bursts;
        const size_t from = deliveredFrom(handed - kSearchBefore * ticksPerSecond);
        const size_t to = deliveredFrom(handed + kSearchAfter * ticksPerSecond);
        // No packet came in the range: the burst stays counted but has no round trip.
        if (from >= to) continue;
        // The burst's first frame lies in one of the packets [from, to).
        const sig::LagResult match =
            sig::findWithin(burst, monitor, first[from], first[to - 1] + packets[to - 1].frames - 1,
                            0.5);
        if (!match.found) continue;
        // The last packet starting at or before the match. With starts 0, 480 and 960, a match at
        // 700 gives packet 1.
        const size_t p = size_t(std::upper_bound(first.begin(), first.end(), match.lag) -
                                first.begin()) - 1;
        // A packet's stamp stands for its last frame, so the frames behind the match are taken
        // off: 480 + 480 - 1 - 700 = 259, about 5.4 ms at 48000 Hz.
        const long long after = first[p] + packets[p].frames - 1 - match.lag;
        const double back = double(packets[p].stamp) - double(after) * ticksPerFrame;
        result.ms.push_back((back - handed) / ticksPerSecond * 1000.0);
    }
    return result;
}

}  // namespace bench

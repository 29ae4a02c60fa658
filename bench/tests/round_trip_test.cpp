// The benchmark's round trip on a synthetic monitor capture whose answer
// is known: a 440 Hz sine in packets of 10 ms, each packet's stamp the
// time of its last frame (plus a lateness a case chooses), with bursts put
// in where they come back. Counter ticks are 100 a frame, so every
// expected round trip is exact.
#include "round_trip.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "signal/generate.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr int64_t kTicksPerFrame = 100;
constexpr double kTicksPerSecond = double(kRate) * kTicksPerFrame;
constexpr uint32_t kPacket = kRate / 100;

int64_t ticks(double seconds) { return int64_t(seconds * kTicksPerSecond); }

struct Monitor {
    std::vector<float> frames;
    std::vector<bench::MonitorPacket> packets;
    const std::vector<float> burst = sig::makeBurst(0.5, kRate, bench::kBurstSeconds);

    // Packets of `seconds`; a packet's stamp is its last frame's time (frame
    // j at j ticks a frame) plus the lateness `late` gives it.
    Monitor(double seconds, const std::map<size_t, int64_t>& late = {}) {
        const size_t count = size_t(seconds * kRate) / kPacket;
        for (size_t i = 0; i < count * kPacket; ++i)
            frames.push_back(float(sig::sine(0.1, 440, i, kRate)));
        for (size_t i = 0; i < count; ++i) {
            const auto lateness = late.find(i);
            packets.push_back({int64_t((i + 1) * kPacket - 1) * kTicksPerFrame +
                                   (lateness == late.end() ? 0 : lateness->second),
                               kPacket});
        }
    }
    // The burst back at the monitor's frame `at`.
    void put(int64_t at) {
        for (size_t i = 0; i < burst.size(); ++i) frames[size_t(at) + i] += burst[i];
    }
    bench::RoundTrips find(const std::vector<bench::BurstPlayed>& played,
                           int64_t windowStart, int64_t windowEnd) const {
        return bench::findRoundTrips(burst, played, packets, frames, kRate,
                                     kTicksPerSecond, windowStart, windowEnd);
    }
};

TEST(RoundTrip, FromTheFrameHandedOverToTheCallbackThatBroughtItBack) {
    struct Case {
        const char* what;
        uint32_t offset;     // the first frame's place in its span
        int64_t tripFrames;  // where it comes back: handed-over time + this
        size_t latePacket;   // 0: the packet holding that frame, 1: the next
        int64_t late;        // ticks that packet is late
        double ms;
    };
    // The burst is handed over at 0.5 s; 0.5 s + 1440 frames is frame 25440,
    // the first of packet 53.
    const Case cases[] = {
        {"first frame of the span and of a packet", 0, 1440, 0, 0, 30.0},
        {"further into the span", 300, 1440, 0, 0, 30.0},
        {"the frame in the middle of a packet", 0, 1440 + 200, 0, 0, 1640 / 48.0},
        {"the packet's last frame, the burst running on into the next", 0, 1440 + 479, 0, 0,
         1919 / 48.0},
        {"its packet delivered 2 ms late", 0, 1440, 0, ticks(0.002), 32.0},
        {"only the packet after it late", 0, 1440 + 479, 1, ticks(0.005), 1919 / 48.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t handed = ticks(0.5);
        const int64_t at = handed / kTicksPerFrame + c.tripFrames;
        Monitor monitor(1.0, {{size_t(at) / kPacket + c.latePacket, c.late}});
        monitor.put(at);
        const bench::RoundTrips trips = monitor.find(
            {{handed - int64_t(c.offset) * kTicksPerFrame, c.offset}}, 0, ticks(1.0));
        EXPECT_EQ(trips.bursts, 1u);
        ASSERT_EQ(trips.ms.size(), 1u);
        EXPECT_NEAR(trips.ms[0], c.ms, 1e-6);
    }
}

TEST(RoundTrip, CountsTheWindowsBurstsAndFindsNoneOutsideTheSearch) {
    // Bursts handed over every 250 ms from 0.1 s; the window 0.3 to 1.9 s
    // counts those of 0.35 to 1.6 s (the last 200 ms are left out).
    Monitor monitor(2.5);
    std::vector<bench::BurstPlayed> played;
    for (int k = 0; k < 8; ++k) {
        const int64_t handed = ticks(0.1 + 0.25 * k);
        played.push_back({handed, 0});
        const int64_t at = handed / kTicksPerFrame;
        if (k == 3) continue;  // lost on the way
        // Burst 5 comes back later than searched.
        monitor.put(at + kRate * (k == 5 ? 215 : 25) / 1000);
    }
    const bench::RoundTrips trips = monitor.find(played, ticks(0.3), ticks(1.9));
    EXPECT_EQ(trips.bursts, 6u);
    ASSERT_EQ(trips.ms.size(), 4u);  // bursts 1, 2, 4 and 6
    for (double ms : trips.ms) EXPECT_NEAR(ms, 25.0, 1e-6);
}

}  // namespace

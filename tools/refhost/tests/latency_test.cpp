// The latency command's bursts found in a fixed run: five bursts played at
// 8 kHz and captured 40 ms later, each stream on a steady clock; a run
// stopped by Ctrl+C after three bursts were handed over; a capture that
// holds nothing; a capture at another rate. The run's lines, its bursts'
// entries, what it reports on standard error and returns are compared
// with the expected file in data/.
#include "refhost/latency.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "golden.h"

namespace {

using refhost::SessionResult;

constexpr uint32_t kRate = 8000;
constexpr uint32_t kPacket = 80;  // frames, 10 ms
constexpr size_t kBursts = 5;

int64_t counterAt(double seconds) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return 1000000 + std::llround(seconds * double(f.QuadPart));
}

enum class Capture { Heard, Stopped, Silent, OtherRate };

SessionResult fixedRun(const refhost::BurstPlan& plan, Capture kind) {
    SessionResult r;
    r.hasCapture = r.hasPlayback = true;
    r.playbackEndpoint = {"{0.0.0.00000000}.{speakers}", "Speakers"};
    r.captureEndpoint = {"{0.0.1.00000000}.{monitor}", "Monitor of Speakers"};
    const refhost::AudioFormat mono{1, kRate, refhost::SampleType::Float32, 4};
    r.playbackFormat = r.captureFormat = mono;
    if (kind == Capture::OtherRate) r.captureFormat.sampleRate = 2 * kRate;
    r.interrupted = kind == Capture::Stopped;
    // Stopped: the playback handed over the first three bursts and 0.25 s.
    const size_t handed = kind == Capture::Stopped
                              ? plan.starts[2] + plan.burst.size() + kRate / 4
                              : plan.played.size();
    for (size_t i = 0; i * kPacket < handed; ++i) {
        r.spans.push_back({counterAt(0.005 + 0.010 * double(i)), kPacket, kPacket});
    }
    const size_t packets = handed / kPacket + 10;
    for (size_t i = 0; i < packets; ++i) {
        refhost::PacketInfo packet{};
        packet.counter = counterAt(0.020 + 0.010 * double(i));
        packet.frames = kPacket;
        r.packets.push_back(packet);
    }
    // The capture: the played signal 40 ms later at half its level.
    std::vector<float> captured(packets * kPacket, 0.0f);
    const float gain = kind == Capture::Silent ? 0.0f : 0.5f;
    for (size_t i = 0; i < handed && i + 320 < captured.size(); ++i) {
        captured[i + 320] = plan.played[i] * gain;
    }
    r.captureBytes.resize(captured.size() * sizeof(float));
    std::memcpy(r.captureBytes.data(), captured.data(), r.captureBytes.size());
    r.startCounter = counterAt(0.0);
    return r;
}

TEST(LatencyBursts, FindsTheBurstsOfAFixedRun) {
    const refhost::BurstPlan plan = refhost::planBursts(kBursts, 0.3, kRate);
    ASSERT_EQ(plan.starts.size(), kBursts);
    const struct {
        const char* name;
        Capture capture;
    } cases[] = {{"heard", Capture::Heard},
                 {"stopped", Capture::Stopped},
                 {"silent", Capture::Silent},
                 {"other rate", Capture::OtherRate}};
    std::string got;
    for (const auto& c : cases) {
        const SessionResult result = fixedRun(plan, c.capture);
        refhost::LatencyRun run;
        refhost::Json bursts = refhost::Json::array();
        refhost_test::CapturedOutput output;
        const int code = refhost::measureBursts(result, plan, kBursts, 2, run, bursts);
        output.restore();
        got += std::string("=== ") + c.name + "\nexit " + std::to_string(code) +
               "\n--- run\n" + run.header + run.bursts + "found " +
               std::to_string(run.trips.size()) + ", played " +
               std::to_string(run.played) + (run.stopped ? ", stopped" : "") +
               "\n--- bursts\n" + bursts.dump() + "\n--- standard error\n" +
               output.err;
    }
    EXPECT_EQ(refhost_test::compareGolden("latency_bursts.txt", got), "");
}

}  // namespace

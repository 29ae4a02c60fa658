// The demo's work after its session, on a fixed run: a sweep played at
// 8 kHz, captured 40 ms later with one packet dropped and one all zero,
// and its echo reference 30 ms later at a quarter of the level. What the
// demo prints (the report, or the JSON document), writes (played.wav, the
// picture) and returns is compared with the expected files in data/: with
// and without the echo reference, and a capture that does not hold the
// signal, and one at another rate than the playback's.
#include "refhost/demo.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "golden.h"
#include "refhost/console.h"
#include "signal/generate.h"

namespace {

using refhost::AudioFormat;
using refhost::SessionResult;

constexpr uint32_t kRate = 8000;
constexpr uint32_t kPacket = 80;  // frames, 10 ms

std::vector<float> playedSignal() {
    std::vector<float> played(kRate / 2, 0.0f);
    const std::vector<float> sweep = sig::makeSweep(100.0, 3000.0, 0.5, kRate, 0.5);
    played.insert(played.end(), sweep.begin(), sweep.end());
    played.insert(played.end(), kRate / 2, 0.0f);
    return played;
}

int64_t counterAt(double seconds) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return 1000000 + std::llround(seconds * double(f.QuadPart));
}

// `played` `lag` frames later and scaled, as float32 bytes, `frames` long.
std::vector<uint8_t> delayed(const std::vector<float>& played, size_t lag,
                             float gain, size_t frames) {
    std::vector<float> samples(frames, 0.0f);
    for (size_t i = 0; i + lag < frames && i < played.size(); ++i) {
        samples[i + lag] = played[i] * gain;
    }
    std::vector<uint8_t> bytes(frames * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// OtherRate: the capture at twice the playback's rate, without echo.
enum class Capture { WithEcho, WithoutEcho, Silent, OtherRate };

SessionResult fixedRun(const std::vector<float>& played, Capture kind) {
    SessionResult r;
    r.hasCapture = r.hasPlayback = true;
    r.echoAttached = kind == Capture::WithEcho || kind == Capture::Silent;
    r.playbackEndpoint = {"{0.0.0.00000000}.{speakers}", "Speakers"};
    r.captureEndpoint = {"{0.0.1.00000000}.{monitor}", "Monitor of Speakers"};
    const AudioFormat mono{1, kRate, refhost::SampleType::Float32, 4};
    r.playbackFormat = r.captureFormat = mono;
    if (kind == Capture::OtherRate) r.captureFormat.sampleRate = 2 * kRate;
    if (r.echoAttached) {
        r.echoEndpoint = r.playbackEndpoint;
        r.echoFormat = mono;
        r.echoContextId = 7;
    } else {
        r.echoError = "the endpoint has no loopback (code -5 NOT_SUPPORTED)";
    }
    const size_t packets = played.size() / kPacket + 10;
    for (size_t i = 0; i < played.size() / kPacket; ++i) {
        r.spans.push_back({counterAt(0.005 + 0.010 * double(i)), kPacket, kPacket});
    }
    size_t kept = 0;
    for (size_t i = 0; i < packets; ++i) {
        refhost::PacketInfo packet{};
        packet.counter = counterAt(0.020 + 0.010 * double(i));
        packet.frames = kPacket;
        packet.dropped = i == 120;
        packet.silent = i == 20 || kind == Capture::Silent;
        packet.hasEcho = r.echoAttached && i != 30;
        packet.echoFrames = packet.hasEcho ? kPacket : 0;
        kept += !packet.dropped;
        r.packets.push_back(packet);
    }
    const float gain = kind == Capture::Silent ? 0.0f : 1.0f;
    r.captureBytes = delayed(played, 320, gain, kept * kPacket);
    if (r.echoAttached) r.echoBytes = delayed(played, 240, 0.25f, (packets - 1) * kPacket);
    r.startCounter = counterAt(0.0);
    r.runSeconds = double(packets) * 0.010 + 0.025;
    r.callbackFailures = kind == Capture::Silent ? 2 : 0;
    return r;
}

std::string hashLine(const std::string& name, const std::string& bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (char c : bytes) hash = (hash ^ uint8_t(c)) * 1099511628211ull;
    char text[160];
    snprintf(text, sizeof text, "%s: %zu bytes, fnv1a64 %016llx\n", name.c_str(),
             bytes.size(), (unsigned long long)hash);
    return text;
}

// The picture's texts, one a line, and a hash of the whole.
std::string pictureSummary(const std::string& svg) {
    std::string text = hashLine("waveforms.svg", refhost_test::withoutPngData(svg));
    for (size_t at = 0; (at = svg.find("<text", at)) != std::string::npos;) {
        const size_t end = svg.find('\n', at);
        text += svg.substr(at, end - at) + "\n";
        at = end;
    }
    return text;
}

TEST(Demo, ReportsAFixedRun) {
    const std::vector<float> played = playedSignal();
    const struct {
        const char* golden;
        Capture capture;
        bool json;
    } cases[] = {{"demo_echo.txt", Capture::WithEcho, false},
                 {"demo_echo_json.txt", Capture::WithEcho, true},
                 {"demo_no_echo.txt", Capture::WithoutEcho, false},
                 {"demo_no_echo_json.txt", Capture::WithoutEcho, true},
                 {"demo_silent.txt", Capture::Silent, false},
                 {"demo_other_rate.txt", Capture::OtherRate, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        const SessionResult result = fixedRun(played, c.capture);
        refhost::DemoRun run;
        run.json = c.json;
        run.listing = refhost::Json::array().push("the endpoints");
        run.signalName = "sweep, 0.5 s from 100 Hz to 3 kHz, peak 0.5";
        run.played = played;
        // The names as the report shows them; the files in the scratch folder.
        run.captureWav = "demo-out/capture.wav";
        run.echoWav = refhost_test::scratchPath("echo.wav");
        run.pictureFile = refhost_test::scratchPath("waveforms.svg");
        run.playedWav = refhost_test::scratchPath("played.wav");
        refhost_test::CapturedOutput output;
        const int code = refhost::finishDemo(run, result);
        output.restore();
        std::string got = "exit " + std::to_string(code) + "\n";
        got += "--- standard output\n" + refhost_test::unscratched(output.out);
        got += "--- standard error\n" + refhost_test::unscratched(output.err);
        got += "--- files\n";
        got += hashLine("played.wav", refhost_test::readFile(run.playedWav));
        got += pictureSummary(refhost_test::readFile(run.pictureFile));
        std::remove(run.playedWav.c_str());
        std::remove(run.pictureFile.c_str());
        EXPECT_EQ(refhost_test::compareGolden(c.golden, got), "");
    }
}

}  // namespace

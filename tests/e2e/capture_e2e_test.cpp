// Capture on Wine's real WASAPI and the private PulseAudio server of
// scripts/audio-env.sh: the host opens "Monitor of Speakers", starts it and
// `paplay` plays a known 1 kHz sine (amplitude 0.5) into the "Speakers"
// sink. The host must receive that tone (level and frequency) in its
// capture callback, with the contextId it chose, at the endpoint's rate,
// on a thread of time-critical priority (15). The test prints the figures
// it saw: packets per second, frames per packet, the format.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/e2e_signal.h"
#include "e2e/e2e_support.h"
#include "support/wait_limit.h"

namespace {

using e2e::kToneAmplitude;
using e2e::kToneHz;

constexpr uint32_t kContextId = 4242;
constexpr double kToneSeconds = 1.5;
constexpr uint32_t kToneRate = 48000;
// A packet counts as part of the tone when its RMS is above this.
constexpr double kLoudRms = 0.15;

const wchar_t kPaplay[] = L"/usr/bin/paplay";
const wchar_t kPaplayDos[] = L"Z:\\usr\\bin\\paplay";

// A 16-bit stereo PCM WAV file of the tone.
bool writeToneWav(const std::wstring& path) {
    const auto frames = static_cast<uint32_t>(kToneRate * kToneSeconds);
    const uint16_t channels = 2;
    const uint32_t dataBytes = frames * channels * 2;
#pragma pack(push, 1)
    struct Header {
        char riff[4];
        uint32_t riffBytes;
        char wave[4];
        char fmt[4];
        uint32_t fmtBytes;
        uint16_t tag;
        uint16_t channels;
        uint32_t rate;
        uint32_t byteRate;
        uint16_t blockAlign;
        uint16_t bits;
        char data[4];
        uint32_t dataBytes;
    };
#pragma pack(pop)
    static_assert(sizeof(Header) == 44);
    const Header header = {{'R', 'I', 'F', 'F'}, 36 + dataBytes,
                           {'W', 'A', 'V', 'E'}, {'f', 'm', 't', ' '},
                           16, 1, channels, kToneRate,
                           kToneRate * channels * 2, uint16_t(channels * 2),
                           16, {'d', 'a', 't', 'a'}, dataBytes};
    std::vector<float> tone(size_t(frames) * channels);
    for (uint32_t n = 0; n < frames; ++n) {
        const auto x = float(sig::sine(kToneAmplitude, kToneHz, n, kToneRate));
        tone[size_t(n) * 2] = x;
        tone[size_t(n) * 2 + 1] = x;
    }
    std::vector<uint8_t> data(dataBytes);
    sig::encodeSamples(tone.data(), tone.size(), sig::SampleType::Int16, data.data());
    FILE* out = _wfopen(path.c_str(), L"wb");
    if (!out) return false;
    bool ok = std::fwrite(&header, sizeof header, 1, out) == 1;
    ok = ok && std::fwrite(data.data(), 1, data.size(), out) == data.size();
    return std::fclose(out) == 0 && ok;
}

// Everything the host's callbacks saw.
struct CaptureHost {
    std::mutex mutex;
    std::string expectedId;
    e2e::StreamFormat format;
    HANDLE toneHeard = nullptr;  // set once a second of tone has arrived
    HANDLE toneEnded = nullptr;  // set by the first quiet packet after it

    uint64_t packets = 0;
    uint64_t frames = 0;
    uint32_t minFrames = UINT32_MAX;
    uint32_t maxFrames = 0;
    uint64_t wrongContext = 0;
    uint64_t wrongDevice = 0;
    uint64_t withEcho = 0;
    uint64_t nullData = 0;
    int minPriority = 100;
    int maxPriority = -100;
    LARGE_INTEGER first = {};
    LARGE_INTEGER last = {};
    uint64_t framesBeforeLast = 0;  // frames of every packet except the last
    // Channel 0 of the packets that carry the tone, in order.
    std::vector<float> tone;
    std::vector<std::string> errors;  // log lines at level 0 and 1
};

void onCapture(void* context, const char* deviceId, AudioBufferRecord* capture,
               AudioBufferRecord* echo) {
    auto* host = static_cast<CaptureHost*>(context);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int priority = GetThreadPriority(GetCurrentThread());
    std::lock_guard<std::mutex> guard(host->mutex);
    if (host->packets == 0) host->first = now;
    host->framesBeforeLast = host->frames;
    host->last = now;
    ++host->packets;
    host->frames += capture->frameCount;
    host->minFrames = std::min(host->minFrames, capture->frameCount);
    host->maxFrames = std::max(host->maxFrames, capture->frameCount);
    if (capture->contextId != kContextId) ++host->wrongContext;
    if (!deviceId || host->expectedId != deviceId) ++host->wrongDevice;
    if (echo) ++host->withEcho;
    host->minPriority = std::min(host->minPriority, priority);
    host->maxPriority = std::max(host->maxPriority, priority);
    if (!capture->data) {
        ++host->nullData;
        return;
    }
    const std::vector<float> samples =
        e2e::channel0(capture->data, capture->frameCount, host->format);
    if (sig::rms(samples) > kLoudRms) {
        host->tone.insert(host->tone.end(), samples.begin(), samples.end());
        if (host->tone.size() >= host->format.rate) SetEvent(host->toneHeard);
    } else if (host->tone.size() >= host->format.rate) {
        SetEvent(host->toneEnded);
    }
}

class CaptureEndToEnd : public e2e::PluginTest {
protected:
    void SetUp() override {
        prepare(kPaplayDos, "paplay", "pulseaudio-utils");
        if (IsSkipped() || HasFatalFailure()) return;
        host_.toneHeard = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        host_.toneEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(host_.toneHeard, nullptr);
        ASSERT_NE(host_.toneEnded, nullptr);
        ASSERT_EQ(
            initialize(&host_, nullptr, nullptr, onCapture, e2e::keepErrors<CaptureHost>),
            BACKEND_OK);
    }
    void TearDown() override {
        e2e::PluginTest::TearDown();
        if (host_.toneHeard) CloseHandle(host_.toneHeard);
        if (host_.toneEnded) CloseHandle(host_.toneEnded);
        if (!wavPath_.empty()) DeleteFileW(wavPath_.c_str());
    }

    // Starts paplay on the tone file; false when it cannot be started.
    bool play(const std::wstring& unixWav) {
        std::wstring command = std::wstring(kPaplay) +
                               L" --device=speakers " + unixWav;
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        if (!CreateProcessW(kPaplay, command.data(), nullptr, nullptr, FALSE,
                            0, nullptr, nullptr, &startup, &process))
            return false;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return true;
    }

    CaptureHost host_;
    std::wstring wavPath_;
};

TEST_F(CaptureEndToEnd, MonitorOfSpeakersDeliversThePlayedTone) {
    std::vector<SoundDeviceInfo> endpoints;
    // The environment's over-long sink ends the listing with -6 after every
    // other endpoint has been listed.
    const int32_t listed = plugin_.enumDevices(
        backend_, DEVICE_DIRECTION_CAPTURE, e2e::collect, &endpoints);
    ASSERT_TRUE(listed == BACKEND_OK || listed == BACKEND_BUFFER_TOO_SMALL)
        << listed;
    auto monitor = std::find_if(endpoints.begin(), endpoints.end(),
                                [](const SoundDeviceInfo& d) {
                                    return std::string(d.name) ==
                                           e2e::monitorOf(e2e::kSpeakers);
                                });
    ASSERT_NE(monitor, endpoints.end()) << "no \"Monitor of Speakers\"";
    host_.expectedId = monitor->id;

    const DWORD pid = GetCurrentProcessId();
    const std::wstring name = L"was-capture-e2e-" + std::to_wstring(pid) + L".wav";
    wavPath_ = L"Z:\\tmp\\" + name;
    ASSERT_TRUE(writeToneWav(wavPath_)) << "cannot write the tone file";

    e2e::StreamFormat format;
    ASSERT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
    int32_t opened =
        open(DEVICE_DIRECTION_CAPTURE, monitor->id, kContextId, &format);
    const uint32_t channels = format.channels, bits = format.bits,
                   rate = format.rate, mask = format.mask;
    {
        std::lock_guard<std::mutex> guard(host_.mutex);
        host_.format = format;
    }
    int32_t started = opened == BACKEND_OK
                          ? plugin_.startDevice(backend_,
                                                DEVICE_DIRECTION_CAPTURE,
                                                monitor->id, kContextId)
                          : opened;
    ASSERT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
    ASSERT_EQ(opened, BACKEND_OK);
    ASSERT_EQ(started, BACKEND_OK);
    ASSERT_GT(channels, 0u);
    ASSERT_TRUE(bits == 16 || bits == 24 || bits == 32) << bits;

    ASSERT_TRUE(play(L"/tmp/" + name)) << "paplay did not start";
    const DWORD waited = WaitForSingleObject(host_.toneHeard, test::kWaitLimitMs);
    // Until the monitor is quiet again, so paplay has finished.
    const DWORD ended = waited == WAIT_OBJECT_0
                            ? WaitForSingleObject(host_.toneEnded, test::kWaitLimitMs)
                            : waited;

    ASSERT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
    stopAndClose(DEVICE_DIRECTION_CAPTURE, monitor->id, kContextId);
    ASSERT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
    EXPECT_EQ(plugin_.waitForClosedDevices(backend_), BACKEND_OK);

    uint64_t packetsAtClose = 0;
    {
    std::lock_guard<std::mutex> guard(host_.mutex);
    packetsAtClose = host_.packets;
    const double seconds = e2e::secondsBetween(host_.first, host_.last);

    std::printf(
        "capture e2e: format %u ch, %u bit, %u Hz, mask 0x%x; %llu packets "
        "in %.2f s = %.1f packets/s; frames/packet mean %.1f min %u max %u; "
        "measured rate %.0f Hz\n",
        channels, bits, rate, mask,
        static_cast<unsigned long long>(host_.packets), seconds,
        seconds > 0 ? (host_.packets - 1) / seconds : 0.0,
        host_.packets ? double(host_.frames) / host_.packets : 0.0,
        host_.minFrames, host_.maxFrames,
        seconds > 0 ? host_.framesBeforeLast / seconds : 0.0);
    for (const std::string& line : host_.errors)
        std::printf("  log: %s\n", line.c_str());

    ASSERT_EQ(waited, WAIT_OBJECT_0)
        << "the tone never arrived: " << host_.packets << " packets, "
        << host_.tone.size() << " loud frames";
    EXPECT_EQ(ended, WAIT_OBJECT_0) << "the tone did not end";
    EXPECT_EQ(host_.wrongContext, 0u);
    EXPECT_EQ(host_.wrongDevice, 0u);
    EXPECT_EQ(host_.nullData, 0u);
    EXPECT_EQ(host_.withEcho, 0u);
    EXPECT_EQ(host_.minPriority, THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_EQ(host_.maxPriority, THREAD_PRIORITY_TIME_CRITICAL);

    // The frames arrive at the endpoint's rate (the monitor streams
    // silence before and after the tone, so the whole run counts).
    ASSERT_GT(seconds, 0.5);
    EXPECT_NEAR(host_.framesBeforeLast / seconds, rate, rate * 0.05);

    // Level and frequency of the tone (channel 0): a sine of amplitude 0.5
    // has an RMS of 0.354; the frequency is counted by rising zero
    // crossings over the whole tone.
    const std::vector<float>& tone = host_.tone;
    const double rms = sig::rms(tone);
    EXPECT_NEAR(rms, kToneAmplitude / std::sqrt(2.0), 0.04);
    const sig::Rises rises = sig::risingCrossings(tone);
    // Every packet of the tone arrived: as many frames as were played.
    EXPECT_NEAR(double(tone.size()), kToneSeconds * rate, rate * 0.03);
    ASSERT_GT(rises.count, 100u);
    const double measuredHz = rises.hz(rate);
    EXPECT_NEAR(measuredHz, kToneHz, 10.0);
    std::printf("capture e2e: tone %zu frames, RMS %.3f, %.1f Hz\n",
                tone.size(), rms, measuredHz);

    }

    // After waitForClosedDevices nothing of the closed device arrives.
    EXPECT_EQ(plugin_.finalize(backend_), BACKEND_OK);
    backend_ = nullptr;
    std::lock_guard<std::mutex> guard(host_.mutex);
    EXPECT_EQ(host_.packets, packetsAtClose);
}

}  // namespace

// The echo reference on Wine's real WASAPI and the private PulseAudio
// server of scripts/audio-env.sh: the plug-in plays a 1 kHz sine
// (amplitude 0.5) into the "Speakers" sink and captures the silent
// "Microphone" null source, with "Speakers" attached as the capture
// device's echo reference before either is started.
//
//   - Where Wine has loopback capture (Wine 10): every echo record beside
//     a microphone packet carries the echo reference's contextId, at most
//     40 ms of frames, and, once the tone has reached the loopback, the
//     sine at its level and frequency. The test prints the echo frames per
//     capture packet and their spread.
//   - Where it has none (Wine 8, whose loopback stream has no capture
//     service): the attach fails with -128 and its "[Echo] " line, and the
//     capture device goes on without echo records.
// Which of the two applies is told by the attach's result.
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
#include "e2e/e2e_unix_process.h"
#include "support/wait_limit.h"

namespace {

using e2e::channel0;
using e2e::kToneAmplitude;
using e2e::kToneHz;
using sig::rms;
using Format = e2e::StreamFormat;

constexpr uint32_t kPlaybackContextId = 8101;
constexpr uint32_t kCaptureContextId = 8102;
// A record counts as part of the tone when its RMS is above this.
constexpr double kLoudRms = 0.15;
// Seconds of tone the echo records must carry before the test stops.
constexpr double kEchoSeconds = 1.5;

// Rising crossings with hysteresis (from below -0.05 to +0.05 or above),
// so that the faint noise of a resampler around silence adds none.
sig::Rises risesOf(sig::Samples x) { return sig::risingCrossings(x, 0.05f); }

// Runs of at least 16 samples of silence (below 0.01), which a 1 kHz sine
// of amplitude 0.5 at any usual rate never has (one such sample per
// crossing at most).
size_t countGaps(sig::Samples x) { return sig::findGaps(x, 0.01f, 16).count; }

// One echo record as the capture callback saw it.
struct EchoRecord {
    uint32_t contextId;
    uint32_t frames;
    std::vector<float> samples;  // channel 0
};

struct Host {
    std::mutex mutex;
    std::string captureId;
    Format playback;
    Format capture;
    Format echo;
    uint64_t phase = 0;  // frames of sine played so far

    uint64_t packets = 0;
    uint64_t withoutEcho = 0;
    uint64_t wrongCaptureContext = 0;
    uint64_t wrongDevice = 0;
    float capturePeak = 0;
    std::vector<EchoRecord> records;  // in order
    uint64_t loudFrames = 0;          // echo frames of records of the tone
    uint64_t framesWanted = 0;
    HANDLE enough = nullptr;  // set once framesWanted loud frames came
    std::vector<std::string> logs;  // every line from the plug-in
};

int32_t onPlayback(void* context, const char*, AudioBufferRecord* record) {
    auto* host = static_cast<Host*>(context);
    std::lock_guard<std::mutex> guard(host->mutex);
    const Format& f = host->playback;
    if (!record->data || !f.supported()) return 0;
    auto* bytes = static_cast<uint8_t*>(record->data);
    for (uint32_t i = 0; i < record->frameCount; ++i)
        e2e::writeFrame(bytes, i, f,
                        static_cast<float>(sig::sine(kToneAmplitude, kToneHz,
                                                     host->phase + i, f.rate)));
    host->phase += record->frameCount;
    return static_cast<int32_t>(record->frameCount);
}

void onCapture(void* context, const char* deviceId, AudioBufferRecord* capture,
               AudioBufferRecord* echo) {
    auto* host = static_cast<Host*>(context);
    std::lock_guard<std::mutex> guard(host->mutex);
    ++host->packets;
    if (capture->contextId != kCaptureContextId) ++host->wrongCaptureContext;
    if (!deviceId || host->captureId != deviceId) ++host->wrongDevice;
    if (capture->data && host->capture.supported())
        for (float x : channel0(capture->data, capture->frameCount, host->capture))
            host->capturePeak = std::max(host->capturePeak, std::fabs(x));
    if (!echo) {
        ++host->withoutEcho;
        return;
    }
    EchoRecord record{echo->contextId, echo->frameCount, {}};
    if (echo->data && host->echo.supported())
        record.samples = channel0(echo->data, echo->frameCount, host->echo);
    if (rms(record.samples) > kLoudRms) host->loudFrames += record.frames;
    if (host->framesWanted && host->loudFrames >= host->framesWanted)
        SetEvent(host->enough);
    host->records.push_back(std::move(record));
}

void onLog(void* context, const char* source, const char* message, LogLevel level) {
    auto* host = static_cast<Host*>(context);
    std::lock_guard<std::mutex> guard(host->mutex);
    host->logs.push_back(std::to_string(level) + " " +
                         (source ? source : "(null)") + ": " +
                         (message ? message : ""));
}

class EchoEndToEnd : public e2e::PluginTest {
protected:
    void SetUp() override {
        e2e::PluginTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        host_.enough = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(host_.enough, nullptr);
        ASSERT_EQ(initialize(&host_, nullptr, onPlayback, onCapture, onLog), BACKEND_OK);
    }
    void TearDown() override {
        e2e::PluginTest::TearDown();
        if (host_.enough) CloseHandle(host_.enough);
    }

    // Lines from the plug-in that contain `text`.
    std::vector<std::string> logsWith(const std::string& text) {
        std::lock_guard<std::mutex> guard(host_.mutex);
        std::vector<std::string> found;
        for (const std::string& line : host_.logs)
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }

    void stopAndClose(const std::string& speakers, const std::string& mic) {
        ASSERT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
        expectStopped(DEVICE_DIRECTION_CAPTURE, mic, kCaptureContextId);
        expectStopped(DEVICE_DIRECTION_PLAYBACK, speakers, kPlaybackContextId);
        expectClosed(DEVICE_DIRECTION_CAPTURE, mic, kCaptureContextId);
        expectClosed(DEVICE_DIRECTION_PLAYBACK, speakers, kPlaybackContextId);
        ASSERT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
        EXPECT_EQ(plugin_.waitForClosedDevices(backend_), BACKEND_OK);
    }

    Host host_;
};

TEST_F(EchoEndToEnd, EchoRecordsCarryWhatTheSpeakersPlay) {
    const std::string speakers = endpointId(DEVICE_DIRECTION_PLAYBACK, e2e::kSpeakers);
    const std::string mic = endpointId(DEVICE_DIRECTION_CAPTURE, e2e::kMicrophone);
    ASSERT_NE(speakers, "") << "no \"Speakers\" render endpoint";
    ASSERT_NE(mic, "") << "no \"Microphone\" capture endpoint";
    host_.captureId = mic;

    if (!e2e::installed(L"Z:\\usr\\bin\\parec"))
        GTEST_SKIP() << "parec (pulseaudio-utils) is not installed";
    // A low-latency reader of the sink's monitor keeps the null sink
    // rendering in small blocks, and shows what the sink itself played.
    e2e::MonitorRecorder reader("was-echo-e2e");
    ASSERT_EQ(reader.start("speakers", 44100, 5), "");
    Format playback, capture, echo;
    uint32_t echoId = 0;
    ASSERT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
    const int32_t playbackOpened =
        open(DEVICE_DIRECTION_PLAYBACK, speakers, kPlaybackContextId, &playback);
    const int32_t captureOpened =
        open(DEVICE_DIRECTION_CAPTURE, mic, kCaptureContextId, &capture);
    // Attached before either device starts: the capture start starts it.
    const int32_t attached = plugin_.associateAECDevice(
        backend_, mic.c_str(), speakers.c_str(), kCaptureContextId,
        &echo.channels, &echo.bits, &echo.rate, &echoId);
    {
        std::lock_guard<std::mutex> guard(host_.mutex);
        host_.playback = playback;
        host_.capture = capture;
        host_.echo = echo;
        host_.framesWanted =
            attached == BACKEND_OK ? uint64_t(kEchoSeconds * echo.rate) : 0;
    }
    const int32_t playbackStarted =
        playbackOpened == BACKEND_OK
            ? plugin_.startDevice(backend_, DEVICE_DIRECTION_PLAYBACK,
                                  speakers.c_str(), kPlaybackContextId)
            : playbackOpened;
    const int32_t captureStarted =
        captureOpened == BACKEND_OK
            ? plugin_.startDevice(backend_, DEVICE_DIRECTION_CAPTURE, mic.c_str(),
                                  kCaptureContextId)
            : captureOpened;
    ASSERT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
    ASSERT_EQ(playbackOpened, BACKEND_OK);
    ASSERT_EQ(captureOpened, BACKEND_OK);
    ASSERT_EQ(playbackStarted, BACKEND_OK);
    ASSERT_EQ(captureStarted, BACKEND_OK);
    ASSERT_TRUE(playback.supported()) << playback.bits << " bits";
    EXPECT_EQ(echoId, 1u) << "the number is used up also by a failed attach";

    if (attached == BACKEND_GET_CAPTURECLIENT) {
        // No loopback capture here: the capture device goes on alone.
        std::printf("echo e2e: no loopback capture service (attach -128)\n");
        const std::vector<std::string> lines = logsWith("[Echo] GET_CAPTURECLIENT: ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("1 " + e2e::kSpeakers + ": [Echo] GET_CAPTURECLIENT: ", 0),
                  0u)
            << lines[0];
        EXPECT_NE(lines[0].find("0x88890003"), std::string::npos) << lines[0];
        // A good second of capture packets, however long they take to come.
        EXPECT_TRUE(e2e::pollUntil([&] {
            std::lock_guard<std::mutex> guard(host_.mutex);
            return host_.packets > 100;
        }));
        stopAndClose(speakers, mic);
        std::lock_guard<std::mutex> guard(host_.mutex);
        std::printf("echo e2e: %llu capture packets, none with an echo record\n",
                    static_cast<unsigned long long>(host_.packets));
        EXPECT_GT(host_.packets, 20u);
        EXPECT_EQ(host_.withoutEcho, host_.packets);
        EXPECT_EQ(host_.wrongCaptureContext, 0u);
        EXPECT_EQ(host_.wrongDevice, 0u);
        return;
    }

    ASSERT_EQ(attached, BACKEND_OK);
    ASSERT_TRUE(echo.supported()) << echo.bits << " bits";
    const DWORD waited = WaitForSingleObject(host_.enough, test::kWaitLimitMs);
    stopAndClose(speakers, mic);
    ASSERT_TRUE(reader.stop()) << "parec did not end";
    // Gaps of silence in what the sink itself played (playback underruns).
    const std::vector<float> monitor = reader.channel0();
    size_t monitorOnset = 0, monitorLast = 0;
    const size_t monitorGaps =
        sig::activeRegion(monitor, 0.3f, monitorOnset, monitorLast)
            ? countGaps(sig::Samples(monitor).subspan(
                  monitorOnset, monitorLast - monitorOnset + 1))
            : 0;

    std::lock_guard<std::mutex> guard(host_.mutex);
    const uint32_t maxFrames = 4 * (echo.rate / 100);
    // Figures: echo frames per capture packet, and their spread, from the
    // first record of the tone on.
    size_t onset = host_.records.size();
    for (size_t i = 0; i < host_.records.size(); ++i)
        if (rms(host_.records[i].samples) > kLoudRms) {
            onset = i;
            break;
        }
    std::vector<double> perPacket;
    for (size_t i = onset; i < host_.records.size(); ++i)
        perPacket.push_back(host_.records[i].frames);
    const sig::Summary figures = sig::summarize(perPacket);
    std::printf(
        "echo e2e: loopback capture works; echo format %u ch, %u bit, %u Hz; "
        "capture %u ch, %u bit, %u Hz\n"
        "echo e2e: %llu capture packets, %zu with an echo record (%zu before "
        "the tone), %llu without\n"
        "echo e2e: echo frames per capture packet: mean %.1f (%.2f ms), sd %.1f, "
        "min %.0f, max %.0f (limit %u)\n",
        echo.channels, echo.bits, echo.rate, capture.channels, capture.bits,
        capture.rate, static_cast<unsigned long long>(host_.packets),
        host_.records.size(), onset,
        static_cast<unsigned long long>(host_.withoutEcho), figures.mean,
        echo.rate ? 1000.0 * figures.mean / echo.rate : 0.0, figures.sd, figures.min,
        figures.max, maxFrames);

    ASSERT_EQ(waited, WAIT_OBJECT_0)
        << "the tone did not reach the echo records: " << host_.records.size()
        << " records, " << host_.loudFrames << " loud frames";
    EXPECT_EQ(host_.wrongCaptureContext, 0u);
    EXPECT_EQ(host_.wrongDevice, 0u);
    EXPECT_LT(host_.capturePeak, 0.01f) << "the Microphone is not silent";
    // The loopback's first packet comes 35-55 ms after its start, and the
    // played buffer begins with silence.
    EXPECT_LT(onset, 40u) << "the tone came late";
    // The first record of the tone may begin with the silence before it.
    // From the next on, each record holds the sine: its level, and its
    // frequency where it spans a few periods. A record may also hold a gap
    // of silence: silence the engine put into the loopback when the
    // sink underran or its monitor stream had a hole (the sink's own
    // monitor shows the former); such records must stay rare.
    size_t checked = 0, withGaps = 0, afterOnset = 0;
    std::vector<float> clean;  // the records without a gap, in order
    for (size_t i = 0; i < host_.records.size(); ++i) {
        const EchoRecord& r = host_.records[i];
        SCOPED_TRACE("echo record " + std::to_string(i) + ", " +
                     std::to_string(r.frames) + " frames, onset " +
                     std::to_string(onset));
        EXPECT_EQ(r.contextId, echoId);
        EXPECT_GT(r.frames, 0u);
        EXPECT_LE(r.frames, maxFrames);
        if (i <= onset) continue;
        ++afterOnset;
        if (countGaps(r.samples) > 0) {
            ++withGaps;
            // Whatever is not silence is no louder than the sine.
            EXPECT_LE(sig::peak(r.samples), kToneAmplitude + 0.05);
            continue;
        }
        if (r.frames >= echo.rate / 1000) {
            EXPECT_NEAR(rms(r.samples), kToneAmplitude / std::sqrt(2.0), 0.05);
        }
        if (r.frames >= echo.rate / 200) {
            // A period per millisecond; a jump in the source's phase costs
            // or adds at most one crossing.
            EXPECT_NEAR(double(risesOf(r.samples).count), r.frames * kToneHz / echo.rate,
                        2.0);
            ++checked;
        }
        clean.insert(clean.end(), r.samples.begin(), r.samples.end());
    }
    const double hz = risesOf(clean).hz(echo.rate);
    std::printf("echo e2e: the echo records' tone: %.1f Hz over %zu frames\n", hz,
                clean.size());
    EXPECT_NEAR(hz, kToneHz, 10.0);
    std::printf(
        "echo e2e: %zu echo records of the tone, %zu with a gap of silence; the "
        "sink's monitor had %zu gaps\n",
        afterOnset, withGaps, monitorGaps);
    EXPECT_GT(checked, afterOnset / 2);
    EXPECT_LE(withGaps, std::max<size_t>(3, afterOnset / 10));
}

}  // namespace

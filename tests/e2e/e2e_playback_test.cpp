// Playback on Wine's real WASAPI and the private PulseAudio server of
// scripts/audio-env.sh.
//
//   - The host plays a 1 kHz sine (amplitude 0.5) into the "Speakers" sink
//     while `parec`, outside the plug-in, records that sink's monitor. The
//     recording must hold the tone at its level and frequency without a
//     gap, and every playback record must carry the host's contextId, flag
//     0 and 0 < frameCount <= the endpoint buffer size.
//   - Duplex: the plug-in captures "Monitor of Speakers" while it plays a
//     known noise sequence into "Speakers"; the played sequence is found
//     in the captured stream by correlation, in order, and no capture
//     callback overlaps a playback callback.
//
// parec is a Linux program: it is started through /bin/sh (Wine runs Unix
// programs given by their Z: path, but hands back no process handle), so
// the recorder tells the test through files that it runs and that it has
// ended. The tests print the figures they saw: buffer size, frames per
// span, spans per second.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/e2e_signal.h"
#include "e2e/e2e_support.h"
#include "e2e/e2e_unix_process.h"
#include "support/wait_limit.h"

namespace {

using e2e::kToneAmplitude;
using e2e::kToneHz;
using e2e::StreamFormat;

constexpr uint32_t kPlaybackContextId = 7001;
constexpr uint32_t kCaptureContextId = 7002;

// ---- The host --------------------------------------------------------------

// What the playback callback saw, and how many frames it is to produce.
struct PlaybackHost {
    std::mutex mutex;
    std::string expectedId;
    StreamFormat format;
    uint32_t bufferFrames = 0;  // from the "WAS Buffer size: " line
    // Signal: 0 the sine, 1 the noise sequence.
    int signal = 0;
    // Frames of signal to produce; afterwards the host returns 0.
    uint64_t signalFrames = 0;
    HANDLE signalDone = nullptr;  // set once all signal frames are produced

    uint64_t spans = 0;
    uint64_t frames = 0;          // frames offered, all spans
    uint64_t produced = 0;        // signal frames produced
    uint32_t minFrames = UINT32_MAX;
    uint32_t maxFrames = 0;
    uint64_t wrongContext = 0, wrongFlag = 0, wrongDevice = 0, nullData = 0,
             outOfRange = 0;
    LARGE_INTEGER first = {}, last = {};
    std::vector<float> played;  // channel 0 of the signal, in order
    std::vector<std::string> errors;

    // Shared with a capture host: callbacks inside the DSP lock right now.
    std::atomic<int>* inside = nullptr;
    std::atomic<int>* overlaps = nullptr;
};

// A deterministic white noise in [-0.4, 0.4).
sig::Noise noise(12345);
float nextNoise() { return static_cast<float>(0.4 * noise.next()); }

int32_t onPlayback(void* context, const char* deviceId,
                   AudioBufferRecord* record) {
    auto* host = static_cast<PlaybackHost*>(context);
    if (host->inside && host->inside->fetch_add(1) != 0) ++*host->overlaps;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    int32_t result = 0;
    {
        std::lock_guard<std::mutex> guard(host->mutex);
        if (host->spans == 0) host->first = now;
        host->last = now;
        ++host->spans;
        const uint32_t frames = record->frameCount;
        host->frames += frames;
        host->minFrames = std::min(host->minFrames, frames);
        host->maxFrames = std::max(host->maxFrames, frames);
        if (record->contextId != kPlaybackContextId) ++host->wrongContext;
        if (record->flag != 0) ++host->wrongFlag;
        if (!deviceId || host->expectedId != deviceId) ++host->wrongDevice;
        if (frames == 0 || (host->bufferFrames && frames > host->bufferFrames))
            ++host->outOfRange;
        if (!record->data) {
            ++host->nullData;
        } else if (host->produced < host->signalFrames) {
            const StreamFormat& f = host->format;
            auto* bytes = static_cast<uint8_t*>(record->data);
            const uint64_t left = host->signalFrames - host->produced;
            const uint32_t count =
                static_cast<uint32_t>(std::min<uint64_t>(frames, left));
            for (uint32_t i = 0; i < count; ++i) {
                const uint64_t n = host->produced + i;
                const float x =
                    host->signal == 0
                        ? static_cast<float>(
                              sig::sine(kToneAmplitude, kToneHz, n, f.rate))
                        : nextNoise();
                host->played.push_back(x);
                e2e::writeFrame(bytes, i, f, x);
            }
            host->produced += count;
            if (host->produced >= host->signalFrames) SetEvent(host->signalDone);
            result = static_cast<int32_t>(count);
        }
    }
    if (host->inside) host->inside->fetch_sub(1);
    return result;
}

void onLog(void* context, const char* source, const char* message,
           LogLevel level) {
    auto* host = static_cast<PlaybackHost*>(context);
    std::lock_guard<std::mutex> guard(host->mutex);
    const std::string text = message ? message : "";
    const std::string prefix = "WAS Buffer size: ";
    // The playback endpoint's buffer (the capture stream logs its own too).
    if (text.rfind(prefix, 0) == 0 && source &&
        std::string(source) == e2e::kSpeakers && host->bufferFrames == 0)
        host->bufferFrames =
            static_cast<uint32_t>(std::stoul(text.substr(prefix.size())));
    if (level <= LOG_LEVEL_ERROR)
        host->errors.push_back(std::string(source ? source : "(null)") + ": " +
                               text);
}

// What the capture callback of the duplex test saw.
struct CaptureHost {
    std::mutex mutex;
    StreamFormat format;
    uint64_t packets = 0;
    uint64_t wrongContext = 0, nullData = 0;
    std::vector<float> captured;  // channel 0, in order
    std::atomic<int>* inside = nullptr;
    std::atomic<int>* overlaps = nullptr;
};

// One table for both hosts of the duplex test.
struct DuplexHost {
    PlaybackHost playback;
    CaptureHost capture;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
};

int32_t onDuplexPlayback(void* context, const char* deviceId,
                         AudioBufferRecord* record) {
    return onPlayback(&static_cast<DuplexHost*>(context)->playback, deviceId,
                      record);
}

void onDuplexCapture(void* context, const char*, AudioBufferRecord* record,
                     AudioBufferRecord*) {
    CaptureHost& host = static_cast<DuplexHost*>(context)->capture;
    if (host.inside->fetch_add(1) != 0) ++*host.overlaps;
    {
        std::lock_guard<std::mutex> guard(host.mutex);
        ++host.packets;
        if (record->contextId != kCaptureContextId) ++host.wrongContext;
        if (!record->data) {
            ++host.nullData;
        } else {
            const std::vector<float> samples =
                e2e::channel0(record->data, record->frameCount, host.format);
            host.captured.insert(host.captured.end(), samples.begin(),
                                 samples.end());
        }
    }
    host.inside->fetch_sub(1);
}

void onDuplexLog(void* context, const char* source, const char* message,
                 LogLevel level) {
    onLog(&static_cast<DuplexHost*>(context)->playback, source, message, level);
}

// ---- Fixture ---------------------------------------------------------------

class PlaybackEndToEnd : public e2e::PluginTest {
protected:
    void SetUp() override {
        e2e::PluginTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        signalDone_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(signalDone_, nullptr);
    }
    void TearDown() override {
        e2e::PluginTest::TearDown();
        if (signalDone_) CloseHandle(signalDone_);
    }

    // Prints the playback figures and checks every record.
    void reportAndCheckRecords(PlaybackHost& host, const char* test) {
        std::lock_guard<std::mutex> guard(host.mutex);
        const double seconds = e2e::secondsBetween(host.first, host.last);
        std::printf(
            "%s: format %u ch, %u bit, %u Hz, mask 0x%x; buffer %u frames "
            "(%.1f ms); %llu spans in %.2f s = %.1f spans/s; frames/span mean "
            "%.1f min %u max %u\n",
            test, host.format.channels, host.format.bits, host.format.rate,
            host.format.mask, host.bufferFrames,
            host.format.rate ? 1000.0 * host.bufferFrames / host.format.rate : 0.0,
            static_cast<unsigned long long>(host.spans), seconds,
            seconds > 0 ? (host.spans - 1) / seconds : 0.0,
            host.spans ? double(host.frames) / host.spans : 0.0,
            host.minFrames, host.maxFrames);
        for (const std::string& line : host.errors)
            std::printf("  log: %s\n", line.c_str());
        EXPECT_GT(host.bufferFrames, 0u) << "no \"WAS Buffer size: \" line";
        EXPECT_GT(host.spans, 10u);
        EXPECT_EQ(host.wrongContext, 0u);
        EXPECT_EQ(host.wrongFlag, 0u);
        EXPECT_EQ(host.wrongDevice, 0u);
        EXPECT_EQ(host.nullData, 0u);
        EXPECT_EQ(host.outOfRange, 0u)
            << "frameCount outside 1.." << host.bufferFrames << ": min "
            << host.minFrames << " max " << host.maxFrames;
        EXPECT_TRUE(host.errors.empty());
    }

    struct ToneResult {
        double seconds = 0;
        double hz = 0;
        size_t quietBlocks = 0;
        size_t unevenPeriods = 0;
        bool gapless() const { return quietBlocks == 0 && unevenPeriods == 0; }
    };

    // One run with a backend of its own: 3 s of the sine into "Speakers"
    // while parec records the sink's monitor; checks every record and
    // measures the tone in the recording.
    void playToneOnce(ToneResult* result) {
        toneHosts_.push_back(std::make_unique<PlaybackHost>());
        PlaybackHost& host = *toneHosts_.back();
        ResetEvent(signalDone_);
        host.signal = 0;
        host.signalDone = signalDone_;
        ASSERT_EQ(initialize(&host, nullptr, onPlayback, nullptr, onLog), BACKEND_OK);
        host.expectedId = endpointId(DEVICE_DIRECTION_PLAYBACK, e2e::kSpeakers);
        ASSERT_NE(host.expectedId, "") << "no \"Speakers\" endpoint";

        ASSERT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
        StreamFormat format;
        const int32_t opened = open(DEVICE_DIRECTION_PLAYBACK, host.expectedId,
                                    kPlaybackContextId, &format);
        ASSERT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
        ASSERT_EQ(opened, BACKEND_OK);
        ASSERT_TRUE(format.supported()) << format.channels << " ch " << format.bits;
        {
            std::lock_guard<std::mutex> guard(host.mutex);
            host.format = format;
            host.signalFrames = 3ull * format.rate;
        }

        e2e::MonitorRecorder recorder("was-playback-e2e");
        ASSERT_EQ(recorder.start("speakers", format.rate, 10), "");

        ASSERT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
        const int32_t started = plugin_.startDevice(
            backend_, DEVICE_DIRECTION_PLAYBACK, host.expectedId.c_str(),
            kPlaybackContextId);
        ASSERT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
        ASSERT_EQ(started, BACKEND_OK);

        const DWORD waited = WaitForSingleObject(signalDone_, test::kWaitLimitMs);
        ASSERT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
        stopAndClose(DEVICE_DIRECTION_PLAYBACK, host.expectedId, kPlaybackContextId);
        ASSERT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
        EXPECT_EQ(plugin_.waitForClosedDevices(backend_), BACKEND_OK);
        EXPECT_EQ(plugin_.finalize(backend_), BACKEND_OK);
        backend_ = nullptr;
        // The last frames reach the monitor through the sink's 50 ms blocks:
        // 300 ms more of the recording.
        EXPECT_TRUE(recorder.waitForMore(300));
        ASSERT_TRUE(recorder.stop()) << "parec did not end";

        reportAndCheckRecords(host, "playback e2e");
        ASSERT_EQ(waited, WAIT_OBJECT_0) << "the host was not asked for 3 s of audio";

        // The tone's extent in the recording: 10 ms blocks (441 frames at
        // 44.1 kHz: ten whole periods) louder than half the tone's RMS.
        const std::vector<float> recording = recorder.channel0();
        const size_t block = format.rate / 100;
        const double toneRms = kToneAmplitude / std::sqrt(2.0);
        ASSERT_GT(recording.size(), 3 * block);
        const std::vector<double> levels = sig::blockRms(recording, block);
        size_t firstLoud = SIZE_MAX, lastLoud = 0;
        for (size_t b = 0; b < levels.size(); ++b)
            if (levels[b] > toneRms / 2) {
                firstLoud = std::min(firstLoud, b);
                lastLoud = b;
            }
        ASSERT_NE(firstLoud, SIZE_MAX)
            << "no tone in " << recording.size() << " recorded frames";

        // Every block strictly inside the tone holds its level: a gap would
        // show as a quiet block.
        size_t quiet = 0;
        double minRms = 1e9, maxRms = 0;
        for (size_t b = firstLoud + 1; b < lastLoud; ++b) {
            const double rms = levels[b];
            minRms = std::min(minRms, rms);
            maxRms = std::max(maxRms, rms);
            if (std::fabs(rms - toneRms) > 0.03) ++quiet;
        }
        const size_t toneStart = (firstLoud + 1) * block;
        const size_t toneEnd = lastLoud * block;
        const size_t toneFrames = toneEnd > toneStart ? toneEnd - toneStart : 0;
        const double toneSeconds = double(toneFrames) / format.rate;

        // Frequency and continuity: rising zero crossings, one per period
        // (44.1 frames at 44.1 kHz); a dropped or repeated piece of audio
        // breaks the spacing of one pair.
        const double period = format.rate / kToneHz;
        const sig::Rises rises = sig::risingCrossings(
            sig::Samples(recording).subspan(toneStart, toneFrames), 0.0f, period);
        const size_t badSpacing = rises.uneven;
        ASSERT_GT(rises.count, 100u);
        const double hz = rises.hz(format.rate);
        std::printf(
            "playback e2e: parec recorded %zu frames; tone %.3f s, block RMS "
            "%.3f..%.3f (expected %.3f), %.2f Hz, %zu quiet blocks, %zu uneven "
            "periods\n",
            recording.size(), toneSeconds, minRms, maxRms, toneRms, hz, quiet,
            badSpacing);
        *result = {toneSeconds, hz, quiet, badSpacing};
    }

    // The hosts outlive their backends: finalize may still log.
    std::vector<std::unique_ptr<PlaybackHost>> toneHosts_;
    DuplexHost duplex_;
    HANDLE signalDone_ = nullptr;
};

TEST_F(PlaybackEndToEnd, SpeakersMonitorRecordsTheSineWithoutGaps) {
    if (!e2e::installed(L"Z:\\usr\\bin\\parec")) {
        GTEST_SKIP() << "parec (pulseaudio-utils) is not installed";
    }
    // The engine stalls on its own now and then, more often on a busy
    // machine (a bare WASAPI loop without the plug-in shows the same holes
    // of a few milliseconds): a gap that the plug-in causes comes back on
    // every run, an engine stall hardly ever three times in a row.
    constexpr int kRuns = 3;
    ToneResult tone;
    for (int run = 1; run <= kRuns; ++run) {
        playToneOnce(&tone);
        if (HasFatalFailure() || tone.gapless()) break;
        std::printf("playback e2e: run %d of %d: gap in the recording\n", run, kRuns);
    }
    if (HasFatalFailure()) return;
    // 3 s were produced; the stop may cut off what was still buffered.
    EXPECT_GT(tone.seconds, 2.7);
    EXPECT_LT(tone.seconds, 3.1);
    EXPECT_EQ(tone.quietBlocks, 0u);
    EXPECT_EQ(tone.unevenPeriods, 0u);
    EXPECT_NEAR(tone.hz, kToneHz, 2.0);
}

TEST_F(PlaybackEndToEnd, DuplexCaptureOfTheMonitorHoldsThePlayedSignal) {
    DuplexHost& host = duplex_;
    host.playback.signal = 1;
    host.playback.signalDone = signalDone_;
    host.playback.inside = host.capture.inside = &host.inside;
    host.playback.overlaps = host.capture.overlaps = &host.overlaps;
    noise = sig::Noise(12345);
    ASSERT_EQ(initialize(&host, nullptr, onDuplexPlayback, onDuplexCapture, onDuplexLog),
              BACKEND_OK);
    const std::string speakers =
        endpointId(DEVICE_DIRECTION_PLAYBACK, e2e::kSpeakers);
    const std::string monitor =
        endpointId(DEVICE_DIRECTION_CAPTURE, e2e::monitorOf(e2e::kSpeakers));
    ASSERT_NE(speakers, "");
    ASSERT_NE(monitor, "");
    host.playback.expectedId = speakers;

    // Capture first, so that it hears the whole played signal.
    StreamFormat playFormat, captureFormat;
    ASSERT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
    int32_t result =
        open(DEVICE_DIRECTION_CAPTURE, monitor, kCaptureContextId, &captureFormat);
    if (result == BACKEND_OK)
        result = open(DEVICE_DIRECTION_PLAYBACK, speakers, kPlaybackContextId,
                      &playFormat);
    if (result == BACKEND_OK) {
        std::lock_guard<std::mutex> guard(host.playback.mutex);
        host.playback.format = playFormat;
        host.playback.signalFrames = 2ull * playFormat.rate;
        std::lock_guard<std::mutex> guard2(host.capture.mutex);
        host.capture.format = captureFormat;
    }
    if (result == BACKEND_OK && playFormat.supported() &&
        captureFormat.supported() && playFormat.rate == captureFormat.rate) {
        result = plugin_.startDevice(backend_, DEVICE_DIRECTION_CAPTURE,
                                     monitor.c_str(), kCaptureContextId);
        if (result == BACKEND_OK)
            result = plugin_.startDevice(backend_, DEVICE_DIRECTION_PLAYBACK,
                                         speakers.c_str(), kPlaybackContextId);
    }
    ASSERT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
    ASSERT_EQ(result, BACKEND_OK);
    ASSERT_TRUE(playFormat.supported() && captureFormat.supported());
    ASSERT_EQ(playFormat.rate, captureFormat.rate);
    const uint32_t rate = playFormat.rate;

    // 2 s of noise, then silence; the capture goes on until it holds the
    // whole signal after any latency.
    const DWORD waited = WaitForSingleObject(signalDone_, test::kWaitLimitMs);
    const bool enough = waited == WAIT_OBJECT_0 && e2e::pollUntil([&] {
        std::lock_guard<std::mutex> guard(host.capture.mutex);
        return host.capture.captured.size() >= 3ull * rate;
    });

    ASSERT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
    stopAndClose(DEVICE_DIRECTION_PLAYBACK, speakers, kPlaybackContextId);
    stopAndClose(DEVICE_DIRECTION_CAPTURE, monitor, kCaptureContextId);
    ASSERT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
    EXPECT_EQ(plugin_.waitForClosedDevices(backend_), BACKEND_OK);

    reportAndCheckRecords(host.playback, "duplex e2e (playback)");
    ASSERT_TRUE(enough) << "played " << host.playback.produced << " frames, "
                        << "captured " << host.capture.captured.size();
    EXPECT_EQ(host.overlaps.load(), 0) << "capture and playback callbacks overlapped";
    EXPECT_EQ(host.capture.wrongContext, 0u);
    EXPECT_EQ(host.capture.nullData, 0u);

    // Ten pieces of the played noise, 50 ms each, 0.2 s apart, each looked
    // for within 1 s after its own place in the captured stream. The
    // engine itself (Wine and PulseAudio, measured with a bare WASAPI
    // loop without the plug-in as well) now and then stalls both streams
    // for a few tens of milliseconds and the sink inserts silence; so a
    // piece may be cut or found later than the one before, but the
    // signal must be there, in order, and never earlier than before.
    const std::vector<float>& played = host.playback.played;
    const std::vector<float>& captured = host.capture.captured;
    constexpr int kPieces = 10;
    const size_t length = rate / 20;
    std::string offsets;
    int found = 0;
    size_t firstOffset = SIZE_MAX, lastOffset = 0, inserted = 0;
    bool reordered = false;
    for (int k = 0; k < kPieces; ++k) {
        const size_t start = rate / 10 + size_t(k) * rate / 5;
        ASSERT_LE(start + length, played.size());
        // The best normalised correlation over the offsets [0, 1 s).
        const sig::LagResult match = sig::findWithin(
            sig::Samples(played).subspan(start, length), captured,
            (long long)start, (long long)(start + rate) - 1, 0.9);
        const long long shift = match.lag - (long long)start;
        char text[48];
        std::snprintf(text, sizeof text, "%s%.1f ms (%.2f)", k ? " / " : "",
                      1000.0 * double(shift) / rate, match.score);
        offsets += text;
        if (!match.found) continue;
        const size_t offset = size_t(shift);
        ++found;
        if (firstOffset == SIZE_MAX) firstOffset = offset;
        else if (offset < lastOffset) reordered = true;
        else inserted += offset - lastOffset;
        lastOffset = offset;
    }
    std::printf(
        "duplex e2e: capture %u ch %u bit %u Hz, %llu packets, %zu frames; "
        "played signal found in %d of %d pieces at offset (correlation) %s; "
        "%.1f ms of silence inserted by the engine\n",
        captureFormat.channels, captureFormat.bits, captureFormat.rate,
        static_cast<unsigned long long>(host.capture.packets), captured.size(),
        found, kPieces, offsets.c_str(), 1000.0 * double(inserted) / rate);
    EXPECT_GE(found, kPieces * 7 / 10);
    ASSERT_NE(firstOffset, SIZE_MAX);
    // From the start of the capture to the first played frame: the
    // playback start after the capture's and the way through the sink.
    EXPECT_LT(firstOffset, rate / 2);
    EXPECT_FALSE(reordered) << offsets;
}

}  // namespace

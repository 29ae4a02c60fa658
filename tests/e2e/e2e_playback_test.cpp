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

#include "e2e/e2e_support.h"

namespace {

using e2e::Plugin;

constexpr uint32_t kPlaybackContextId = 7001;
constexpr uint32_t kCaptureContextId = 7002;
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;
constexpr double kPi = 3.14159265358979323846;

// ---- Unix helpers --------------------------------------------------------

const wchar_t kShell[] = L"Z:\\bin\\sh";

// Runs `script` with /bin/sh -c; it must hold no double quote. Wine gives
// no handle for a Unix process, so the script reports through files.
bool runShell(const std::string& script) {
    std::wstring command = L"/bin/sh -c \"" +
                           std::wstring(script.begin(), script.end()) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(kShell, command.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process))
        return false;
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
    return true;
}

std::wstring dosPath(const std::string& unixPath) {
    std::wstring path = L"Z:";
    for (char c : unixPath) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return path;
}

// Size of a file, -1 when it does not exist.
long long fileSize(const std::string& unixPath) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(dosPath(unixPath).c_str(), GetFileExInfoStandard,
                              &data))
        return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) |
           data.nFileSizeLow;
}

// Polls `condition` every 20 ms: the only way to learn what a Unix process
// did. False after `timeoutMs`.
template <class Condition>
bool pollUntil(Condition condition, DWORD timeoutMs) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    while (!condition()) {
        if (GetTickCount64() > end) return false;
        Sleep(20);
    }
    return true;
}

// Records a sink's monitor with parec as 32-bit float stereo.
class MonitorRecorder {
public:
    MonitorRecorder() {
        const std::string base =
            "/tmp/was-playback-e2e-" + std::to_string(GetCurrentProcessId());
        raw_ = base + ".raw";
        pid_ = base + ".pid";
        done_ = base + ".done";
    }
    ~MonitorRecorder() {
        if (started_ && !stopped_) stop();
        for (const std::string& path : {raw_, pid_, done_})
            DeleteFileW(dosPath(path).c_str());
    }
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    // Starts parec and returns once it writes audio; "" or what failed.
    std::string start(const std::string& sink, uint32_t rate) {
        rate_ = rate;
        // timeout: a test that dies leaves no recorder behind for long.
        const std::string script =
            "timeout 120 parec --device=" + sink + ".monitor" +
            " --format=float32le --channels=2 --rate=" + std::to_string(rate) +
            " --latency-msec=10 --raw " + raw_ + " & echo $! > " + pid_ +
            "; wait; touch " + done_;
        if (!runShell(script)) return "cannot start /bin/sh for parec";
        started_ = true;
        if (!pollUntil([&] { return fileSize(raw_) > 0 && fileSize(pid_) > 0; },
                       10000))
            return "parec wrote nothing within 10 s";
        return "";
    }

    // Ends parec (SIGINT, which it forwards) and waits until it has ended.
    bool stop() {
        stopped_ = true;
        if (!runShell("kill -INT $(cat " + pid_ + ")")) return false;
        return pollUntil([&] { return fileSize(done_) >= 0; }, 10000);
    }

    // Channel 0 of the recording.
    std::vector<float> channel0() const {
        std::vector<float> samples;
        FILE* file = _wfopen(dosPath(raw_).c_str(), L"rb");
        if (!file) return samples;
        float frame[2];
        while (std::fread(frame, sizeof frame, 1, file) == 1)
            samples.push_back(frame[0]);
        std::fclose(file);
        return samples;
    }

private:
    std::string raw_, pid_, done_;
    uint32_t rate_ = 0;
    bool started_ = false;
    bool stopped_ = false;
};

// ---- Sample formats ------------------------------------------------------

struct StreamFormat {
    uint32_t channels = 0;
    uint32_t bits = 0;
    uint32_t rate = 0;
    uint32_t mask = 0;
    uint32_t frameBytes() const { return channels * bits / 8; }
    // The sample formats the tests can write and read: 32-bit float
    // (Wine's mix format) and 16-bit PCM.
    bool supported() const { return channels > 0 && (bits == 32 || bits == 16); }
};

void writeSample(uint8_t* at, uint32_t bits, float value) {
    if (bits == 32) {
        std::memcpy(at, &value, 4);
    } else {
        const auto s = static_cast<int16_t>(std::lround(value * 32767.0f));
        std::memcpy(at, &s, 2);
    }
}

float readSample(const uint8_t* at, uint32_t bits) {
    if (bits == 32) {
        float f;
        std::memcpy(&f, at, 4);
        return f;
    }
    int16_t s;
    std::memcpy(&s, at, 2);
    return s / 32768.0f;
}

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

uint32_t noiseState = 12345;
// A deterministic white noise in [-0.4, 0.4].
float nextNoise() {
    noiseState = noiseState * 1664525u + 1013904223u;
    return ((noiseState >> 8) / 16777216.0f - 0.5f) * 0.8f;
}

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
                        ? static_cast<float>(kToneAmplitude *
                                             std::sin(2.0 * kPi * kToneHz *
                                                      double(n) / f.rate))
                        : nextNoise();
                host->played.push_back(x);
                for (uint32_t c = 0; c < f.channels; ++c)
                    writeSample(bytes + size_t(i) * f.frameBytes() +
                                    size_t(c) * (f.bits / 8),
                                f.bits, x);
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
            const auto* bytes = static_cast<const uint8_t*>(record->data);
            for (uint32_t i = 0; i < record->frameCount; ++i)
                host.captured.push_back(readSample(
                    bytes + size_t(i) * host.format.frameBytes(),
                    host.format.bits));
        }
    }
    host.inside->fetch_sub(1);
}

void onDuplexLog(void* context, const char* source, const char* message,
                 LogLevel level) {
    onLog(&static_cast<DuplexHost*>(context)->playback, source, message, level);
}

void collect(const SoundDeviceInfo* device, void* context) {
    static_cast<std::vector<SoundDeviceInfo>*>(context)->push_back(*device);
}

// ---- Signal analysis -------------------------------------------------------

double rmsOf(const float* x, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
    return n ? std::sqrt(sum / n) : 0.0;
}

// The best normalised correlation of `templ` within `signal` over the
// offsets [from, to): its offset and value.
struct Match {
    size_t offset = 0;
    double value = -2;
};
Match findTemplate(const std::vector<float>& signal, const float* templ,
                   size_t length, size_t from, size_t to) {
    Match best;
    double templEnergy = 0;
    for (size_t i = 0; i < length; ++i) templEnergy += double(templ[i]) * templ[i];
    if (signal.size() < length || templEnergy == 0) return best;
    to = std::min(to, signal.size() - length + 1);
    for (size_t at = from; at < to; ++at) {
        double dot = 0, energy = 0;
        const float* s = signal.data() + at;
        for (size_t i = 0; i < length; ++i) {
            dot += double(templ[i]) * s[i];
            energy += double(s[i]) * s[i];
        }
        if (energy <= 0) continue;
        const double value = dot / std::sqrt(templEnergy * energy);
        if (value > best.value) best = {at, value};
    }
    return best;
}

// ---- Fixture ---------------------------------------------------------------

class PlaybackEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (e2e::inAudioEnvironment()) loadError_ = plugin_.load();
    }
    static void TearDownTestSuite() { plugin_.unload(); }

    void SetUp() override {
        if (!e2e::inAudioEnvironment()) {
            GTEST_SKIP() << "needs the audio environment of scripts/audio-env.sh";
        }
        ASSERT_EQ(loadError_, "");
        signalDone_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(signalDone_, nullptr);
    }
    void TearDown() override {
        if (backend_) {
            EXPECT_EQ(plugin_.finalize(backend_), BACKEND_OK);
        }
        backend_ = nullptr;
        if (signalDone_) CloseHandle(signalDone_);
    }

    // The id of the endpoint of `direction` named `name`; "" if none.
    std::string endpointId(DeviceDirection direction, const std::string& name) {
        std::vector<SoundDeviceInfo> endpoints;
        plugin_.enumDevices(backend_, direction, collect, &endpoints);
        for (const SoundDeviceInfo& d : endpoints)
            if (std::string(d.name) == name) return d.id;
        return "";
    }

    int32_t open(DeviceDirection direction, const std::string& id,
                 uint32_t contextId, StreamFormat* format) {
        return plugin_.openDevice(backend_, direction, id.c_str(), contextId,
                                  &format->channels, &format->bits,
                                  &format->rate, &format->mask);
    }
    void stopAndClose(DeviceDirection direction, const std::string& id,
                      uint32_t contextId) {
        EXPECT_EQ(plugin_.stopDevice(backend_, direction, id.c_str(), contextId),
                  BACKEND_OK);
        EXPECT_EQ(plugin_.closeDevice(backend_, direction, id.c_str(), contextId),
                  BACKEND_OK);
    }

    // Prints the playback figures and checks every record.
    void reportAndCheckRecords(PlaybackHost& host, const char* test) {
        std::lock_guard<std::mutex> guard(host.mutex);
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        const double seconds =
            double(host.last.QuadPart - host.first.QuadPart) / frequency.QuadPart;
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
        callbacks_.hostContext = &host;
        callbacks_.playbackCallback = onPlayback;
        callbacks_.logCallback = onLog;
        ASSERT_EQ(plugin_.initialize(&backend_, &callbacks_), BACKEND_OK);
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

        MonitorRecorder recorder;
        ASSERT_EQ(recorder.start("speakers", format.rate), "");

        ASSERT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
        const int32_t started = plugin_.startDevice(
            backend_, DEVICE_DIRECTION_PLAYBACK, host.expectedId.c_str(),
            kPlaybackContextId);
        ASSERT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
        ASSERT_EQ(started, BACKEND_OK);

        const DWORD waited = WaitForSingleObject(signalDone_, 15000);
        ASSERT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
        stopAndClose(DEVICE_DIRECTION_PLAYBACK, host.expectedId, kPlaybackContextId);
        ASSERT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
        EXPECT_EQ(plugin_.waitForClosedDevices(backend_), BACKEND_OK);
        EXPECT_EQ(plugin_.finalize(backend_), BACKEND_OK);
        backend_ = nullptr;
        // The last frames reach the monitor through the sink's 50 ms blocks.
        Sleep(300);
        ASSERT_TRUE(recorder.stop()) << "parec did not end";

        reportAndCheckRecords(host, "playback e2e");
        ASSERT_EQ(waited, WAIT_OBJECT_0) << "the host was not asked for 3 s of audio";

        // The tone's extent in the recording: 10 ms blocks (441 frames at
        // 44.1 kHz: ten whole periods) louder than half the tone's RMS.
        const std::vector<float> recording = recorder.channel0();
        const size_t block = format.rate / 100;
        const double toneRms = kToneAmplitude / std::sqrt(2.0);
        ASSERT_GT(recording.size(), 3 * block);
        size_t firstLoud = SIZE_MAX, lastLoud = 0;
        for (size_t b = 0; (b + 1) * block <= recording.size(); ++b)
            if (rmsOf(&recording[b * block], block) > toneRms / 2) {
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
            const double rms = rmsOf(&recording[b * block], block);
            minRms = std::min(minRms, rms);
            maxRms = std::max(maxRms, rms);
            if (std::fabs(rms - toneRms) > 0.03) ++quiet;
        }
        const size_t toneStart = (firstLoud + 1) * block;
        const size_t toneEnd = lastLoud * block;
        const double toneSeconds = double(toneEnd - toneStart) / format.rate;

        // Frequency and continuity: rising zero crossings, one per period
        // (44.1 frames at 44.1 kHz); a dropped or repeated piece of audio
        // breaks the spacing of one pair.
        const double period = format.rate / kToneHz;
        size_t rises = 0, firstRise = 0, lastRise = 0, badSpacing = 0;
        for (size_t i = toneStart + 1; i < toneEnd; ++i)
            if (recording[i - 1] < 0.0f && recording[i] >= 0.0f) {
                if (rises > 0 && std::fabs(double(i - lastRise) - period) > 1.5)
                    ++badSpacing;
                if (rises == 0) firstRise = i;
                lastRise = i;
                ++rises;
            }
        ASSERT_GT(rises, 100u);
        const double hz = double(rises - 1) * format.rate / double(lastRise - firstRise);
        std::printf(
            "playback e2e: parec recorded %zu frames; tone %.3f s, block RMS "
            "%.3f..%.3f (expected %.3f), %.2f Hz, %zu quiet blocks, %zu uneven "
            "periods\n",
            recording.size(), toneSeconds, minRms, maxRms, toneRms, hz, quiet,
            badSpacing);
        *result = {toneSeconds, hz, quiet, badSpacing};
    }

    static Plugin plugin_;
    static std::string loadError_;
    // The hosts outlive their backends: finalize may still log.
    std::vector<std::unique_ptr<PlaybackHost>> toneHosts_;
    DuplexHost duplex_;
    SoundBackendCallbacks callbacks_{};
    void* backend_ = nullptr;
    HANDLE signalDone_ = nullptr;
};

Plugin PlaybackEndToEnd::plugin_;
std::string PlaybackEndToEnd::loadError_;

TEST_F(PlaybackEndToEnd, SpeakersMonitorRecordsTheSineWithoutGaps) {
    if (GetFileAttributesW(L"Z:\\usr\\bin\\parec") == INVALID_FILE_ATTRIBUTES) {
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
    noiseState = 12345;
    callbacks_.hostContext = &host;
    callbacks_.playbackCallback = onDuplexPlayback;
    callbacks_.captureCallback = onDuplexCapture;
    callbacks_.logCallback = onDuplexLog;
    ASSERT_EQ(plugin_.initialize(&backend_, &callbacks_), BACKEND_OK);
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
    const DWORD waited = WaitForSingleObject(signalDone_, 15000);
    const bool enough = waited == WAIT_OBJECT_0 && pollUntil([&] {
        std::lock_guard<std::mutex> guard(host.capture.mutex);
        return host.capture.captured.size() >= 3ull * rate;
    }, 15000);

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
        const Match match =
            findTemplate(captured, &played[start], length, start, start + rate);
        char text[48];
        std::snprintf(text, sizeof text, "%s%.1f ms (%.2f)", k ? " / " : "",
                      1000.0 * double(match.offset - start) / rate, match.value);
        offsets += text;
        if (match.value <= 0.9) continue;
        const size_t offset = match.offset - start;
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

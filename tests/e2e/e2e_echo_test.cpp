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

#include "e2e/e2e_support.h"

namespace {

using e2e::Plugin;

constexpr uint32_t kPlaybackContextId = 8101;
constexpr uint32_t kCaptureContextId = 8102;
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;
constexpr double kPi = 3.14159265358979323846;
// A record counts as part of the tone when its RMS is above this.
constexpr double kLoudRms = 0.15;
// Seconds of tone the echo records must carry before the test stops.
constexpr double kEchoSeconds = 1.5;

struct Format {
    uint32_t channels = 0;
    uint32_t bits = 0;
    uint32_t rate = 0;
    uint32_t frameBytes() const { return channels * bits / 8; }
    bool readable() const { return channels > 0 && (bits == 32 || bits == 16); }
};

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

void writeSample(uint8_t* at, uint32_t bits, float value) {
    if (bits == 32) {
        std::memcpy(at, &value, 4);
    } else {
        const auto s = static_cast<int16_t>(std::lround(value * 32767.0f));
        std::memcpy(at, &s, 2);
    }
}

// Channel 0 of `frames` frames.
std::vector<float> channel0(const void* data, uint32_t frames, const Format& f) {
    std::vector<float> samples(frames);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < frames; ++i)
        samples[i] = readSample(bytes + size_t(i) * f.frameBytes(), f.bits);
    return samples;
}

double rmsOf(const std::vector<float>& x) {
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / x.size());
}

// Rising crossings with hysteresis (from below -0.05 to above +0.05), so
// that the faint noise of a resampler around silence adds none; `first`
// and `last` get the indices of the first and the last.
size_t risesOf(const std::vector<float>& x, size_t* first = nullptr,
               size_t* last = nullptr) {
    size_t rises = 0;
    bool low = false;
    for (size_t i = 0; i < x.size(); ++i) {
        if (x[i] < -0.05f) {
            low = true;
        } else if (low && x[i] > 0.05f) {
            low = false;
            if (rises++ == 0 && first) *first = i;
            if (last) *last = i;
        }
    }
    return rises;
}

// Frequency by rising crossings; 0 with fewer than three.
double frequencyOf(const std::vector<float>& x, uint32_t rate) {
    size_t first = 0, last = 0;
    const size_t rises = risesOf(x, &first, &last);
    if (rises < 3 || last == first) return 0.0;
    return double(rises - 1) * rate / double(last - first);
}

// Runs of at least 16 samples of silence (below 0.01), which a 1 kHz sine
// of amplitude 0.5 at any usual rate never has (one such sample per
// crossing at most).
template <class It>
size_t countGaps(It begin, It end) {
    size_t gaps = 0, run = 0;
    for (It it = begin; it != end; ++it) {
        if (std::fabs(*it) < 0.01f) {
            if (++run == 16) ++gaps;
        } else {
            run = 0;
        }
    }
    return gaps;
}

// ---- A reader of the sink's monitor outside the plug-in -----------------

// Runs `script` with /bin/sh -c; it must hold no double quote. Wine gives
// no handle for a Unix process, so the script reports through files.
bool runShell(const std::string& script) {
    std::wstring command = L"/bin/sh -c \"" +
                           std::wstring(script.begin(), script.end()) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr,
                        FALSE, 0, nullptr, nullptr, &startup, &process))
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

long long fileSize(const std::string& unixPath) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(dosPath(unixPath).c_str(), GetFileExInfoStandard,
                              &data))
        return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Polls every 20 ms: the only way to learn what a Unix process did.
template <class Condition>
bool pollUntil(Condition condition, DWORD timeoutMs) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    while (!condition()) {
        if (GetTickCount64() > end) return false;
        Sleep(20);
    }
    return true;
}

// parec on "speakers.monitor" with a 5 ms latency for the whole test.
class MonitorReader {
public:
    MonitorReader() {
        const std::string base =
            "/tmp/was-echo-e2e-" + std::to_string(GetCurrentProcessId());
        raw_ = base + ".raw";
        pid_ = base + ".pid";
        done_ = base + ".done";
    }
    ~MonitorReader() {
        if (started_) stop();
        for (const std::string& path : {raw_, pid_, done_})
            DeleteFileW(dosPath(path).c_str());
    }
    std::string start() {
        const std::string script =
            "timeout 120 parec --device=speakers.monitor --format=float32le "
            "--channels=2 --rate=44100 --latency-msec=5 --raw " + raw_ +
            " & echo $! > " + pid_ + "; wait; touch " + done_;
        if (!runShell(script)) return "cannot start /bin/sh for parec";
        started_ = true;
        if (!pollUntil([&] { return fileSize(raw_) > 0 && fileSize(pid_) > 0; },
                       10000))
            return "parec wrote nothing within 10 s";
        return "";
    }
    bool stop() {
        if (!started_) return true;
        started_ = false;
        if (!runShell("kill -INT $(cat " + pid_ + ")")) return false;
        return pollUntil([&] { return fileSize(done_) >= 0; }, 10000);
    }
    std::vector<float> channel0() const {
        std::vector<float> samples;
        FILE* file = _wfopen(dosPath(raw_).c_str(), L"rb");
        if (!file) return samples;
        float frame[2];
        while (std::fread(frame, sizeof frame, 1, file) == 1) samples.push_back(frame[0]);
        std::fclose(file);
        return samples;
    }
private:
    std::string raw_, pid_, done_;
    bool started_ = false;
};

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
    if (!record->data || !f.readable()) return 0;
    auto* bytes = static_cast<uint8_t*>(record->data);
    for (uint32_t i = 0; i < record->frameCount; ++i) {
        const float x = static_cast<float>(
            kToneAmplitude *
            std::sin(2.0 * kPi * kToneHz * double(host->phase + i) / f.rate));
        for (uint32_t c = 0; c < f.channels; ++c)
            writeSample(bytes + size_t(i) * f.frameBytes() + size_t(c) * (f.bits / 8),
                        f.bits, x);
    }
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
    if (capture->data && host->capture.readable())
        for (float x : channel0(capture->data, capture->frameCount, host->capture))
            host->capturePeak = std::max(host->capturePeak, std::fabs(x));
    if (!echo) {
        ++host->withoutEcho;
        return;
    }
    EchoRecord record{echo->contextId, echo->frameCount, {}};
    if (echo->data && host->echo.readable())
        record.samples = channel0(echo->data, echo->frameCount, host->echo);
    if (rmsOf(record.samples) > kLoudRms) host->loudFrames += record.frames;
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

void collect(const SoundDeviceInfo* device, void* context) {
    static_cast<std::vector<SoundDeviceInfo>*>(context)->push_back(*device);
}

class EchoEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (e2e::inAudioEnvironment()) loadError_ = plugin_.load();
    }
    static void TearDownTestSuite() { plugin_.unload(); }

    void SetUp() override {
        if (!e2e::inAudioEnvironment())
            GTEST_SKIP() << "needs the audio environment of scripts/audio-env.sh";
        ASSERT_EQ(loadError_, "");
        host_.enough = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(host_.enough, nullptr);
        callbacks_.hostContext = &host_;
        callbacks_.playbackCallback = onPlayback;
        callbacks_.captureCallback = onCapture;
        callbacks_.logCallback = onLog;
        ASSERT_EQ(plugin_.initialize(&backend_, &callbacks_), BACKEND_OK);
    }
    void TearDown() override {
        if (backend_) {
            EXPECT_EQ(plugin_.finalize(backend_), BACKEND_OK);
        }
        backend_ = nullptr;
        if (host_.enough) CloseHandle(host_.enough);
    }

    std::string endpointId(DeviceDirection direction, const std::string& name) {
        std::vector<SoundDeviceInfo> endpoints;
        plugin_.enumDevices(backend_, direction, collect, &endpoints);
        for (const SoundDeviceInfo& d : endpoints)
            if (std::string(d.name) == name) return d.id;
        return "";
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
        EXPECT_EQ(plugin_.stopDevice(backend_, DEVICE_DIRECTION_CAPTURE, mic.c_str(),
                                     kCaptureContextId),
                  BACKEND_OK);
        EXPECT_EQ(plugin_.stopDevice(backend_, DEVICE_DIRECTION_PLAYBACK,
                                     speakers.c_str(), kPlaybackContextId),
                  BACKEND_OK);
        EXPECT_EQ(plugin_.closeDevice(backend_, DEVICE_DIRECTION_CAPTURE, mic.c_str(),
                                      kCaptureContextId),
                  BACKEND_OK);
        EXPECT_EQ(plugin_.closeDevice(backend_, DEVICE_DIRECTION_PLAYBACK,
                                      speakers.c_str(), kPlaybackContextId),
                  BACKEND_OK);
        ASSERT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
        EXPECT_EQ(plugin_.waitForClosedDevices(backend_), BACKEND_OK);
    }

    static Plugin plugin_;
    static std::string loadError_;
    Host host_;
    SoundBackendCallbacks callbacks_{};
    void* backend_ = nullptr;
};

Plugin EchoEndToEnd::plugin_;
std::string EchoEndToEnd::loadError_;

TEST_F(EchoEndToEnd, EchoRecordsCarryWhatTheSpeakersPlay) {
    const std::string speakers = endpointId(DEVICE_DIRECTION_PLAYBACK, e2e::kSpeakers);
    const std::string mic = endpointId(DEVICE_DIRECTION_CAPTURE, e2e::kMicrophone);
    ASSERT_NE(speakers, "") << "no \"Speakers\" render endpoint";
    ASSERT_NE(mic, "") << "no \"Microphone\" capture endpoint";
    host_.captureId = mic;

    if (GetFileAttributesW(L"Z:\\usr\\bin\\parec") == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "parec (pulseaudio-utils) is not installed";
    // A low-latency reader of the sink's monitor keeps the null sink
    // rendering in small blocks, and shows what the sink itself played.
    MonitorReader reader;
    ASSERT_EQ(reader.start(), "");
    Format playback, capture, echo;
    uint32_t mask = 0;
    uint32_t echoId = 0;
    ASSERT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
    const int32_t playbackOpened = plugin_.openDevice(
        backend_, DEVICE_DIRECTION_PLAYBACK, speakers.c_str(), kPlaybackContextId,
        &playback.channels, &playback.bits, &playback.rate, &mask);
    const int32_t captureOpened = plugin_.openDevice(
        backend_, DEVICE_DIRECTION_CAPTURE, mic.c_str(), kCaptureContextId,
        &capture.channels, &capture.bits, &capture.rate, &mask);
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
    ASSERT_TRUE(playback.readable()) << playback.bits << " bits";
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
        Sleep(1000);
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
    ASSERT_TRUE(echo.readable()) << echo.bits << " bits";
    const DWORD waited = WaitForSingleObject(host_.enough, 15000);
    stopAndClose(speakers, mic);
    ASSERT_TRUE(reader.stop()) << "parec did not end";
    // Gaps of silence in what the sink itself played (playback underruns).
    const std::vector<float> monitor = reader.channel0();
    size_t monitorOnset = monitor.size(), monitorEnd = 0;
    for (size_t k = 0; k < monitor.size(); ++k)
        if (std::fabs(monitor[k]) > 0.3f) {
            monitorOnset = std::min(monitorOnset, k);
            monitorEnd = k + 1;
        }
    const size_t monitorGaps =
        monitorEnd > monitorOnset
            ? countGaps(monitor.begin() + std::ptrdiff_t(monitorOnset),
                        monitor.begin() + std::ptrdiff_t(monitorEnd))
            : 0;

    std::lock_guard<std::mutex> guard(host_.mutex);
    const uint32_t maxFrames = 4 * (echo.rate / 100);
    // Figures: echo frames per capture packet, and their spread, from the
    // first record of the tone on.
    size_t onset = host_.records.size();
    for (size_t i = 0; i < host_.records.size(); ++i)
        if (rmsOf(host_.records[i].samples) > kLoudRms) {
            onset = i;
            break;
        }
    std::vector<double> perPacket;
    for (size_t i = onset; i < host_.records.size(); ++i)
        perPacket.push_back(host_.records[i].frames);
    double mean = 0, spread = 0;
    for (double v : perPacket) mean += v;
    if (!perPacket.empty()) mean /= perPacket.size();
    for (double v : perPacket) spread += (v - mean) * (v - mean);
    if (perPacket.size() > 1) spread = std::sqrt(spread / (perPacket.size() - 1));
    const auto [lo, hi] = std::minmax_element(perPacket.begin(), perPacket.end());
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
        static_cast<unsigned long long>(host_.withoutEcho), mean,
        echo.rate ? 1000.0 * mean / echo.rate : 0.0, spread,
        perPacket.empty() ? 0.0 : *lo, perPacket.empty() ? 0.0 : *hi, maxFrames);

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
        if (countGaps(r.samples.begin(), r.samples.end()) > 0) {
            ++withGaps;
            float peak = 0;
            for (float x : r.samples) peak = std::max(peak, std::fabs(x));
            // Whatever is not silence is no louder than the sine.
            EXPECT_LE(peak, kToneAmplitude + 0.05);
            continue;
        }
        if (r.frames >= echo.rate / 1000) {
            EXPECT_NEAR(rmsOf(r.samples), kToneAmplitude / std::sqrt(2.0), 0.05);
        }
        if (r.frames >= echo.rate / 200) {
            // A period per millisecond; a jump in the source's phase costs
            // or adds at most one crossing.
            EXPECT_NEAR(double(risesOf(r.samples)), r.frames * kToneHz / echo.rate,
                        2.0);
            ++checked;
        }
        clean.insert(clean.end(), r.samples.begin(), r.samples.end());
    }
    const double hz = frequencyOf(clean, echo.rate);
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

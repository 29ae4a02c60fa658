/*
 * Plays the host in a benchmark run and boils its records down to one result line. The stream
 * callbacks stamp their calls into lists sized beforehand from the options, so the options are
 * parsed before a Host is made. measure() brackets a stretch of the running streams with two
 * counter stamps and two CPU readings. report() then picks the records between those stamps and
 * leaves the burst matching to findRoundTrips().
 */
#include "measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "signal/analysis.h"
#include "signal/generate.h"

namespace bench {

namespace {

double qpcFrequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart);
}

uint64_t processCpu() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    auto value = [](const FILETIME& t) {
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return value(kernel) + value(user);
}

bool readSeconds(const wchar_t* text, double low, double high, double& out) {
    wchar_t* end = nullptr;
    double value = std::wcstod(text, &end);
    // Refuses text without a number, trailing characters as in "10s", and NaN: both comparisons
    // are false for NaN, so the negated range test catches it.
    if (end == text || *end != L'\0' || !(value >= low && value <= high))
        return false;
    out = value;
    return true;
}

// Nearest rank on sorted values.
double percentile(const std::vector<double>& sorted, double p) {
    // Half of 5 values is 2.5, rounded up to rank 3, which is index 2.
    size_t rank = static_cast<size_t>(std::ceil(p * sorted.size()));
    // The rank is held between 1 and the size. An empty list would wrap the index, so report()
    // checks for that first.
    return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

// Stamps of [start, end].
std::vector<int64_t> within(const Stamps& stamps, int64_t start, int64_t end) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < stamps.stored(); ++i)
        if (stamps[i] >= start && stamps[i] <= end) out.push_back(stamps[i]);
    return out;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

// Arguments apply from left to right: a repeated option keeps its last value, and those before a
// bad one have already changed `options`.
bool parseOptions(int argc, wchar_t** argv, bool dllAllowed, Options& options,
                  std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == L"--echo") {
            options.echo = true;
        } else if (arg == L"--seconds" && hasValue) {
            if (!readSeconds(argv[++i], 1, 3600, options.seconds)) {
                error = "--seconds takes 1 to 3600";
                return false;
            }
        } else if (arg == L"--warmup" && hasValue) {
            if (!readSeconds(argv[++i], 0, 60, options.warmup)) {
                error = "--warmup takes 0 to 60";
                return false;
            }
        } else if (arg == L"--dll" && dllAllowed && hasValue) {
            options.dll = argv[++i];
        } else {
            error = "unknown or incomplete argument " + toUtf8(arg) +
                    "; arguments: --seconds S --warmup S --echo" +
                    (dllAllowed ? " --dll PATH" : "");
            return false;
        }
    }
    return true;
}

int64_t now() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

// The seconds a run may last: warm-up, window, and time to start and stop.
static double runSeconds(const Options& options) {
    return options.seconds + options.warmup + 5;
}

// Room for 1000 stamps a second of the whole run: ten times the packets of
// a 10 ms period.
static size_t stampRoom(const Options& options) {
    return static_cast<size_t>(runSeconds(options) * 1000);
}

// monitorFrames_ has no room until prepareMonitor() runs; a frame arriving earlier would count as
// overflow and make report() fail.
Host::Host(const Options& options)
    : options_(options),
      captures_(stampRoom(options)),
      playbacks_(stampRoom(options)),
      emptyWakes_(stampRoom(options)),
      bursts_(stampRoom(options)),
      monitorPackets_(stampRoom(options)) {}

void Host::preparePlayback(uint32_t rate) {
    playbackRate_ = rate;
    burst_ = sig::makeBurst(0.5, rate, kBurstSeconds);
    // 12000 frames at 48000 Hz. A value above 0 is also what turns the bursts on in playback().
    burstSpacing_ = static_cast<uint32_t>(kBurstSpacing * rate);
}

void Host::prepareMonitor(uint32_t rate, uint32_t channels) {
    monitorRate_ = rate;
    monitorChannels_ = channels;
    monitorFrames_ = Bounded<float>(static_cast<size_t>(runSeconds(options_) * rate));
}

void Host::capture(const float* samples, size_t count, const float* echo,
                   size_t echoCount) {
    captures_.add(now());
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += samples[i] * samples[i];
    // With echoCount 0 the echo pointer is not read, so it may be null.
    for (size_t i = 0; i < echoCount; ++i) sum += echo[i] * echo[i];
    // Energy and echo samples add up over the whole run, warm-up included, unlike the windowed
    // figures in report().
    energy_ += sum;
    echoSamples_ += echoCount;
}

void Host::playback(float* out, uint32_t frames, uint32_t channels,
                    uint32_t rate) {
    // One stamp serves the whole span; a burst's own time follows from it and the frame offset
    // stored beside it.
    const int64_t stamp = now();
    playbacks_.add(stamp);
    const double step = 2 * 3.14159265358979 * 440 / rate;
    for (uint32_t f = 0; f < frames; ++f, ++played_) {
        float value = static_cast<float>(0.1 * std::sin(phase_));
        if (burstSpacing_ > 0) {
            // played_ runs on across spans, so a burst cut by the end of one continues in the
            // next. With 512-frame spans at 48000 Hz the second burst starts at frame 12000,
            // offset 224 of the 24th span.
            const uint64_t at = played_ % burstSpacing_;
            if (at == 0) bursts_.add({stamp, f});
            if (at < burst_.size()) value += burst_[at];
        }
        for (uint32_t c = 0; c < channels; ++c) *out++ = value;
        phase_ += step;
    }
    // Dropping whole turns leaves the sine unbroken and keeps the phase small, where a double is
    // most precise.
    phase_ = std::fmod(phase_, 2 * 3.14159265358979);
}

void Host::monitor(const float* samples, uint32_t frames) {
    // findRoundTrips() adds up these frame counts to find a packet's place in monitorFrames_, so
    // both lists must cover the same packets.
    monitorPackets_.add({now(), frames});
    for (uint32_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (uint32_t c = 0; c < monitorChannels_; ++c) sum += *samples++;
        monitorFrames_.add(sum / monitorChannels_);
    }
}

void Host::measure() {
    Sleep(static_cast<DWORD>(options_.warmup * 1000));
    // The CPU readings lie just outside the two stamps, so the CPU time covers the whole window.
    cpuStart_ = processCpu();
    windowStart_ = now();
    say("bench: measuring");
    Sleep(static_cast<DWORD>(options_.seconds * 1000));
    // Sleep() can run over, so report() takes the window's length from the stamps and not from the
    // option.
    windowEnd_ = now();
    cpuEnd_ = processCpu();
    say("bench: measured");
}

bool Host::report(const char* kind, bool wakesSeen) const {
    // A missing record would falsify the counts or shift the monitor's frame indexes, so a single
    // overflow means no result at all.
    if (captures_.overflowed() || playbacks_.overflowed() ||
        emptyWakes_.overflowed() || bursts_.overflowed() ||
        monitorPackets_.overflowed() || monitorFrames_.overflowed()) {
        sayError("bench: more callbacks or frames than the room reserved for them");
        return false;
    }
    if (playbackRate_ == 0 || playbackRate_ != monitorRate_) {
        sayError("bench: the playback stream and the monitor capture run at different rates (" +
                 std::to_string(playbackRate_) + " and " + std::to_string(monitorRate_) +
                 " Hz); the round trip needs one");
        return false;
    }
    const double frequency = qpcFrequency();
    const double seconds = (windowEnd_ - windowStart_) / frequency;
    const std::vector<int64_t> captures = within(captures_, windowStart_, windowEnd_);
    std::vector<double> intervals;
    // n packets give n - 1 intervals, so fewer than two leave the list empty and the interval keys
    // out of the line.
    for (size_t i = 1; i < captures.size(); ++i)
        intervals.push_back((captures[i] - captures[i - 1]) * 1000.0 / frequency);
    std::sort(intervals.begin(), intervals.end());
    const size_t playbacks = within(playbacks_, windowStart_, windowEnd_).size();

    std::string line = std::string("bench: result kind=") + kind;
    line += " seconds=" + fixed(seconds, 3);
    // A second holds 1e7 units of 100 ns, so dividing by 1e5 gives percent of one core: 5,000,000
    // units over 10 s are 5.00.
    line += " cpu_percent=" + fixed((cpuEnd_ - cpuStart_) / 1e5 / seconds, 2);
    line += " capture_per_s=" + fixed(captures.size() / seconds, 1);
    line += " playback_per_s=" + fixed(playbacks / seconds, 1);
    if (!intervals.empty()) {
        line += " interval_p50_ms=" + fixed(percentile(intervals, 0.50), 2);
        line += " interval_p99_ms=" + fixed(percentile(intervals, 0.99), 2);
        line += " interval_max_ms=" + fixed(intervals.back(), 2);
    }
    line += " empty_wakes=" +
            (wakesSeen ? std::to_string(within(emptyWakes_, windowStart_, windowEnd_).size())
                       : std::string("n/a"));
    // The lists go in whole, since frame indexes count from the monitor's first packet; the window
    // is applied to the bursts inside.
    const RoundTrips trips =
        findRoundTrips(burst_, bursts_.view(), monitorPackets_.view(), monitorFrames_.view(),
                       playbackRate_, frequency, windowStart_, windowEnd_);
    line += " roundtrip_bursts=" + std::to_string(trips.bursts);
    line += " roundtrip_found=" + std::to_string(trips.ms.size());
    if (!trips.ms.empty()) {
        const sig::Summary summary = sig::summarize(trips.ms);
        line += " roundtrip_median_ms=" + fixed(summary.median, 2);
        line += " roundtrip_max_ms=" + fixed(summary.max, 2);
    }
    if (options_.echo) line += " echo_samples=" + std::to_string(echoSamples_);
    // Printed so that the sum is used and the work is not optimised away.
    line += " energy=" + fixed(energy_, 1);
    say(line);
    return true;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void sayError(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

std::string toUtf8(const std::wstring& text) {
    if (text.empty()) return {};
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
    // The size excludes a terminating NUL because the text's length was passed in. A failed
    // conversion gives an empty string, and the second call then has no room to write to.
    std::string out(bytes > 0 ? bytes : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        out.data(), bytes, nullptr, nullptr);
    return out;
}

std::wstring toWide(const std::string& text) {
    if (text.empty()) return {};
    int chars = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(chars > 0 ? chars : 0, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        out.data(), chars);
    return out;
}

}  // namespace bench

// What both benchmark programs share: their options, the host work done
// for every packet and span, the record of when the host got each one, and
// the result line scripts/bench.sh reads.
//
// Threads: capture() and emptyWake() run on the capture thread,
// playback() on the playback thread, monitor() on the monitor's capture
// thread; each writes only its own records. preparePlayback() and
// prepareMonitor() run before their stream starts. The main thread opens
// the window, sleeps through it and reads the records once the streams
// have stopped and their threads are gone.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "round_trip.h"

namespace bench {

struct Options {
    double seconds = 10;  // the measured window
    double warmup = 1;    // from the start of both streams to the window
    bool echo = false;    // "Speakers" as echo reference of the capture
    std::wstring dll;     // the plug-in to load (benchmark host only)
};

// Reads --seconds S, --warmup S, --echo and (when dllAllowed) --dll PATH.
// On a bad argument `error` says what was wrong.
bool parseOptions(int argc, wchar_t** argv, bool dllAllowed, Options& options,
                  std::string& error);

inline constexpr const char* kCaptureName = "Microphone";
inline constexpr const char* kPlaybackName = "Speakers";
inline constexpr const char* kEchoName = "Speakers";
// The capture of what is played to kPlaybackName: where the round trip's
// bursts come back.
inline constexpr const char* kMonitorName = "Monitor of Speakers";

// Records of one kind, written by one thread into room reserved up front:
// a record beyond that room is counted, not stored.
template <class T>
class Bounded {
public:
    Bounded() = default;
    explicit Bounded(size_t capacity) : data_(new T[capacity]), capacity_(capacity) {}
    void add(const T& value) {
        if (count_ < capacity_) data_[count_] = value;
        ++count_;
    }
    size_t stored() const { return count_ < capacity_ ? count_ : capacity_; }
    bool overflowed() const { return count_ > capacity_; }
    const T& operator[](size_t i) const { return data_[i]; }
    std::span<const T> view() const { return {data_.get(), stored()}; }

private:
    std::unique_ptr<T[]> data_;
    size_t capacity_ = 0;
    size_t count_ = 0;
};
using Stamps = Bounded<int64_t>;

int64_t now();  // QueryPerformanceCounter

// The host: its work on every capture packet and playback span, and the
// stamps of both.
class Host {
public:
    explicit Host(const Options& options);

    // One capture packet of `samples` float samples (and the echo
    // reference's samples that go with it): stamped first, then summed up.
    void capture(const float* samples, size_t count, const float* echo,
                 size_t echoCount);
    // One playback span: a 440 Hz sine at a tenth of full scale, and a
    // noise burst (half of full scale, kBurstSeconds long) starting every
    // kBurstSpacing seconds of the stream; the first frame of each is
    // recorded with the span's stamp.
    void playback(float* out, uint32_t frames, uint32_t channels,
                  uint32_t rate);
    // One packet of the monitor capture: stamped, its frames kept (mono).
    void monitor(const float* samples, uint32_t frames);
    // Before the playback stream starts: its rate, at which the burst is
    // made. Before the monitor's: its format, and room for its frames.
    void preparePlayback(uint32_t rate);
    void prepareMonitor(uint32_t rate, uint32_t channels);
    // A capture wake that found no packet (the bare loop sees these).
    void emptyWake() { emptyWakes_.add(now()); }

    // Warm-up, then the measured window (its start and end stamped, with
    // the process's CPU time at both), announced on standard output.
    void measure();

    // The result line: "bench: result kind=KIND key=value ...". Without
    // wakesSeen the empty wakes read n/a. The round trip (round_trip.h)
    // gives the bursts handed over in the window, those found, and the
    // median and maximum of their round trips when any was found. False
    // (with a line on standard error) when a record list overflowed or the
    // playback stream and the monitor run at different rates.
    bool report(const char* kind, bool wakesSeen) const;

private:
    Options options_;
    Stamps captures_;
    Stamps playbacks_;
    Stamps emptyWakes_;
    Bounded<BurstPlayed> bursts_;
    Bounded<MonitorPacket> monitorPackets_;
    Bounded<float> monitorFrames_;  // mono
    std::vector<float> burst_;
    uint32_t burstSpacing_ = 0;  // frames
    uint64_t played_ = 0;        // frames handed to the playback stream
    uint32_t playbackRate_ = 0;
    uint32_t monitorRate_ = 0;
    uint32_t monitorChannels_ = 0;
    uint64_t echoSamples_ = 0;
    double energy_ = 0;
    double phase_ = 0;
    int64_t windowStart_ = 0;
    int64_t windowEnd_ = 0;
    uint64_t cpuStart_ = 0;  // 100-ns units, user + kernel
    uint64_t cpuEnd_ = 0;
};

// Writes one line to standard output (UTF-8) and flushes it, so that the
// script reading the pipe sees it when it happens.
void say(const std::string& line);
void sayError(const std::string& line);

std::string toUtf8(const std::wstring& text);
std::wstring toWide(const std::string& text);

}  // namespace bench

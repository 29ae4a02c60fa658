// Streaming with the plug-in: choosing endpoints, opening and starting
// devices, and the host side of the audio callbacks.
//
// The callbacks run on the plug-in's real-time device threads while the
// plug-in holds the DSP lock. They only copy: capture packets and echo
// records go into rings allocated before the start, playback spans are
// rendered from a source that needs no allocation. The main thread drains
// the rings (StreamHost::drain), writes files and computes figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "raii/raii.h"
#include "refhost/cli.h"
#include "refhost/plugin_api.h"
#include "refhost/ring.h"
#include "refhost/wav.h"

namespace refhost {

// ---- Endpoints ------------------------------------------------------------

// The order in which the tool lists and numbers endpoints: by name, then
// id, whatever order the system reports them in.
void sortEndpoints(std::vector<Endpoint>& endpoints);

// Finds an endpoint as people type it: "default", its exact id, its exact
// name, its number in `list` (1, 2, ... per direction, when no endpoint has
// that name), its name without regard to case, then a part of its name
// that only it has. False with a one-line `error` that lists the candidates when
// there is none or several, and that says so when `wanted` names an
// endpoint of the other direction.
bool resolveEndpoint(Backend& backend, DeviceDirection direction,
                     const std::string& wanted, Endpoint& endpoint,
                     std::string& error);

// "\"Speakers\" ({0.0.0.00000000}.{...})".
std::string endpointLabel(const Endpoint& endpoint);

// ---- Devices ---------------------------------------------------------------

// One open device of the plug-in. Every operation takes the DSP lock; the
// destructor stops and closes what is still open.
class Device {
public:
    Device(Backend& backend, DeviceDirection direction, Endpoint endpoint,
           uint32_t contextId);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Opens the device and reads its format. False with `error`.
    bool open(std::string& error);
    bool start(std::string& error);
    void stop();
    void close();

    // Attaches the loopback of `playback` as echo reference (capture
    // devices only). False with `error`; the device is still usable.
    bool attachEcho(const Endpoint& playback, AudioFormat& echoFormat, uint32_t& echoContextId,
                    std::string& error);

    const Endpoint& endpoint() const { return endpoint_; }
    DeviceDirection direction() const { return direction_; }
    uint32_t contextId() const { return contextId_; }
    const AudioFormat& format() const { return format_; }
    bool isOpen() const { return open_; }

private:
    std::string failure(const char* what, int32_t code) const;
    // startDevice, stopDevice and closeDevice share this signature.
    using DeviceCall = int32_t (*)(void*, DeviceDirection, const char*,
                                   uint32_t);
    // Calls one of them for this device under the DSP lock.
    int32_t callLocked(DeviceCall entry);

    Backend& backend_;
    DeviceDirection direction_;
    Endpoint endpoint_;
    uint32_t contextId_;
    AudioFormat format_;
    bool open_ = false;
    bool started_ = false;
};

// ---- Playback sources ------------------------------------------------------

// Produces interleaved float frames for the playback callback. render()
// runs on the device thread: no allocation, no blocking.
class PlaybackSource {
public:
    virtual ~PlaybackSource() = default;
    virtual size_t render(float* out, size_t frames) = 0;
    // True once the source has nothing more to give.
    virtual bool finished() const = 0;
};

// Plays a buffer once, then silence.
class BufferSource : public PlaybackSource {
public:
    BufferSource(std::vector<float> samples, uint32_t channels);
    size_t render(float* out, size_t frames) override;
    bool finished() const override;
    size_t framesPlayed() const { return position_.load(); }
    size_t totalFrames() const { return samples_.size() / channels_; }
    const std::vector<float>& samples() const { return samples_; }

private:
    std::vector<float> samples_;
    uint32_t channels_;
    std::atomic<size_t> position_{0};
};

// A BufferSource that plays the mono signal `mono` on each of `channels`
// channels.
std::unique_ptr<PlaybackSource> monoBufferSource(const std::vector<float>& mono,
                                                 uint32_t channels);

// A sine on every channel, for as long as it is asked.
class ToneSource : public PlaybackSource {
public:
    ToneSource(double hz, double amplitude, uint32_t rate, uint32_t channels);
    size_t render(float* out, size_t frames) override;
    bool finished() const override { return false; }

private:
    double step_;
    double phase_ = 0.0;
    double amplitude_;
    uint32_t channels_;
};

// ---- The host side of the callbacks ---------------------------------------

struct PacketInfo {  // one capture callback
    int64_t counter;  // performance counter at the callback's start
    uint32_t frames;
    uint32_t echoFrames;
    uint8_t silent;       // every byte zero
    uint8_t hasEcho;      // an echo record came with it
    uint8_t dropped;      // the ring was full: the packet was not kept
    uint8_t echoDropped;  // the same for its echo record
};

struct SpanInfo {  // one playback callback
    int64_t counter;
    uint32_t offered;
    uint32_t written;
};

struct StreamOptions {
    double ringSeconds = 4.0;  // audio the rings hold between two drains
};

class StreamHost : public HostCallbacks {
public:
    StreamHost();

    // Set-up, on the main thread before the devices start.
    void setCapture(uint32_t contextId, const AudioFormat& format,
                    const StreamOptions& options = {});
    void setEcho(uint32_t echoContextId, const AudioFormat& format,
                 const StreamOptions& options = {});
    void setPlayback(uint32_t contextId, const AudioFormat& format,
                     PlaybackSource* source);
    // Capture goes on to the playback device (pass-through), `bufferSeconds`
    // later: playback starts once that much has been captured and, while it
    // runs, skips what is older (the two devices' clocks drift apart); a
    // span that finds less than it needs plays what there is and the buffer
    // fills up again. The formats may differ in channels and sample type,
    // not in rate.
    void setLoop(double bufferSeconds);

    // Callbacks (device threads).
    int32_t playback(const char* deviceId, AudioBufferRecord& record) override;
    void capture(const char* deviceId, const AudioBufferRecord& capture,
                 const AudioBufferRecord* echo) override;

    // Main thread: takes what the callbacks produced since the last call.
    struct Drained {
        std::vector<uint8_t> captureBytes;
        std::vector<uint8_t> echoBytes;
        std::vector<PacketInfo> packets;
        std::vector<SpanInfo> spans;
    };
    void drain(Drained& into);

    // Counters the callbacks keep.
    uint64_t captureCallbacks() const { return captureCallbacks_.load(); }
    uint64_t playbackCallbacks() const { return playbackCallbacks_.load(); }
    uint64_t capturedFrames() const { return capturedFrames_.load(); }
    struct LoopFigures {
        uint64_t held = 0;       // spans that found the buffer within a span
                                 // of its size
        uint64_t off = 0;        // spans that found it further off
        uint64_t underruns = 0;  // spans short of captured audio
        uint64_t skippedFrames = 0;
    };
    LoopFigures loopFigures() const {
        return {loopHeld_.load(), loopOff_.load(), loopUnderruns_.load(),
                loopSkipped_.load()};
    }
    // Peak of the last capture packets (0..1), for the progress line.
    float recentPeak() { return recentPeak_.exchange(0.0f); }
    uint64_t foreignCallbacks() const { return foreign_.load(); }

private:
    // The loop's part of the playback callback: renders up to `frames`
    // frames from the loop ring into playScratch_.
    size_t loopRender(size_t frames);

    bool captureOn_ = false;
    uint32_t captureId_ = 0;
    AudioFormat captureFormat_;
    bool echoOn_ = false;
    uint32_t echoId_ = 0;
    AudioFormat echoFormat_;
    bool playbackOn_ = false;
    uint32_t playbackId_ = 0;
    AudioFormat playbackFormat_;
    PlaybackSource* source_ = nullptr;
    bool loop_ = false;
    size_t loopTarget_ = 0;  // frames held between capture and playback
    bool loopPrimed_ = false;  // playback thread only

    SpscRing<uint8_t> captureRing_;
    SpscRing<uint8_t> echoRing_;
    SpscRing<PacketInfo> packetRing_;
    SpscRing<SpanInfo> spanRing_;
    SpscRing<float> loopRing_;  // capture -> playback, playback's channels
    std::vector<float> playScratch_;
    std::vector<float> loopDecode_;
    std::vector<float> loopMapped_;

    std::atomic<uint64_t> captureCallbacks_{0};
    std::atomic<uint64_t> playbackCallbacks_{0};
    std::atomic<uint64_t> capturedFrames_{0};
    std::atomic<uint64_t> loopUnderruns_{0};
    std::atomic<uint64_t> loopHeld_{0};
    std::atomic<uint64_t> loopOff_{0};
    std::atomic<uint64_t> loopSkipped_{0};
    std::atomic<uint64_t> foreign_{0};
    std::atomic<float> recentPeak_{0.0f};
};

// Converts performance-counter values to seconds.
double counterSeconds(int64_t counter);

// ---- Progress ---------------------------------------------------------------

// A progress line on standard error: rewritten in place on a console, one
// line a second otherwise. Shown only for runs longer than a second.
class Progress {
public:
    explicit Progress(double expectedSeconds);
    void update(double elapsed, const std::string& text);
    void finish();

private:
    bool enabled_;
    bool console_;
    double lastShown_ = -1.0;
    bool shown_ = false;
    size_t width_ = 0;
};

// The progress line of work on the main thread that has no steps to
// count (reading, correlating, writing): "VERB N s" as Progress shows it,
// from a thread of its own, for as long as the Ticker exists. Without that
// thread (it could not start) there is no line, and the work goes on.
class Ticker {
public:
    explicit Ticker(std::string verb);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

private:
    static DWORD WINAPI run(void* self);
    std::string verb_;
    was::Handle stop_;
    was::Handle thread_;
};

}  // namespace refhost

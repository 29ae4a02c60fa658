// wasbench_fake: the plug-in on the fake engine (tests/fake), no audio
// server, linked from the plug-in's own code as the behaviour tests are.
// A driver thread of the benchmark feeds the fake endpoints; the host's
// callbacks stamp what they get. Three tables:
//
//   1. The cost per capture packet and per playback span, the plug-in
//      against a bare loop on the same fake: a thread of the benchmark's own
//      that makes the WASAPI calls the plug-in's loop makes (capture: wait,
//      GetNextPacketSize, GetBuffer, copy to a heap buffer, ReleaseBuffer,
//      the host callback under a lock; playback: GetCurrentPadding, the host
//      fills the free frames under the lock, GetBuffer, copy, ReleaseBuffer)
//      and calls the same host callbacks. The fake is fed as fast as the
//      loop takes packets (the driver queues the next packet, or span, when
//      the loop found nothing left: wall time and the loop thread's CPU per
//      packet), and at a set period (the time from the driver's signal to
//      the host's callback). Rounds alternate bare, plug-in, plug-in,
//      bare, ...; the ratio is read on rounds run back to back.
//   2. 1, 8 and 64 capture devices of one backend at a 10 ms period:
//      callbacks delivered against packets queued, the time from the
//      driver's signal to the host's callback, and from the packet's
//      ReleaseBuffer to the callback (what the device thread spent taking
//      the DSP lock, and the little around it); the same 64 streams on
//      bare loops sharing one host lock, for reference.
//   3. Operation latencies: openDevice + startDevice, closeDevice of a
//      running device, waitForClosedDevices after it, initialize +
//      finalize, enumDevices over 16 endpoints; a lone SetEvent waking a
//      thread, for reference.
//
// Figures are medians and 99th percentiles over the counts printed beside
// them; targets are printed, never enforced. The program fails only when a
// run fails or a figure could not be measured.
//
//   wasbench_fake.exe [--quick] [--part 1|2|3]
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <process.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/raii.h"
#include "fake/fake_engine.h"
#include "signal/analysis.h"
#include "sound_backend.h"
#include "support/crash_guard.h"

namespace {

// ---------------------------------------------------------------- scale

struct Scale {
    int costRounds;         // rounds of each loop, per direction and mode
    uint32_t warmup;        // packets before the first stamp of a round
    uint32_t batches;       // as fast as possible: batches per round
    uint32_t batchPackets;  // ... and packets per batch
    uint32_t pacedPackets;  // at a set period: packets per round
    DWORD pacedPeriodMs;
    double deviceSeconds;   // table 2: the run per number of devices
    int operationRuns;      // table 3: repetitions of each operation
};

// Full: a round of the loop as fast as possible is 20000 packets, so that
// the loop thread's CPU (10 ms ticks) is read to about 1 %.
constexpr Scale kFull = {8, 200, 20, 1000, 500, 2, 10, 200};
constexpr Scale kQuick = {1, 20, 2, 50, 50, 2, 0.5, 10};

// The stream: the fake's default mix (2 x 32-bit float, 48 kHz), 10 ms
// packets and spans, a 20 ms render buffer.
constexpr uint32_t kChannels = 2;
constexpr uint32_t kFrames = 480;
constexpr UINT32 kBufferFrames = 960;
constexpr DWORD kDevicePeriodMs = 10;
constexpr uint32_t kEnumeratedEndpoints = 16;

// ---------------------------------------------------------------- time

double qpcFrequency() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    return frequency;
}

int64_t now() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

double microseconds(int64_t ticks) { return ticks * 1e6 / qpcFrequency(); }

// The calling thread's CPU time (user + kernel), in 100 ns units. Wine
// counts it in the kernel's clock ticks (10 ms).
uint64_t threadCpu() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    auto value = [](const FILETIME& t) {
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return value(kernel) + value(user);
}

// ---------------------------------------------------------------- figures

using sig::Summary;
using sig::summarize;

int gMissing = 0;  // figures that could not be measured

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A figure's cell, or "missing" (counted) when nothing was measured.
std::string cell(const Summary& summary, double Summary::*field, int decimals) {
    if (summary.count == 0) {
        ++gMissing;
        return "missing";
    }
    return fixed(summary.*field, decimals);
}

class Table {
public:
    explicit Table(std::vector<std::string> heading) { rows_.push_back(std::move(heading)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    void print() const {
        std::vector<size_t> widths;
        for (const auto& row : rows_)
            for (size_t i = 0; i < row.size(); ++i) {
                if (widths.size() <= i) widths.push_back(0);
                widths[i] = std::max(widths[i], row[i].size());
            }
        for (const auto& row : rows_) {
            std::string line = "    ";
            for (size_t i = 0; i < row.size(); ++i) {
                line += row[i];
                if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
            }
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
    }

private:
    std::vector<std::vector<std::string>> rows_;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// ---------------------------------------------------------------- streams

enum class Flow { Capture, Playback };

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// One fake endpoint (its index, from 1, is its context id): what the
// driver queued on it and what the host got from it. Driver fields are
// written by the driver thread (and the fake's hook on the loop thread),
// host fields by the loop thread only and read once it has ended.
struct Stream {
    Stream(fake::Engine& engine, Flow flow, int index, uint32_t capacity)
        : flow(flow),
          id(flow == Flow::Capture
                 ? L"{0.0.1.00000000}.{fake-mic-" + std::to_wstring(index) + L"}"
                 : L"{0.0.0.00000000}.{fake-speakers-" + std::to_wstring(index) + L"}"),
          idUtf8(narrow(id)),
          contextId(static_cast<uint32_t>(index)),
          capacity(capacity),
          queuedAt(new std::atomic<int64_t>[capacity]),
          wanted(CreateSemaphoreW(nullptr, 0, 1 << 30, nullptr)),
          done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        endpoint = engine.addEndpoint({.id = id,
                                       .flow = flow == Flow::Capture ? eCapture : eRender,
                                       .name = std::wstring(flow == Flow::Capture
                                                                ? L"Microphone "
                                                                : L"Speakers ") +
                                               std::to_wstring(index)});
        endpoint->setBufferFrames(kBufferFrames);
        endpoint->setPadding(kBufferFrames);  // playback: full until the driver says
        signalToCallbackUs.reserve(capacity);
        releaseToCallbackUs.reserve(capacity);
        endpoint->afterEachCall([this](const fake::CallRecord& call) { afterCall(call); });
    }
    // No call reaches the hook any more: every loop on the endpoint ended.
    ~Stream() { endpoint->afterEachCall(nullptr); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // The started loop found nothing left to do: as fast as possible, the
    // driver queues the next packet (not for the look at the padding
    // before the start). The capture packet's release is stamped.
    void afterCall(const fake::CallRecord& call) {
        switch (call.call) {
            case fake::Call::IAudioClient_Start:
                started.store(true, std::memory_order_relaxed);
                break;
            case fake::Call::IAudioCaptureClient_GetNextPacketSize:
                if (call.argument == 0 && asFastAsPossible) ReleaseSemaphore(wanted.Get(), 1, nullptr);
                break;
            case fake::Call::IAudioClient_GetCurrentPadding:
                if (flow == Flow::Playback && call.argument == kBufferFrames && asFastAsPossible &&
                    started.load(std::memory_order_relaxed))
                    ReleaseSemaphore(wanted.Get(), 1, nullptr);
                break;
            case fake::Call::IAudioCaptureClient_ReleaseBuffer:
                releasedAt.store(now(), std::memory_order_relaxed);
                break;
            default: break;
        }
    }

    // Driver thread: queues the next packet (capture: its first sample is
    // its sequence number) or span (playback: a padding that leaves kFrames
    // free) and signals the stream's event. False once `capacity` are out.
    bool feed() {
        const uint32_t sequence = queued.load(std::memory_order_relaxed);
        if (sequence >= capacity) return false;
        fake::Endpoint::Packet packet;
        if (flow == Flow::Capture) {
            packet.frames = kFrames;
            packet.bytes.assign(kFrames * kChannels * sizeof(float), 0);
            const float first = static_cast<float>(sequence);
            std::memcpy(packet.bytes.data(), &first, sizeof first);
        }
        queuedAt[sequence].store(now(), std::memory_order_relaxed);
        if (flow == Flow::Capture)
            endpoint->queuePacket(std::move(packet));
        else
            endpoint->queuePadding({kBufferFrames - kFrames});
        queued.store(sequence + 1, std::memory_order_relaxed);
        endpoint->signalAudioEvent();
        return true;
    }

    // Host callbacks, on the loop thread: the stamps of one packet or span.
    void delivery(bool inOrder) {
        const int64_t at = now();
        const uint32_t sequence = delivered++;
        if (!inOrder) ++misordered;
        if (sequence < capacity) {
            signalToCallbackUs.push_back(
                static_cast<float>(microseconds(at - queuedAt[sequence].load(std::memory_order_relaxed))));
            if (flow == Flow::Capture)
                releaseToCallbackUs.push_back(static_cast<float>(
                    microseconds(at - releasedAt.load(std::memory_order_relaxed))));
        }
        if (marksWanted != 0 && sequence >= firstMark && (sequence - firstMark) % markEvery == 0 &&
            marks.size() < marksWanted) {
            marks.push_back(at);
            if (marks.size() == 1 || marks.size() == marksWanted) cpuMarks.push_back(threadCpu());
        }
        if (sequence + 1 == doneAt) SetEvent(done.Get());
    }

    const Flow flow;
    const std::wstring id;
    const std::string idUtf8;
    const uint32_t contextId;
    std::shared_ptr<fake::Endpoint> endpoint;

    // Driver side.
    const uint32_t capacity;
    std::unique_ptr<std::atomic<int64_t>[]> queuedAt;  // by sequence number
    std::atomic<uint32_t> queued{0};
    std::atomic<int64_t> releasedAt{0};
    bool asFastAsPossible = false;  // set before the loop starts
    std::atomic<bool> started{false};
    was::Handle wanted;             // a count of packets the loop is ready for

    // When the host stamps and when it says it is done (set before the
    // loop starts): marks at firstMark + k * markEvery, k < marksWanted,
    // the thread's CPU at the first and the last; `done` once doneAt
    // callbacks came.
    uint32_t firstMark = 0;
    uint32_t markEvery = 1;
    size_t marksWanted = 0;
    uint32_t doneAt = 0;
    was::Handle done;

    // Host side.
    uint32_t delivered = 0;
    uint32_t misordered = 0;  // capture packets that were not the one expected
    std::vector<float> signalToCallbackUs;
    std::vector<float> releaseToCallbackUs;
    std::vector<int64_t> marks;
    std::vector<uint64_t> cpuMarks;
    double energy = 0;
    uint32_t phase = 0;
};

// ---------------------------------------------------------------- host work

// The same in both loops: the stamps, then the sum of squares of every
// captured sample, or a 440 Hz tone (from a table) into every span.
void hostCapture(Stream& s, const float* samples, uint32_t frames) {
    s.delivery(samples && samples[0] == static_cast<float>(s.delivered));
    if (!samples) return;
    double sum = 0;
    for (size_t i = 0; i < size_t(frames) * kChannels; ++i) sum += samples[i] * samples[i];
    s.energy += sum;
}

const float* sineTable() {
    static const std::vector<float> table = [] {
        std::vector<float> values(1024);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<float>(0.1 * std::sin(2 * 3.14159265358979 * i / values.size()));
        return values;
    }();
    return table.data();
}

int32_t hostPlayback(Stream& s, float* out, uint32_t frames) {
    s.delivery(out != nullptr);
    if (!out) return 0;
    const float* table = sineTable();
    const uint32_t step = static_cast<uint32_t>(440.0 / 48000 * 4294967296.0);
    for (uint32_t f = 0; f < frames; ++f) {
        const float value = table[s.phase >> 22];
        for (uint32_t c = 0; c < kChannels; ++c) *out++ = value;
        s.phase += step;
    }
    return static_cast<int32_t>(frames);
}

// ---------------------------------------------------------------- driver

// Feeds streams from a thread of its own: every periodMs each stream gets
// one packet, or (periodMs 0: one stream, asFastAsPossible set before its
// loop started) the next one each time its loop found nothing left to do.
// Stops at the streams' capacity or on stop().
class Driver {
public:
    Driver(std::vector<Stream*> streams, DWORD periodMs)
        : streams_(std::move(streams)),
          periodMs_(periodMs),
          stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        thread_.Reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Driver::entry, this, 0, nullptr)));
    }
    ~Driver() { stop(); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool running() const { return thread_.Valid(); }
    // Waits until every packet is queued (or `ms` passed).
    void waitQueued(DWORD ms) {
        if (thread_) WaitForSingleObject(thread_.Get(), ms);
    }
    void stop() {
        SetEvent(stop_.Get());
        if (thread_) WaitForSingleObject(thread_.Get(), INFINITE);
        thread_.Reset();
    }

private:
    static unsigned __stdcall entry(void* self) {
        static_cast<Driver*>(self)->run();
        return 0;
    }
    void run() {
        if (periodMs_ == 0) {
            Stream& s = *streams_.front();
            const HANDLE waits[2] = {stop_.Get(), s.wanted.Get()};
            while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
                if (!s.feed()) return;
            return;
        }
        const int64_t period = static_cast<int64_t>(qpcFrequency() * periodMs_ / 1000);
        int64_t next = now();
        for (;;) {
            bool any = false;
            for (Stream* s : streams_) any = s->feed() || any;
            if (!any) return;
            next += period;
            const int64_t left = next - now();
            const DWORD ms = left <= 0 ? 0 : static_cast<DWORD>(std::ceil(left * 1000.0 / qpcFrequency()));
            if (WaitForSingleObject(stop_.Get(), ms) == WAIT_OBJECT_0) return;
        }
    }

    std::vector<Stream*> streams_;
    const DWORD periodMs_;
    was::Handle stop_;
    was::Handle thread_;
};

// ---------------------------------------------------------------- the plug-in

struct Host {
    std::vector<Stream*> streams;  // by context id - 1
    std::atomic<int> errors{0};
};

Stream* streamOf(void* context, uint32_t contextId) {
    auto& host = *static_cast<Host*>(context);
    return contextId >= 1 && contextId <= host.streams.size() ? host.streams[contextId - 1] : nullptr;
}

void onCapture(void* context, const char*, AudioBufferRecord* capture, AudioBufferRecord*) {
    if (Stream* s = streamOf(context, capture->contextId))
        hostCapture(*s, static_cast<const float*>(capture->data), capture->frameCount);
}

int32_t onPlayback(void* context, const char*, AudioBufferRecord* record) {
    Stream* s = streamOf(context, record->contextId);
    return s ? hostPlayback(*s, static_cast<float*>(record->data), record->frameCount) : 0;
}

void onLog(void* context, const char* source, const char* message, LogLevel level) {
    if (level > LOG_LEVEL_ERROR) return;
    auto& host = *static_cast<Host*>(context);
    if (host.errors.fetch_add(1) < 20)
        std::fprintf(stderr, "wasbench_fake: plug-in: %s: %s\n", source ? source : "",
                     message ? message : "");
}

// A backend on the current fake engine, and the device operations as a
// host calls them: under the DSP lock.
class Plugin {
public:
    explicit Plugin(Host& host) {
        callbacks_.hostContext = &host;
        callbacks_.captureCallback = &onCapture;
        callbacks_.playbackCallback = &onPlayback;
        callbacks_.logCallback = &onLog;
        if (kvosoundbackend_initialize(&backend_, &callbacks_) != BACKEND_OK) backend_ = nullptr;
    }
    ~Plugin() {
        if (backend_) kvosoundbackend_finalize(backend_);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    void* backend() const { return backend_; }

    // Opens and starts; false (with a line) when either fails.
    bool openAndStart(Stream& s) {
        Hold hold(backend_);
        uint32_t channels = 0, bits = 0, rate = 0, mask = 0;
        int32_t code = kvosoundbackend_openDevice(backend_, direction(s), s.idUtf8.c_str(),
                                                  s.contextId, &channels, &bits, &rate, &mask);
        if (code == BACKEND_OK && (channels != kChannels || bits != 32)) code = BACKEND_UNKNOWN;
        if (code == BACKEND_OK)
            code = kvosoundbackend_startDevice(backend_, direction(s), s.idUtf8.c_str(), s.contextId);
        return check("open and start", code);
    }
    void stopAndClose(Stream& s) {
        if (!backend_) return;
        Hold hold(backend_);
        kvosoundbackend_stopDevice(backend_, direction(s), s.idUtf8.c_str(), s.contextId);
        kvosoundbackend_closeDevice(backend_, direction(s), s.idUtf8.c_str(), s.contextId);
    }

    static DeviceDirection direction(const Stream& s) {
        return s.flow == Flow::Capture ? DEVICE_DIRECTION_CAPTURE : DEVICE_DIRECTION_PLAYBACK;
    }
    static bool check(const char* what, int32_t code) {
        if (code == BACKEND_OK) return true;
        std::fprintf(stderr, "wasbench_fake: %s failed: %d %s\n", what, static_cast<int>(code),
                     kvosoundbackend_getErrorString(code, nullptr));
        return false;
    }

    // The DSP lock for a scope.
    class Hold {
    public:
        explicit Hold(void* backend) : backend_(backend) { kvosoundbackend_lockDSP(backend_); }
        ~Hold() { kvosoundbackend_unlockDSP(backend_); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        void* backend_;
    };

private:
    SoundBackendCallbacks callbacks_{};
    void* backend_ = nullptr;
};

// ---------------------------------------------------------------- the bare loop

// The plug-in's loop without the plug-in: its own thread (time-critical,
// "Pro Audio", single-threaded apartment, as the device threads), the
// same WASAPI calls on the fake, a copy to a heap buffer, the host
// callback under `hostLock` (the host's DSP lock: loops of one host share
// it).
class BareLoop {
public:
    BareLoop(Stream& s, was::CriticalSection& hostLock)
        : s_(s),
          hostLock_(hostLock),
          ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          audio_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        thread_.Reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &BareLoop::entry, this, 0, nullptr)));
        if (thread_) WaitForSingleObject(ready_.Get(), INFINITE);
    }
    ~BareLoop() {
        SetEvent(stop_.Get());
        if (thread_) WaitForSingleObject(thread_.Get(), INFINITE);
    }
    BareLoop(const BareLoop&) = delete;
    BareLoop& operator=(const BareLoop&) = delete;

    // False (with a line) when the stream did not start.
    bool started() const {
        if (started_) return true;
        std::fprintf(stderr, "wasbench_fake: bare loop: %s failed (0x%08lx)\n",
                     failedStep_ ? failedStep_ : "_beginthreadex", static_cast<unsigned long>(failure_));
        return false;
    }

private:
    static unsigned __stdcall entry(void* self) {
        auto& loop = *static_cast<BareLoop*>(self);
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        {
            was::MmcssTask task("Pro Audio");
            was::ComApartment apartment(COINIT_APARTMENTTHREADED);
            if (!loop.failed("CoInitializeEx", apartment.Result())) loop.run();
        }
        SetEvent(loop.ready_.Get());
        return 0;
    }

    bool failed(const char* step, HRESULT hr) {
        if (SUCCEEDED(hr)) return false;
        failedStep_ = step;
        failure_ = hr;
        return true;
    }

    void run() {
        was::ComRef<IMMDeviceEnumerator> enumerator;
        was::ComRef<IMMDevice> device;
        was::ComRef<IAudioClient> client;
        was::CoTaskMem<WAVEFORMATEX> mix;
        if (failed("createDeviceEnumerator", was::createDeviceEnumerator(CLSCTX_ALL, enumerator.Put())) ||
            failed("GetDevice", enumerator->GetDevice(s_.id.c_str(), device.Put())) ||
            failed("Activate", device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                                client.PutVoid())) ||
            failed("GetMixFormat", client->GetMixFormat(mix.Put())) ||
            failed("Initialize", client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                                    AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0,
                                                    mix.Get(), nullptr)))
            return;
        const size_t frameBytes = mix->nBlockAlign;
        was::ComRef<IAudioCaptureClient> capture;
        was::ComRef<IAudioRenderClient> render;
        if (s_.flow == Flow::Capture) {
            if (failed("GetService", client->GetService(__uuidof(IAudioCaptureClient), capture.PutVoid())))
                return;
        } else if (failed("GetService", client->GetService(__uuidof(IAudioRenderClient), render.PutVoid()))) {
            return;
        }
        UINT32 bufferFrames = 0;
        if (failed("GetBufferSize", client->GetBufferSize(&bufferFrames)) ||
            failed("SetEventHandle", client->SetEventHandle(audio_.Get())))
            return;
        std::vector<BYTE> copy(bufferFrames * frameBytes);
        if (render) {
            // Silence into whatever is free before the start, as the plug-in.
            UINT32 padding = 0;
            BYTE* data = nullptr;
            if (failed("GetCurrentPadding", client->GetCurrentPadding(&padding)) ||
                failed("GetBuffer", render->GetBuffer(bufferFrames - padding, &data)))
                return;
            std::memset(data, 0, (bufferFrames - padding) * frameBytes);
            if (failed("ReleaseBuffer", render->ReleaseBuffer(bufferFrames - padding,
                                                              AUDCLNT_BUFFERFLAGS_SILENT)))
                return;
        }
        if (failed("Start", client->Start())) return;
        started_ = true;
        SetEvent(ready_.Get());

        const HANDLE waits[2] = {stop_.Get(), audio_.Get()};
        for (;;) {
            if (capture) {
                drain(capture.Get(), copy, frameBytes);
            } else {
                fill(client.Get(), render.Get(), bufferFrames, copy, frameBytes);
            }
            const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, was::kLongWaitMs);
            if (waited != WAIT_OBJECT_0 + 1 && waited != WAIT_TIMEOUT) break;
        }
        client->Stop();
    }

    void drain(IAudioCaptureClient* capture, std::vector<BYTE>& copy, size_t frameBytes) {
        UINT32 next = 0;
        while (capture->GetNextPacketSize(&next) == S_OK && next != 0) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            if (capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr) != S_OK) return;
            const size_t bytes = std::min(copy.size(), frames * frameBytes);
            if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
                std::memset(copy.data(), 0, bytes);
            else
                std::memcpy(copy.data(), data, bytes);
            capture->ReleaseBuffer(frames);
            was::CsGuard host(hostLock_);
            hostCapture(s_, reinterpret_cast<const float*>(copy.data()), frames);
        }
    }

    void fill(IAudioClient* client, IAudioRenderClient* render, UINT32 bufferFrames,
              std::vector<BYTE>& copy, size_t frameBytes) {
        UINT32 padding = 0;
        while (client->GetCurrentPadding(&padding) == S_OK && padding < bufferFrames) {
            const UINT32 free = bufferFrames - padding;
            int32_t produced = 0;
            {
                was::CsGuard host(hostLock_);
                produced = hostPlayback(s_, reinterpret_cast<float*>(copy.data()), free);
            }
            BYTE* data = nullptr;
            if (render->GetBuffer(free, &data) != S_OK) return;
            const size_t copied = static_cast<size_t>(produced) * frameBytes;
            std::memcpy(data, copy.data(), copied);
            std::memset(data + copied, 0, free * frameBytes - copied);
            render->ReleaseBuffer(free, produced != 0 ? 0 : AUDCLNT_BUFFERFLAGS_SILENT);
        }
    }

    Stream& s_;
    was::CriticalSection& hostLock_;
    was::Handle ready_;
    was::Handle stop_;
    was::Handle audio_;
    was::Handle thread_;
    bool started_ = false;
    const char* failedStep_ = nullptr;
    HRESULT failure_ = S_OK;
};

// ---------------------------------------------------------------- table 1

// Waits for a round's stream to be done; false (with a line) after a
// minute, or when the driver did not start.
bool waitDone(Stream& s, const Driver& driver) {
    if (!driver.running()) {
        std::fprintf(stderr, "wasbench_fake: the driver thread did not start\n");
        return false;
    }
    if (WaitForSingleObject(s.done.Get(), 60000) == WAIT_OBJECT_0) return true;
    std::fprintf(stderr, "wasbench_fake: a round ended after %u of %u callbacks\n", s.delivered, s.doneAt);
    return false;
}

// One figure over the rounds of one loop: every value, and each round's
// median (NaN for a round that failed), so that rounds run back to back
// can be compared.
struct Figure {
    std::vector<double> values;
    std::vector<double> roundMedians;
    void addRound(const std::vector<double>& round) {
        values.insert(values.end(), round.begin(), round.end());
        roundMedians.push_back(round.empty() ? std::nan("") : summarize(round).median);
    }
};

// What the rounds of one loop gave.
struct Samples {
    Figure wallUs;  // per packet, one value per batch
    Figure cpuUs;   // per packet, one value per round
    Figure signalToCallbackUs;
    uint32_t misordered = 0;
};

// A round's figures; a failed round (nothing or not everything came)
// adds no value, and NaN as its median.
void collect(const Stream& s, bool asFastAsPossible, Samples& out) {
    out.misordered += s.misordered;
    std::vector<double> wall, cpu, signal;
    if (asFastAsPossible && s.marks.size() == s.marksWanted && s.cpuMarks.size() == 2) {
        for (size_t k = 1; k < s.marks.size(); ++k)
            wall.push_back(microseconds(s.marks[k] - s.marks[k - 1]) / s.markEvery);
        const double packets = static_cast<double>(s.markEvery) * (s.marks.size() - 1);
        cpu.push_back((s.cpuMarks[1] - s.cpuMarks[0]) / 10.0 / packets);
    } else if (!asFastAsPossible && s.delivered >= s.doneAt) {
        // The round's packets, not those that came before the driver stopped.
        signal.assign(s.signalToCallbackUs.begin(),
                      s.signalToCallbackUs.begin() + std::min<size_t>(s.doneAt, s.signalToCallbackUs.size()));
    }
    out.wallUs.addRound(wall);
    out.cpuUs.addRound(cpu);
    out.signalToCallbackUs.addRound(signal);
}

// One round of one loop on a fresh engine.
void costRound(Flow flow, bool plugin, bool asFastAsPossible, const Scale& scale, Samples& out) {
    fake::Engine engine;
    engine.keepRecords(false);
    const uint32_t packets = asFastAsPossible ? scale.warmup + scale.batches * scale.batchPackets + 1
                                              : scale.pacedPackets;
    Stream s(engine, flow, 1, packets + 16);
    if (asFastAsPossible) {
        s.firstMark = scale.warmup;
        s.markEvery = scale.batchPackets;
        s.marksWanted = scale.batches + 1;
    }
    s.doneAt = packets;
    s.asFastAsPossible = asFastAsPossible;
    if (plugin) {
        Host host;
        host.streams = {&s};
        Plugin backend(host);
        if (backend.backend() && backend.openAndStart(s)) {
            Driver driver({&s}, asFastAsPossible ? 0 : scale.pacedPeriodMs);
            waitDone(s, driver);
        }
        backend.stopAndClose(s);
        if (backend.backend()) kvosoundbackend_waitForClosedDevices(backend.backend());
    } else {
        was::CriticalSection hostLock;
        BareLoop loop(s, hostLock);
        if (loop.started()) {
            Driver driver({&s}, asFastAsPossible ? 0 : scale.pacedPeriodMs);
            waitDone(s, driver);
        }
    }  // the loop has ended
    collect(s, asFastAsPossible, out);
}

// The same-round ratios plug-in / bare (rounds run back to back): their
// median, which the target is read on, and their range.
Summary sameRoundRatios(const Figure& bare, const Figure& plugin) {
    std::vector<double> ratios;
    for (size_t r = 0; r < std::min(bare.roundMedians.size(), plugin.roundMedians.size()); ++r)
        if (bare.roundMedians[r] > 0 && !std::isnan(plugin.roundMedians[r]))
            ratios.push_back(plugin.roundMedians[r] / bare.roundMedians[r]);
    return summarize(ratios);
}

void tableCost(const Scale& scale) {
    say("1. Cost per capture packet and per playback span: the plug-in against a bare loop on the same fake");
    say("   (as fast as possible: the driver queues the next packet when the loop found nothing left;");
    say("   every " + std::to_string(scale.pacedPeriodMs) +
        " ms: the driver's signal to the host's callback; wall: per batch of " +
        std::to_string(scale.batchPackets) + ", CPU: the loop thread's, per round of " +
        std::to_string(scale.batches * scale.batchPackets) + ";");
    say("   ratio: plug-in / bare of the medians of rounds run back to back, the median over " +
        std::to_string(scale.costRounds) + " round pairs [min-max])");
    Table table({"figure", "count bare/plug-in", "bare median", "bare p99", "plug-in median",
                 "plug-in p99", "ratio [range]", "target <= 1.10"});
    uint32_t misordered = 0;
    for (Flow flow : {Flow::Capture, Flow::Playback}) {
        const std::string unit = flow == Flow::Capture ? "packet" : "span";
        const std::string name = flow == Flow::Capture ? "capture" : "playback";
        for (bool asFast : {true, false}) {
            Samples bare, plugin;
            for (int round = 0; round < scale.costRounds; ++round) {
                // bare, plug-in, plug-in, bare, ...
                const bool pluginFirst = round % 2 == 1;
                costRound(flow, pluginFirst, asFast, scale, pluginFirst ? plugin : bare);
                costRound(flow, !pluginFirst, asFast, scale, pluginFirst ? bare : plugin);
            }
            misordered += bare.misordered + plugin.misordered;
            auto row = [&](const std::string& figure, const Figure& b, const Figure& p, int decimals) {
                const Summary sb = summarize(b.values), sp = summarize(p.values);
                const Summary ratio = sameRoundRatios(b, p);
                // A bare figure of 0 (no CPU tick in a short round) has no ratio.
                const bool none = sb.count != 0 && sp.count != 0 && ratio.count == 0;
                table.add({figure, std::to_string(sb.count) + "/" + std::to_string(sp.count),
                           cell(sb, &Summary::median, decimals), cell(sb, &Summary::p99, decimals),
                           cell(sp, &Summary::median, decimals), cell(sp, &Summary::p99, decimals),
                           none ? "n/a"
                                : cell(ratio, &Summary::median, 2) + " [" + fixed(ratio.min, 2) + "-" +
                                      fixed(ratio.max, 2) + "]",
                           // Judged on the ratio as printed.
                           ratio.count == 0 ? "n/a"
                                            : (std::round(ratio.median * 100) <= 110 ? "met" : "missed")});
            };
            if (asFast) {
                row(name + ", as fast as possible: wall us/" + unit, bare.wallUs, plugin.wallUs, 1);
                row(name + ", as fast as possible: thread CPU us/" + unit, bare.cpuUs, plugin.cpuUs, 1);
            } else {
                row(name + ", every " + std::to_string(scale.pacedPeriodMs) + " ms: signal to callback us",
                    bare.signalToCallbackUs, plugin.signalToCallbackUs, 1);
            }
        }
    }
    table.print();
    if (misordered != 0) {
        say("   " + std::to_string(misordered) + " capture packet(s) arrived out of order or altered");
        ++gMissing;
    }
    say("");
}

// ---------------------------------------------------------------- table 2

// What one run of many devices gave.
struct DeviceRun {
    bool ok = false;
    uint64_t expected = 0;   // packets queued
    uint64_t delivered = 0;  // capture callbacks
    uint32_t misordered = 0;
    std::vector<double> signalMs, releaseMs;
};

// `count` capture devices fed every kDevicePeriodMs, on one backend of the
// plug-in or on bare loops that share one host lock; once every packet is
// queued the devices get 2 s to deliver the last ones.
DeviceRun runDevices(int count, bool plugin, const Scale& scale) {
    const uint32_t packets = static_cast<uint32_t>(scale.deviceSeconds * 1000 / kDevicePeriodMs);
    fake::Engine engine;
    engine.keepRecords(false);
    std::vector<std::unique_ptr<Stream>> streams;
    Host host;
    for (int i = 0; i < count; ++i) {
        streams.push_back(std::make_unique<Stream>(engine, Flow::Capture, i + 1, packets));
        streams.back()->doneAt = packets;
        host.streams.push_back(streams.back().get());
    }
    auto feedAll = [&] {
        Driver driver(host.streams, kDevicePeriodMs);
        driver.waitQueued(static_cast<DWORD>(scale.deviceSeconds * 1000) + 30000);
        const int64_t deadline = now() + static_cast<int64_t>(qpcFrequency() * 2);
        for (auto& s : streams) {
            const int64_t left = deadline - now();
            WaitForSingleObject(s->done.Get(), left > 0 ? DWORD(left * 1000 / qpcFrequency()) : 0);
        }
    };
    DeviceRun run;
    if (plugin) {
        Plugin backend(host);
        run.ok = backend.backend() != nullptr;
        for (auto& s : streams) run.ok = run.ok && backend.openAndStart(*s);
        if (run.ok) feedAll();
        for (auto& s : streams) backend.stopAndClose(*s);
        if (backend.backend()) kvosoundbackend_waitForClosedDevices(backend.backend());
    } else {
        was::CriticalSection hostLock;
        std::vector<std::unique_ptr<BareLoop>> loops;
        run.ok = true;
        for (auto& s : streams) {
            loops.push_back(std::make_unique<BareLoop>(*s, hostLock));
            run.ok = run.ok && loops.back()->started();
        }
        if (run.ok) feedAll();
    }  // every loop has ended
    for (auto& s : streams) {
        run.expected += s->queued.load();
        run.delivered += s->delivered;
        run.misordered += s->misordered;
        for (float us : s->signalToCallbackUs) run.signalMs.push_back(us / 1000.0);
        for (float us : s->releaseToCallbackUs) run.releaseMs.push_back(us / 1000.0);
    }
    if (!run.ok) run.signalMs.clear(), run.releaseMs.clear();
    return run;
}

void tableDevices(const Scale& scale) {
    say("2. Capture devices, each signalled every " + std::to_string(kDevicePeriodMs) + " ms for " +
        fixed(scale.deviceSeconds, 1) + " s: callbacks delivered, the driver's signal to the host's");
    say("   callback, the packet's ReleaseBuffer to the callback (the DSP lock taken), in ms; the last");
    say("   row is the same on bare loops sharing one host lock, for reference");
    Table table({"devices", "expected", "delivered", "signal median", "p99", "max", "release median",
                 "p99", "max", "over 10 ms", "target: all, none over"});
    for (auto [count, plugin] : {std::pair{1, true}, {8, true}, {64, true}, {64, false}}) {
        const DeviceRun run = runDevices(count, plugin, scale);
        const Summary signal = summarize(run.signalMs), release = summarize(run.releaseMs);
        const size_t over = static_cast<size_t>(std::count_if(
            run.signalMs.begin(), run.signalMs.end(), [](double v) { return v > kDevicePeriodMs; }));
        const bool met = run.ok && run.expected == run.delivered && run.misordered == 0 && over == 0;
        table.add({std::to_string(count) + (plugin ? "" : ", bare loops"), std::to_string(run.expected),
                   std::to_string(run.delivered), cell(signal, &Summary::median, 3),
                   cell(signal, &Summary::p99, 3), cell(signal, &Summary::max, 3),
                   cell(release, &Summary::median, 3), cell(release, &Summary::p99, 3),
                   cell(release, &Summary::max, 3), std::to_string(over),
                   plugin ? (met ? "met" : "missed") : ""});
        if (run.misordered != 0) {
            say("   " + std::to_string(count) + " devices: " + std::to_string(run.misordered) +
                " packet(s) out of order or altered");
            ++gMissing;
        }
    }
    table.print();
    say("");
}

// ---------------------------------------------------------------- table 3

// closeDevice wakes the deletion worker with SetEvent on the event it
// waits on; the same on its own, for reference: a thread that waits on a
// manual-reset event, resets it and answers.
class Sleeper {
public:
    Sleeper()
        : wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          woke_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        thread_.Reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Sleeper::entry, this, 0, nullptr)));
    }
    ~Sleeper() {
        SetEvent(stop_.Get());
        if (thread_) WaitForSingleObject(thread_.Get(), INFINITE);
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // The SetEvent call's own time, in ticks; then waits for the answer.
    int64_t wake() {
        if (!thread_) return -1;
        const int64_t start = now();
        SetEvent(wake_.Get());
        const int64_t took = now() - start;
        WaitForSingleObject(woke_.Get(), INFINITE);
        return took;
    }

private:
    static unsigned __stdcall entry(void* self) {
        auto& sleeper = *static_cast<Sleeper*>(self);
        const HANDLE waits[2] = {sleeper.stop_.Get(), sleeper.wake_.Get()};
        while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            ResetEvent(sleeper.wake_.Get());
            SetEvent(sleeper.woke_.Get());
        }
        return 0;
    }

    was::Handle wake_, woke_, stop_, thread_;
};

void collectDevice(const SoundDeviceInfo*, void* context) { ++*static_cast<uint32_t*>(context); }

void tableOperations(const Scale& scale) {
    say("3. Operation latencies in ms (the entry points' own time; device operations under the DSP lock,");
    say("   which the host took before the clock started; the device runs with no packets coming)");
    fake::Engine engine;
    engine.keepRecords(false);
    Stream mic(engine, Flow::Capture, 1, 1);
    for (uint32_t i = 0; i < kEnumeratedEndpoints; ++i)
        engine.addEndpoint({.id = L"{0.0.0.00000000}.{fake-speakers-" + std::to_wstring(i) + L"}",
                            .name = L"Speakers " + std::to_wstring(i)});
    std::vector<double> openStart, close, waitClosed, initFinal, enumerate, wakes;
    Sleeper sleeper;
    Host host;
    host.streams = {&mic};
    SoundBackendCallbacks callbacks{};
    callbacks.hostContext = &host;
    callbacks.logCallback = &onLog;
    for (int run = 0; run < scale.operationRuns; ++run) {
        void* backend = nullptr;
        int64_t start = now();
        int32_t code = kvosoundbackend_initialize(&backend, &callbacks);
        if (!Plugin::check("initialize", code)) break;
        const int64_t initialized = now() - start;

        uint32_t listed = 0;
        start = now();
        code = kvosoundbackend_enumDevices(backend, DEVICE_DIRECTION_PLAYBACK, &collectDevice, &listed);
        const int64_t enumerated = now() - start;
        if (Plugin::check("enumDevices", code) && listed == kEnumeratedEndpoints)
            enumerate.push_back(microseconds(enumerated) / 1000);

        {
            Plugin::Hold hold(backend);
            uint32_t channels = 0, bits = 0, rate = 0, mask = 0;
            start = now();
            code = kvosoundbackend_openDevice(backend, DEVICE_DIRECTION_CAPTURE, mic.idUtf8.c_str(),
                                              mic.contextId, &channels, &bits, &rate, &mask);
            if (code == BACKEND_OK)
                code = kvosoundbackend_startDevice(backend, DEVICE_DIRECTION_CAPTURE, mic.idUtf8.c_str(),
                                                   mic.contextId);
            const int64_t opened = now() - start;
            if (Plugin::check("open and start", code)) openStart.push_back(microseconds(opened) / 1000);
            start = now();
            code = kvosoundbackend_closeDevice(backend, DEVICE_DIRECTION_CAPTURE, mic.idUtf8.c_str(),
                                               mic.contextId);
            const int64_t closed = now() - start;
            if (Plugin::check("closeDevice", code)) close.push_back(microseconds(closed) / 1000);
        }
        start = now();
        kvosoundbackend_waitForClosedDevices(backend);
        waitClosed.push_back(microseconds(now() - start) / 1000);

        start = now();
        kvosoundbackend_finalize(backend);
        initFinal.push_back(microseconds(initialized + (now() - start)) / 1000);

        const int64_t woken = sleeper.wake();
        if (woken >= 0) wakes.push_back(microseconds(woken) / 1000);
    }
    Table table({"operation", "count", "median", "p99", "target"});
    auto row = [&](const std::string& name, const std::vector<double>& values, const std::string& target) {
        const Summary s = summarize(values);
        table.add({name, std::to_string(s.count), cell(s, &Summary::median, 3), cell(s, &Summary::p99, 3),
                   target});
    };
    const Summary closing = summarize(close);
    row("closeDevice, running device", close,
        closing.count == 0 ? "n/a" : (closing.median < 0.1 ? "median < 0.1: met" : "median < 0.1: missed"));
    row("waitForClosedDevices, after it", waitClosed, "");
    row("openDevice + startDevice", openStart, "");
    row("initialize + finalize", initFinal, "");
    row("enumDevices, " + std::to_string(kEnumeratedEndpoints) + " endpoints", enumerate, "");
    row("reference: SetEvent waking a waiting thread", wakes, "(closeDevice makes one)");
    table.print();
    say("");
}

}  // namespace

int main(int argc, char** argv) {
    test::installCrashGuard();
    Scale scale = kFull;
    int part = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            scale = kQuick;
        } else if (arg == "--part" && i + 1 < argc && std::strlen(argv[i + 1]) == 1 &&
                   argv[i + 1][0] >= '1' && argv[i + 1][0] <= '3') {
            part = argv[++i][0] - '0';
        } else {
            std::fprintf(stderr, "usage: wasbench_fake.exe [--quick] [--part 1|2|3]\n");
            return 2;
        }
    }
    // COM for the benchmark's own thread, as a host has it.
    was::ComApartment apartment(COINIT_MULTITHREADED);
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    say(std::string("wasbench_fake: the plug-in on the fake engine, ") +
        (scale.costRounds == kQuick.costRounds ? "quick" : "full") + " run, " +
        std::to_string(system.dwNumberOfProcessors) + " processors");
    say("");
    if (part == 0 || part == 1) tableCost(scale);
    if (part == 0 || part == 2) tableDevices(scale);
    if (part == 0 || part == 3) tableOperations(scale);
    if (gMissing != 0) {
        say("wasbench_fake: " + std::to_string(gMissing) + " figure(s) missing");
        return 1;
    }
    say("wasbench_fake: every figure measured");
    return 0;
}

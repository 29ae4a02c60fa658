// A fault sweep on the fake engine. Each scenario (initialise and
// finalise; list and get defaults; a capture and a playback device through
// their whole life; an echo reference attached, streamed and detached;
// finalise with everything open) runs once cleanly, which records the
// engine calls the plug-in makes and how often it reaches each of its
// fault points. It is then replayed once per recorded call with that call
// failing (once, and from that call on, with each HRESULT that applies
// there), and once per fault-point call with that one failing.
//
// Every case must end (a watchdog ends the program with the case's name),
// give defined result codes, report what went wrong (a log line at the
// error level, or a standard-stream line where the plug-in has no host to
// tell), keep the other devices of the scenario running, report a stream it
// loses exactly once (one line in the common shape, one DeviceStateChanged
// event with value 8 for the device), log no error line over and over,
// and leave nothing behind after finalize: no thread, no handle, no fake
// COM object or reference, no running stream.
#include <gtest/gtest.h>

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "core/result.h"
#include "fake/fake_engine.h"
#include "fake/fake_state.h"
#include "sound_backend.h"
#include "support/capture_stream.h"
#include "support/host_recorder.h"
#include "support/leak_count.h"
#include "support/test_time.h"

namespace {

using fake::Call;
using Packet = fake::Endpoint::Packet;

constexpr wchar_t kMicWide[] = L"{0.0.1.00000000}.{mic}";
constexpr char kMic[] = "{0.0.1.00000000}.{mic}";
constexpr wchar_t kSpeakersWide[] = L"{0.0.0.00000000}.{speakers}";
constexpr char kSpeakers[] = "{0.0.0.00000000}.{speakers}";
constexpr wchar_t kHeadsetWide[] = L"{0.0.0.00000000}.{headset}";
constexpr char kHeadset[] = "{0.0.0.00000000}.{headset}";
constexpr uint32_t kMicContext = 7;
constexpr uint32_t kPlaybackContext = 21;
constexpr UINT32 kBuffer = 960;

// A wait for something the plug-in does at once; running out is a problem
// of the case, not a hang.
constexpr std::chrono::milliseconds kStepWait{5000};
constexpr std::chrono::seconds kCaseLimit{20};
// Repeated calls of one kind on one endpoint (the loops' polls) are failed
// at their first few occurrences only; so are the fault points.
constexpr int kOccurrences = 4;

// Error lines that the plug-in documents as repeating.
const char* const kRepeatingLines[] = {"wait exceeded 5 secs"};
// Failures documented to be reported below the error level: a first
// Initialize refused for access or a busy device (the result code says it).
const char* const kQuietReports[] = {"Couldn't initialize AudioClient with given format: "};

// ---- the failures --------------------------------------------------------

struct NamedHr {
    HRESULT hr;
    const char* name;
};

#define SWEEP_HR(x) NamedHr{static_cast<HRESULT>(x), #x}
const NamedHr kCommon[] = {
    SWEEP_HR(E_FAIL), SWEEP_HR(E_OUTOFMEMORY),
    SWEEP_HR(AUDCLNT_E_DEVICE_INVALIDATED), SWEEP_HR(AUDCLNT_E_SERVICE_NOT_RUNNING)};

// Each call's own failures, beside the common ones.
std::vector<NamedHr> ownFailures(Call call) {
    switch (call) {
        case Call::IAudioClient_Initialize:
            return {SWEEP_HR(AUDCLNT_E_UNSUPPORTED_FORMAT), SWEEP_HR(E_ACCESSDENIED),
                    SWEEP_HR(AUDCLNT_E_DEVICE_IN_USE)};
        case Call::IAudioCaptureClient_GetBuffer:
        case Call::IAudioRenderClient_GetBuffer:
            return {SWEEP_HR(AUDCLNT_E_BUFFER_ERROR), SWEEP_HR(AUDCLNT_E_BUFFER_TOO_LARGE)};
        case Call::IMMDeviceEnumerator_GetDevice:
        case Call::IMMDeviceEnumerator_GetDefaultAudioEndpoint:
            return {NamedHr{fake::kNotFound, "ERROR_NOT_FOUND"}};
        case Call::IMMDevice_OpenPropertyStore:
            return {SWEEP_HR(E_ACCESSDENIED)};
        case Call::CreateEnumerator:
            return {SWEEP_HR(REGDB_E_CLASSNOTREG), SWEEP_HR(CO_E_NOTINITIALIZED)};
        case Call::IAudioClient_SetEventHandle:
            return {SWEEP_HR(AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED)};
        case Call::IAudioClient_Start:
            return {SWEEP_HR(AUDCLNT_E_NOT_STOPPED)};
        case Call::IAudioClient_Stop:
        case Call::IAudioClient_GetCurrentPadding:
            return {SWEEP_HR(AUDCLNT_E_NOT_INITIALIZED)};
        default:
            return {};
    }
}
#undef SWEEP_HR

const char* const kPointNames[] = {
    "CreateEventWake",   "CreateEventDspFree", "CreateEventThread",
    "CreateDeleteListEvent", "CreateDeleteWorker", "DeleteWorkerCoInit",
    "CreateDeviceEvent", "CreateDeviceThread", "DeviceThreadCoInit",
    "AllocateBuffer",    "CreateEchoTimer",    "QueueEventThrows",
    "QueueDeleteThrows", "DeletionPassThrows", "CopyFormat"};
static_assert(sizeof kPointNames / sizeof *kPointNames ==
              static_cast<size_t>(was::FaultPoint::Count));
constexpr int kPoints = static_cast<int>(was::FaultPoint::Count);

// What one case makes fail.
struct Fault {
    enum class Kind { None, Call, Point } kind = Kind::None;
    // An engine call: the nth call of its kind concerning `endpoint`
    // (engine-wide when it concerns none), once or from then on.
    Call call = Call::Count;
    std::wstring endpoint;
    int nth = 0;
    bool fromThenOn = false;
    NamedHr hr{S_OK, "S_OK"};
    // A fault point: its nth call.
    was::FaultPoint point = was::FaultPoint::Count;

    std::string name() const {
        if (kind == Kind::None) return "clean";
        const std::string which = "#" + std::to_string(nth);
        if (kind == Kind::Point)
            return std::string(kPointNames[static_cast<int>(point)]) + which;
        std::string where = endpoint.empty() ? std::string() : " on " + shortId(endpoint);
        return std::string(fake::callName(call)) + which + where + " " + hr.name +
               (fromThenOn ? " from then on" : "");
    }
    static std::string shortId(const std::wstring& id) {
        if (id == kMicWide) return "mic";
        if (id == kSpeakersWide) return "speakers";
        if (id == kHeadsetWide) return "headset";
        return "?";
    }
};

// Calls of a running stream: failing one loses the stream.
bool isLoopCall(Call call, const std::wstring& endpoint, bool loopback) {
    switch (call) {
        case Call::IAudioCaptureClient_GetNextPacketSize:
            return !loopback;  // the echo loop counts it as no packet
        case Call::IAudioCaptureClient_GetBuffer:
        case Call::IAudioCaptureClient_ReleaseBuffer:
        case Call::IAudioClient_GetCurrentPadding:
        case Call::IAudioRenderClient_GetBuffer:
        case Call::IAudioRenderClient_ReleaseBuffer:
        case Call::IAudioClient_GetDevicePeriod:
            return !endpoint.empty();
        default:
            return false;
    }
}

// The streams that calls[0, end) lost, by endpoint, with the HRESULT of
// the failed call: an injected failure of a loop call of a running stream.
std::map<std::wstring, HRESULT> lostStreams(const std::vector<fake::CallRecord>& calls,
                                            size_t end) {
    std::map<std::wstring, bool> running;  // a started stream of the endpoint
    std::map<std::wstring, bool> loopback;
    std::map<std::wstring, HRESULT> lost;
    for (size_t i = 0; i < std::min(calls.size(), end); ++i) {
        const fake::CallRecord& call = calls[i];
        if (call.call == Call::IAudioClient_Initialize && call.result == S_OK)
            loopback[call.endpointId] = (call.argument & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
        if (call.call == Call::IAudioClient_Start && call.result == S_OK)
            running[call.endpointId] = true;
        if (call.call == Call::IAudioClient_Stop) running[call.endpointId] = false;
        if (call.injected && running[call.endpointId] &&
            isLoopCall(call.call, call.endpointId, loopback[call.endpointId]) &&
            !lost.count(call.endpointId))
            lost[call.endpointId] = call.result;
    }
    return lost;
}

std::string idOf(const std::wstring& endpoint) {
    return endpoint == kMicWide ? kMic : endpoint == kSpeakersWide ? kSpeakers : kHeadset;
}

// ---- the host -------------------------------------------------------------

// test::HostRecorder (log lines, device events) plus the audio callbacks,
// counted per device; each of them wakes the fake engine's waits, so that
// one wait looks at the host and the engine together.
class SweepHost : public test::HostRecorder {
public:
    SweepHost() {
        callbacks().captureCallback = &SweepHost::onCapture;
        callbacks().playbackCallback = &SweepHost::onPlayback;
        onEachLog([this](const test::LogLine&) { changed(); });
        onEachEvent([this](const test::DeviceEvent&) { changed(); });
    }
    void wakeAlso(std::shared_ptr<fake::detail::State> engine) { engine_ = std::move(engine); }

    int callbacksOf(const std::string& id) const {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = counts_.find(id);
        return found == counts_.end() ? 0 : found->second;
    }
    size_t errorLines() const {
        size_t n = 0;
        for (const test::LogLine& line : logs()) n += line.level <= LOG_LEVEL_ERROR;
        return n;
    }
    bool eventFor(const std::string& id) const {
        for (const test::DeviceEvent& event : events())
            if (event.id == id) return true;
        return false;
    }

private:
    void changed() {
        if (engine_) engine_->changed();
    }
    void count(const char* id) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++counts_[id ? id : ""];
        }
        changed();
    }
    static SweepHost* self(void* context) {
        return static_cast<SweepHost*>(static_cast<test::HostRecorder*>(context));
    }
    static void onCapture(void* context, const char* id, AudioBufferRecord*,
                          AudioBufferRecord*) {
        self(context)->count(id);
    }
    // Produces every frame offered; what they hold does not matter here
    // (the negotiated format, and so the frame size, varies with the case).
    static int32_t onPlayback(void* context, const char* id, AudioBufferRecord* record) {
        self(context)->count(id);
        return static_cast<int32_t>(record->frameCount);
    }

    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
    std::shared_ptr<fake::detail::State> engine_;
};

// ---- one run of a scenario -------------------------------------------------

// A device of the scenarios: its endpoint, id, direction and context.
struct Device {
    const char* id;
    std::shared_ptr<fake::Endpoint> endpoint;
    DeviceDirection direction;
    uint32_t context;
};

// What a run did, for the checks.
struct Outcome {
    std::vector<std::pair<std::string, int32_t>> steps;  // public results
    std::vector<fake::CallRecord> calls;
    size_t windowStart = 0;  // first call of the scenario's subject
    // First call made during finalize, which ends the event thread before
    // the streams: a stream lost from then on has no event to give.
    size_t finalizeStart = SIZE_MAX;
    std::vector<test::LogLine> logs;
    std::vector<test::DeviceEvent> events;
    std::string standardStreams;
    int pointCalls[kPoints] = {};  // fault-point calls, in a clean run
    std::vector<std::string> problems;
};

// The backend, the fake engine with a microphone, speakers and a headset,
// and the host; every operation records its result.
class Rig {
public:
    explicit Rig(const Fault& fault) {
        mic = {kMic, engine.addEndpoint({.id = kMicWide, .flow = eCapture,
                                         .name = std::wstring(L"Microphone")}),
               DEVICE_DIRECTION_CAPTURE, kMicContext};
        speakers = {kSpeakers, engine.addEndpoint({.id = kSpeakersWide, .flow = eRender,
                                                   .name = std::wstring(L"Speakers")}),
                    DEVICE_DIRECTION_PLAYBACK, kPlaybackContext};
        headset = {kHeadset, engine.addEndpoint({.id = kHeadsetWide, .flow = eRender,
                                                 .name = std::wstring(L"Headset"),
                                                 .formFactor = fake::kHeadset}),
                   DEVICE_DIRECTION_PLAYBACK, kPlaybackContext};
        for (Device* d : {&speakers, &headset}) {
            d->endpoint->setBufferFrames(kBuffer);
            d->endpoint->setPadding(kBuffer);
        }
        engine.setDefault(mic.endpoint);
        engine.setDefault(speakers.endpoint);
        host.wakeAlso(engine.state());
        arm(fault);
    }
    ~Rig() { finalize(); }

    void subject() { out.windowStart = engine.calls().size(); }

    bool initialize() {
        return step("initialize", kvosoundbackend_initialize(&backend, &host.callbacks())) ==
               BACKEND_OK;
    }
    void finalize() {
        if (!backend) return;
        // A stream lost just now reports itself as its thread ends; finalize
        // ends the event thread first, so it waits for those reports.
        const std::vector<fake::CallRecord> calls = engine.calls();
        const std::map<std::wstring, HRESULT> lost = lostStreams(calls, calls.size());
        engine.waitUntil([&] {
            for (const auto& entry : lost)
                if (!host.eventFor(idOf(entry.first))) return false;
            return true;
        });
        out.finalizeStart = calls.size();
        step("finalize", kvosoundbackend_finalize(backend));
        backend = nullptr;
    }
    void enumerate(DeviceDirection direction) {
        step("enumDevices", kvosoundbackend_enumDevices(
                                backend, direction,
                                [](const SoundDeviceInfo*, void*) {}, nullptr));
        SoundDeviceInfo info = {};
        step("getDefaultDevice", kvosoundbackend_getDefaultDevice(backend, direction, &info));
    }
    bool open(const Device& d) {
        uint32_t channels, bits, rate, mask;
        if (d.direction == DEVICE_DIRECTION_PLAYBACK) d.endpoint->queuePadding({0});
        kvosoundbackend_lockDSP(backend);
        const int32_t result = kvosoundbackend_openDevice(
            backend, d.direction, d.id, d.context, &channels, &bits, &rate, &mask);
        kvosoundbackend_unlockDSP(backend);
        return step("openDevice", result) == BACKEND_OK;
    }
    bool start(const Device& d) {
        return locked("startDevice", [&] {
                   return kvosoundbackend_startDevice(backend, d.direction, d.id, d.context);
               }) == BACKEND_OK;
    }
    bool openAndStart(const Device& d) { return open(d) && start(d); }
    void stop(const Device& d) {
        locked("stopDevice", [&] {
            return kvosoundbackend_stopDevice(backend, d.direction, d.id, d.context);
        });
    }
    void close(const Device& d) {
        locked("closeDevice", [&] {
            return kvosoundbackend_closeDevice(backend, d.direction, d.id, d.context);
        });
        step("waitForClosedDevices", kvosoundbackend_waitForClosedDevices(backend));
    }
    bool attach(const Device& echo) {
        echoEndpoint_ = echo.endpoint;
        uint32_t channels, bits, rate, echoId;
        return locked("associateAECDevice", [&] {
                   return kvosoundbackend_associateAECDevice(backend, mic.id, echo.id,
                                                             kMicContext, &channels,
                                                             &bits, &rate, &echoId);
               }) == BACKEND_OK;
    }
    void detach() {
        uint32_t channels, bits, rate, echoId;
        locked("associateAECDevice", [&] {
            return kvosoundbackend_associateAECDevice(backend, mic.id, nullptr, kMicContext,
                                                      &channels, &bits, &rate, &echoId);
        });
        step("waitForClosedDevices", kvosoundbackend_waitForClosedDevices(backend));
    }

    // One packet (capture) or one span (playback) of a started device:
    // true once the host had it; false once the device reported a failure
    // instead (an error line, or its event).
    bool stream(const Device& d) {
        const int before = host.callbacksOf(d.id);
        const size_t spans = d.endpoint->renderSpans().size();
        const Progress start = progress(d);
        if (d.direction == DEVICE_DIRECTION_CAPTURE)
            d.endpoint->queuePacket(Packet{10, 0, {}});
        else
            d.endpoint->queuePadding({kBuffer / 2});
        d.endpoint->signalAudioEvent();
        // A playback span is done once it went back to the endpoint.
        const bool playback = d.direction == DEVICE_DIRECTION_PLAYBACK;
        const bool ended = engine.waitUntil(
            [&] {
                return (host.callbacksOf(d.id) > before &&
                        (!playback || d.endpoint->renderSpans().size() > spans)) ||
                       failedSince(d, start);
            },
            kStepWait);
        if (!ended) out.problems.push_back(std::string("no callback and no failure from ") + d.id);
        return step(std::string("stream ") + d.id, host.callbacksOf(d.id) > before) != 0;
    }
    // Callbacks of a device that is to keep running: at most one span or
    // packet may be lost to a failure of the case itself.
    void expectRunning(const Device& d) {
        if (!stream(d) && !stream(d))
            out.problems.push_back(std::string("the other device stopped: ") + d.id);
    }
    // One loopback packet of the echo reference: until the echo loop took
    // it, or reported a failure.
    void loopback(const Device& echo) {
        const Progress start = progress(echo);
        echo.endpoint->queuePacket(Packet{10, 0, {}});
        const bool ended = engine.waitUntil(
            [&] { return echo.endpoint->pendingPackets() == 0 || failedSince(echo, start); },
            kStepWait);
        step(std::string("loopback ") + echo.id, echo.endpoint->pendingPackets() == 0);
        if (!ended) out.problems.push_back("the echo loop neither took nor failed");
    }

    // After finalize: what is left of the run.
    Outcome finish() {
        finalize();
        out.calls = engine.calls();
        out.logs = host.logs();
        out.events = host.events();
        for (Device* d : {&mic, &speakers, &headset})
            for (const fake::Endpoint::StreamInfo& s : d->endpoint->streams())
                if (s.running && !stopRefused(*d))
                    out.problems.push_back(std::string("a stream is left running on ") + d->id);
        // A client the fake refused to unregister stays registered: the
        // fake's doing, not a leak.
        engine.waitForNotifications();
        if (engine.liveObjects() != 0 || engine.references() != 0 ||
            (engine.registeredClients() != 0 &&
             !refused(Call::IMMDeviceEnumerator_UnregisterEndpointNotificationCallback, L"")))
            out.problems.push_back("left after finalize: " + engine.leakReport());
        return std::move(out);
    }

    fake::Engine engine;
    test::TestTime time;
    SweepHost host;
    Device mic, speakers, headset;
    void* backend = nullptr;
    Outcome out;

private:
    struct Progress {
        size_t calls;
        size_t errors;
    };
    Progress progress(const Device&) const { return {engine.calls().size(), host.errorLines()}; }
    // Since `start`, the device reported a failure: its event, or an error
    // line or a failed call after which no event is to come.
    bool failedSince(const Device& d, const Progress& start) const {
        if (host.eventFor(d.id)) return true;
        const std::vector<fake::CallRecord> calls = engine.calls();
        bool injected = false;
        for (size_t i = start.calls; i < calls.size(); ++i) {
            if (!calls[i].injected || calls[i].endpointId != d.endpoint->id()) continue;
            if (isLoopCall(calls[i].call, calls[i].endpointId, d.endpoint == echoEndpoint_))
                return false;  // the stream is lost: its event follows
            injected = true;
        }
        return injected || host.errorLines() > start.errors;
    }
    void arm(const Fault& fault) {
        if (fault.kind == Fault::Kind::Point) {
            was::armFault(fault.point, fault.nth - 1);
        } else if (fault.kind == Fault::Kind::Call) {
            const int times = fault.fromThenOn ? fake::FaultTable::kAlways : 1;
            if (fault.endpoint.empty())
                engine.failOn(fault.call, fault.hr.hr, fault.nth, times);
            else
                endpointFor(fault.endpoint)->failOn(fault.call, fault.hr.hr, fault.nth, times);
        }
    }
    std::shared_ptr<fake::Endpoint> endpointFor(const std::wstring& id) {
        for (Device* d : {&mic, &speakers, &headset})
            if (d->endpoint->id() == id) return d->endpoint;
        return nullptr;
    }
    // The fake refused a Stop on the endpoint: its stream stays marked
    // running, which is the fake's doing.
    bool stopRefused(const Device& d) const {
        return refused(Call::IAudioClient_Stop, d.endpoint->id());
    }
    bool refused(Call kind, const std::wstring& endpoint) const {
        for (const fake::CallRecord& call : engine.calls(kind))
            if (call.injected && call.endpointId == endpoint) return true;
        return false;
    }
    std::shared_ptr<fake::Endpoint> echoEndpoint_;
    int32_t step(const std::string& name, int32_t result) {
        out.steps.emplace_back(name, result);
        return result;
    }
    template <class Op>
    int32_t locked(const char* name, Op op) {
        kvosoundbackend_lockDSP(backend);
        const int32_t result = op();
        kvosoundbackend_unlockDSP(backend);
        return step(name, result);
    }
};

// ---- the scenarios ----------------------------------------------------------

struct Scenario {
    const char* name;
    // The endpoints whose calls the sweep fails (besides calls that
    // concern no endpoint), from the moment the body calls subject().
    std::vector<const wchar_t*> subjects;
    std::function<void(Rig&)> body;
};

// A device opened, started, streamed, stopped and closed while `other`
// runs beside it, and goes on running.
void wholeLife(Rig& rig, Device Rig::*subject, Device Rig::*other) {
    const Device& device = rig.*subject;
    const Device& beside = rig.*other;
    if (!rig.initialize()) return;
    const bool running = rig.openAndStart(beside);
    rig.subject();
    if (rig.openAndStart(device)) {
        rig.stream(device);
        rig.stream(device);
    }
    rig.stop(device);
    rig.close(device);
    if (running) rig.expectRunning(beside);
    rig.stop(beside);
    rig.close(beside);
}

const Scenario kScenarios[] = {
    {"InitializeFinalize", {}, [](Rig& rig) {
         rig.subject();
         rig.initialize();
     }},
    {"EnumerateAndDefaults", {kMicWide, kSpeakersWide}, [](Rig& rig) {
         if (!rig.initialize()) return;
         rig.subject();
         rig.enumerate(DEVICE_DIRECTION_CAPTURE);
         rig.enumerate(DEVICE_DIRECTION_PLAYBACK);
     }},
    {"CaptureDevice", {kMicWide},
     [](Rig& rig) { wholeLife(rig, &Rig::mic, &Rig::speakers); }},
    {"PlaybackDevice", {kSpeakersWide},
     [](Rig& rig) { wholeLife(rig, &Rig::speakers, &Rig::mic); }},
    {"EchoReference", {kSpeakersWide}, [](Rig& rig) {
         if (!rig.initialize()) return;
         const bool capture = rig.openAndStart(rig.mic);
         rig.subject();
         if (rig.attach(rig.speakers)) {
             for (int i = 0; i < 2; ++i) {
                 rig.loopback(rig.speakers);
                 if (capture) rig.stream(rig.mic);
             }
         }
         rig.detach();
         if (capture) rig.expectRunning(rig.mic);
         rig.close(rig.mic);
     }},
    {"FinalizeWithEverythingOpen", {kMicWide, kSpeakersWide, kHeadsetWide}, [](Rig& rig) {
         // The opens are the other scenarios' subject; here it is the
         // finalize that ends three running streams at once.
         if (!rig.initialize()) return;
         const bool capture = rig.openAndStart(rig.mic);
         const bool echo = capture && rig.attach(rig.speakers);
         const bool playback = rig.openAndStart(rig.headset);
         if (echo) rig.loopback(rig.speakers);
         if (capture) rig.stream(rig.mic);
         if (playback) rig.stream(rig.headset);
         rig.subject();
     }},
};

// ---- the watchdog ------------------------------------------------------------

// Ends the program, with the case's name on the standard error the test
// started with, when a case runs longer than kCaseLimit.
class Watchdog {
public:
    Watchdog() : stderr_(_dup(_fileno(stderr))), thread_([this] { run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
        _close(stderr_);
    }
    void arm(std::string name) {
        std::lock_guard<std::mutex> guard(mutex_);
        name_ = std::move(name);
        deadline_ = std::chrono::steady_clock::now() + kCaseLimit;
        armed_ = true;
        changed_.notify_all();
    }
    void disarm() {
        std::lock_guard<std::mutex> guard(mutex_);
        armed_ = false;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!quit_) {
            if (!armed_) {
                changed_.wait(lock);
                continue;
            }
            if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
                std::chrono::steady_clock::now() >= deadline_) {
                const std::string text = "fault sweep: the case \"" + name_ +
                                         "\" did not finish in " +
                                         std::to_string(kCaseLimit.count()) + " s\n";
                _write(stderr_, text.data(), static_cast<unsigned>(text.size()));
                TerminateProcess(GetCurrentProcess(), 4);
            }
        }
    }

    int stderr_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string name_;
    std::chrono::steady_clock::time_point deadline_;
    bool armed_ = false;
    bool quit_ = false;
    std::thread thread_;
};

// ---- the sweep ------------------------------------------------------------------

// Arms every fault point far beyond reach; pointCallsSince() then tells
// how often each was reached (a point armed for N calls fires at call N + 1).
constexpr int kUnreached = 1000000;
void armAllPointsUnreached() {
    for (int p = 0; p < kPoints; ++p) was::armFault(static_cast<was::FaultPoint>(p), kUnreached);
}
int pointCallsSince(was::FaultPoint point) {
    for (int left = 0; left <= kUnreached; ++left)
        if (was::faultHit(point)) return kUnreached - left;
    return -1;
}

Outcome runOnce(const Scenario& scenario, const Fault& fault) {
    test::CaptureStream out(stdout);
    test::CaptureStream err(stderr);
    if (fault.kind == Fault::Kind::None) armAllPointsUnreached();
    Outcome outcome;
    {
        Rig rig(fault);
        scenario.body(rig);
        outcome = rig.finish();
    }
    if (fault.kind == Fault::Kind::None)
        for (int p = 0; p < kPoints; ++p)
            outcome.pointCalls[p] = pointCallsSince(static_cast<was::FaultPoint>(p));
    was::disarmAllFaults();
    outcome.standardStreams = out.text() + err.text();
    return outcome;
}

// The cases of a scenario, from its clean run.
std::vector<Fault> casesOf(const Scenario& scenario, const Outcome& clean) {
    std::vector<Fault> cases;
    std::map<std::pair<Call, std::wstring>, int> seen;  // calls of the kind so far
    for (size_t i = 0; i < clean.calls.size(); ++i) {
        const fake::CallRecord& call = clean.calls[i];
        if (call.call >= Call::OnDeviceStateChanged) continue;  // notifications
        const int nth = ++seen[{call.call, call.endpointId}];
        if (i < clean.windowStart || nth > kOccurrences) continue;
        bool subject = call.endpointId.empty();
        for (const wchar_t* id : scenario.subjects) subject |= call.endpointId == id;
        if (!subject) continue;
        std::vector<NamedHr> failures(std::begin(kCommon), std::end(kCommon));
        for (const NamedHr& own : ownFailures(call.call)) failures.push_back(own);
        for (bool fromThenOn : {false, true})
            for (const NamedHr& hr : failures) {
                Fault fault;
                fault.kind = Fault::Kind::Call;
                fault.call = call.call;
                fault.endpoint = call.endpointId;
                fault.nth = nth;
                fault.fromThenOn = fromThenOn;
                fault.hr = hr;
                cases.push_back(fault);
            }
    }
    for (int p = 0; p < kPoints; ++p)
        for (int nth = 1; nth <= std::min(clean.pointCalls[p], kOccurrences); ++nth) {
            Fault fault;
            fault.kind = Fault::Kind::Point;
            fault.point = static_cast<was::FaultPoint>(p);
            fault.nth = nth;
            cases.push_back(fault);
        }
    return cases;
}

std::string hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
    return text;
}

const char* sourceOf(const std::wstring& endpoint) {
    if (endpoint == kMicWide) return "Microphone";
    if (endpoint == kSpeakersWide) return "Speakers";
    return "Headset";
}

// The checks of one case against the clean run; the problems found.
std::vector<std::string> check(const Outcome& run, const Outcome& clean) {
    std::vector<std::string> problems = run.problems;
    // A start (an attach starts its echo reference) whose loop failed at
    // once returns the loop's code: -108 and -110 are loop codes without a
    // name.
    auto loopCodeOfAStart = [](const std::string& name, int32_t code) {
        return (code == -108 || code == -110) &&
               (name.rfind("startDevice", 0) == 0 || name.rfind("associateAECDevice", 0) == 0);
    };
    for (const auto& [name, code] : run.steps)
        if (name.rfind("stream", 0) != 0 && name.rfind("loopback", 0) != 0 &&
            !loopCodeOfAStart(name, code) &&
            std::string(was::getErrorString(code)) == "unknown error")
            problems.push_back(name + " returned the undefined code " + std::to_string(code));

    size_t errorLines = 0;
    std::map<std::pair<std::string, std::string>, int> repeats;
    for (const test::LogLine& line : run.logs) {
        if (line.level > LOG_LEVEL_ERROR) continue;
        ++errorLines;
        bool documented = false;
        for (const char* text : kRepeatingLines)
            documented |= line.message.find(text) != std::string::npos;
        if (!documented) ++repeats[{line.source, line.message}];
    }
    // What the host sees fail: a result, a device's callbacks, an event. The
    // echo reference's own steps are left out: its loop goes on quietly
    // when it cannot ask for packets.
    size_t failedSteps = 0;
    for (size_t i = 0; i < run.steps.size(); ++i)
        failedSteps += run.steps[i].first.rfind("loopback", 0) != 0 &&
                       (i >= clean.steps.size() || run.steps[i] != clean.steps[i]);
    // One line per failed operation; a line per period would be many more.
    for (const auto& [line, count] : repeats)
        if (count > 1 && size_t(count) > failedSteps)
            problems.push_back(std::to_string(count) + " times: " + line.first + ": " +
                               line.second);
    bool documentedQuiet = false;
    for (const test::LogLine& line : run.logs)
        for (const char* text : kQuietReports)
            documentedQuiet |= line.message.rfind(text, 0) == 0;
    if ((failedSteps != 0 || !run.events.empty()) && errorLines == 0 &&
        run.standardStreams.empty() && !documentedQuiet)
        problems.push_back("a failure that is not reported");

    // Streams lost: an injected call of a running loop.
    const std::map<std::wstring, HRESULT> lossHr = lostStreams(run.calls, run.finalizeStart);
    std::map<std::string, int> eventsOf;
    for (const test::DeviceEvent& event : run.events) {
        ++eventsOf[event.id];
        if (event.kind != DEVICE_EVENT_DEVICE_STATE_CHANGED ||
            event.value != DEVICE_STATE_VALUE_FORMAT_CHANGED)
            problems.push_back("an unexpected event " + std::to_string(event.kind) + "/" +
                               std::to_string(event.value) + " for " + event.id);
    }
    for (const auto& [id, count] : eventsOf)
        if (count > 1) problems.push_back(std::to_string(count) + " events for " + id);
    for (const auto& [endpoint, hr] : lossHr) {
        const std::string id = idOf(endpoint);
        if (eventsOf[id] != 1)
            problems.push_back("a lost stream gave " + std::to_string(eventsOf[id]) +
                               " events, not one, for " + id);
        int lines = 0, shaped = 0;
        for (const test::LogLine& line : run.logs)
            if (line.level <= LOG_LEVEL_ERROR && line.source == sourceOf(endpoint)) {
                ++lines;
                shaped += line.message.find("(" + hex(hr) + ")") != std::string::npos;
            }
        if (lines != 1 || shaped != 1)
            problems.push_back("a lost stream gave " + std::to_string(lines) +
                               " error lines (" + std::to_string(shaped) +
                               " in the common shape), not one");
    }
    return problems;
}

struct Figures {
    int cases = 0;
    int callCases = 0;
    int pointCases = 0;
    int injected = 0;  // cases in which the fault fired
    std::set<std::string> sites;
    int allocationsFailed = 0;
    int failedCases = 0;
    int firstUse = 0;  // cases after whose first run something stayed
    double slowest = 0;
    std::string slowestName;
};

class FaultSweep : public ::testing::TestWithParam<const Scenario*> {};

TEST_P(FaultSweep, EveryFailureIsReportedAndLeavesNothing) {
    const Scenario& scenario = *GetParam();
    Watchdog watchdog;
    test::LeakAccount leaks;

    watchdog.arm(std::string(scenario.name) + " warm-up");
    runOnce(scenario, Fault{});
    {
        // The plug-in's reports of a failure make what they use on first
        // use (the system's message tables among them).
        test::CaptureStream out(stdout);
        test::CaptureStream err(stderr);
        was::writeStdout(was::formatResultMessage(BACKEND_UNKNOWN, E_FAIL));
        was::writeStderr(was::getHResultString(AUDCLNT_E_DEVICE_INVALIDATED));
    }
    leaks.takeBaseline();
    const test::ProcessCounts before = leaks.baseline();
    watchdog.arm(std::string(scenario.name) + " clean");
    Outcome clean = runOnce(scenario, Fault{});
    ASSERT_TRUE(clean.problems.empty()) << clean.problems.front();
    if (!leaks.compare().empty()) {
        // Made on first use by the clean run itself (as for the cases below).
        leaks.takeBaseline();
        clean = runOnce(scenario, Fault{});
        ASSERT_EQ(leaks.compare(), "") << "the clean run left something, twice";
    }
    for (const auto& [name, code] : clean.steps)
        ASSERT_TRUE(code == BACKEND_OK || name.rfind("stream", 0) == 0 ||
                    name.rfind("loopback", 0) == 0)
            << name << " " << code;

    Figures figures;
    std::vector<std::string> reports;
    const auto started = std::chrono::steady_clock::now();
    for (const Fault& fault : casesOf(scenario, clean)) {
        const std::string name = std::string(scenario.name) + ": " + fault.name();
        watchdog.arm(name);
        const auto caseStarted = std::chrono::steady_clock::now();
        const Outcome run = runOnce(scenario, fault);
        const double caseSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - caseStarted)
                .count();
        if (caseSeconds > figures.slowest) {
            figures.slowest = caseSeconds;
            figures.slowestName = name;
        }
        std::vector<std::string> problems = check(run, clean);
        std::string left = leaks.compare();
        if (!left.empty()) {
            // What a path makes on its first use stays: the same case once
            // more tells that from what every run leaves.
            leaks.takeBaseline();
            runOnce(scenario, fault);
            left = leaks.compare();
            if (left.empty())
                ++figures.firstUse;
            else
                problems.push_back("left after finalize, twice: " + left);
            leaks.takeBaseline();  // the next case is judged on its own
        }
        watchdog.disarm();

        ++figures.cases;
        bool fired = false;
        for (const fake::CallRecord& call : run.calls) fired |= call.injected;
        if (fault.kind == Fault::Kind::Point) {
            ++figures.pointCases;
            // The point fired when the clean run reached it that often.
            fired = fault.nth <= clean.pointCalls[static_cast<int>(fault.point)];
            figures.allocationsFailed += fired;
        } else {
            ++figures.callCases;
            if (fired)
                figures.sites.insert(std::string(fake::callName(fault.call)) + " " +
                                     Fault::shortId(fault.endpoint));
        }
        figures.injected += fired;
        if (!problems.empty()) {
            ++figures.failedCases;
            std::string text = name + ":";
            for (const std::string& p : problems) text += "\n  " + p;
            reports.push_back(text);
        }
    }
    // Reported after the sweep: GoogleTest's reporting makes handles of its
    // own, which the cases after it would count as theirs.
    for (const std::string& report : reports) ADD_FAILURE() << report;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("fault sweep %s: %d cases (%d failed calls, %d fault points), "
                "%d that fired; %zu distinct call sites; %d allocations failed; "
                "%d cases with problems; %.1f s\n",
                scenario.name, figures.cases, figures.callCases, figures.pointCases,
                figures.injected, figures.sites.size(), figures.allocationsFailed,
                figures.failedCases, seconds);
    std::printf("fault sweep %s: slowest case %.2f s (%s)\n", scenario.name,
                figures.slowest, figures.slowestName.c_str());
    std::printf("fault sweep %s: before %s, after the last case %s; %d rises that a "
                "second run did not repeat (made on first use)\n",
                scenario.name, test::describe(before).c_str(),
                test::describe(leaks.last()).c_str(), figures.firstUse);
}

std::vector<const Scenario*> allScenarios() {
    std::vector<const Scenario*> all;
    for (const Scenario& s : kScenarios) all.push_back(&s);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, ::testing::ValuesIn(allScenarios()),
                         [](const ::testing::TestParamInfo<const Scenario*>& info) {
                             return std::string(info.param->name);
                         });

}  // namespace

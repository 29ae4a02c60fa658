// A careless host: from inside each callback the plug-in makes (a log line
// on the host's own thread inside an entry point, a log line on a device
// thread or the deletion worker, the event callback, the capture and
// playback callbacks, a capture callback with an echo reference) it calls
// back into the plug-in, for the device the callback is about and for
// another. Each row ends in the result codes it names, never in a crash or
// a hang; a call the plug-in refuses because it would wait for its own
// thread logs one line; the next waitForClosedDevices and finalize return,
// and nothing reaches the host after finalize.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "behaviour/device_fixture.h"
#include "behaviour/playback_fixture.h"
#include "support/param_name.h"
#include "support/scope_exit.h"

namespace {

using devtest::DspHold;
using fake::Call;
using Packet = fake::Endpoint::Packet;

constexpr auto kLimit = std::chrono::seconds(30);
constexpr int32_t kNone = 1;  // the site is not an entry point of the host's

const wchar_t* const kMicWide[2] = {L"{0.0.1.00000000}.{mic0}", L"{0.0.1.00000000}.{mic1}"};
const char* const kMicId[2] = {"{0.0.1.00000000}.{mic0}", "{0.0.1.00000000}.{mic1}"};
constexpr wchar_t kSpeakerWide[] = L"{0.0.0.00000000}.{spk0}";
constexpr char kSpeaker[] = "{0.0.0.00000000}.{spk0}";
constexpr uint32_t kMicContext[2] = {1, 2};
constexpr uint32_t kSpeakerContext = 3;

constexpr char kLockRefused[] = "lockDSP refused: it could wait for this thread";
constexpr char kUnlockRefused[] = "unlockDSP refused: the hold is the plug-in's own";
constexpr char kOperationRefused[] =
    "device operation refused: this thread does not hold the DSP lock";
constexpr char kWaitRefused[] = "waitForClosedDevices refused: it would wait for this thread";
constexpr char kFinalizeRefused[] = "finalize refused: called from a callback";

// Where the host's code runs.
enum class Site {
    HostLogInClose,      // queue line inside closeDevice(mic 0)
    HostLogInStop,       // "WAS::stopDevice-enter" of stopDevice(mic 0)
    HostLogInAttach,     // "WAS::associateAECDevice-enter" for mic 0
    HostLogInWait,       // "...wait_for_deletes - enter" after mic 1's close
    DeviceLogInOpen,     // "Mix Format" on the speaker's thread in its open
    DeviceLogInStart,    // the speaker's failed Start line in its start
    DeviceLogClosing,    // mic 0's failed Stop line while it is closed
    WorkerLog,           // the deletion worker's line after mic 0's deletion
    EventCallback,       // an event about mic 0
    CaptureCallback,     // mic 0's packet
    PlaybackCallback,    // the speaker's span
    EchoPath,            // mic 0's packet, an echo reference attached
};

// What the host does there; "self" is the device the callback is about,
// "other" is mic 1.
enum class Move {
    CloseSelf,
    StopSelf,
    CloseOther,
    StopOther,
    CloseSelfWait,
    LockCloseSelfUnlockWait,
    FinalizeMeanwhile,  // the same while another host thread finalizes
    Wait,
    Finalize,
    Lock,
    Unlock,
    DetachEchoWait,
};

// What the test checks after the row.
enum class Then { Nothing, SelfReleased, SelfStopped, OtherReleased, OtherStopped };

struct Row {
    const char* name;
    Site site;
    Move move;
    std::vector<int32_t> codes;  // the results of the move's calls, in order
    int32_t outer;               // the result of the entry point around it
    const char* refusal;         // the one line a refusal logs, or null
    Then then;
};

class CarelessHost : public fake::EngineTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i)
            mic[i] = engine.addEndpoint({.id = kMicWide[i],
                                         .flow = eCapture,
                                         .name = L"Mic " + std::to_wstring(i)});
        speaker = engine.addEndpoint(
            {.id = kSpeakerWide, .flow = eRender, .name = std::wstring(L"Speaker")});
        speaker->setBufferFrames(pbtest::kBuffer);
        speaker->setPadding(pbtest::kBuffer);
        ASSERT_EQ(kvosoundbackend_initialize(&backend, &host.callbacks()), BACKEND_OK);
        host.watchBackend(backend);
        testThread = GetCurrentThreadId();
    }
    void TearDown() override {
        finalizeBounded();
        fake::EngineTest::TearDown();
    }

    // finalize on a thread of its own; a hang fails the test at once.
    int32_t finalizeBounded() {
        if (!backend) return BACKEND_OK;
        void* finalized = backend;
        backend = nullptr;
        auto result = std::async(std::launch::async,
                                 [finalized] { return kvosoundbackend_finalize(finalized); });
        return boundedResult(result, "finalize");
    }
    static int32_t boundedResult(std::future<int32_t>& result, const char* what) {
        if (result.wait_for(kLimit) == std::future_status::ready) return result.get();
        std::fprintf(stderr, "%s did not return within %lld s\n", what,
                     static_cast<long long>(kLimit.count()));
        std::fflush(stderr);
        std::abort();  // the crash guard fails the test instead of a hang
    }

    int32_t open(DeviceDirection direction, const char* id, uint32_t context) {
        uint32_t channels, bits, rate, mask;
        DspHold hold(backend);
        return kvosoundbackend_openDevice(backend, direction, id, context, &channels, &bits,
                                          &rate, &mask);
    }
    int32_t start(DeviceDirection direction, const char* id, uint32_t context) {
        DspHold hold(backend);
        return kvosoundbackend_startDevice(backend, direction, id, context);
    }
    int32_t stop(DeviceDirection direction, const char* id, uint32_t context) {
        DspHold hold(backend);
        return kvosoundbackend_stopDevice(backend, direction, id, context);
    }
    int32_t close(DeviceDirection direction, const char* id, uint32_t context) {
        DspHold hold(backend);
        return kvosoundbackend_closeDevice(backend, direction, id, context);
    }
    int32_t attachEcho(const char* echoId) {
        uint32_t channels, bits, rate, number = 0;
        DspHold hold(backend);
        return kvosoundbackend_associateAECDevice(backend, kMicId[0], echoId, kMicContext[0],
                                                  &channels, &bits, &rate, &number);
    }
    void openAndStartMic(int i) {
        ASSERT_EQ(open(DEVICE_DIRECTION_CAPTURE, kMicId[i], kMicContext[i]), BACKEND_OK);
        ASSERT_EQ(start(DEVICE_DIRECTION_CAPTURE, kMicId[i], kMicContext[i]), BACKEND_OK);
    }
    void openAndStartSpeaker() {
        ASSERT_EQ(open(DEVICE_DIRECTION_PLAYBACK, kSpeaker, kSpeakerContext), BACKEND_OK);
        speaker->queuePadding({0});
        ASSERT_EQ(start(DEVICE_DIRECTION_PLAYBACK, kSpeaker, kSpeakerContext), BACKEND_OK);
        ASSERT_TRUE(engine.waitUntil(
            [&] { return speaker->callCount(Call::IAudioClient_GetCurrentPadding) >= 2; }));
    }
    void feedMic0() {
        mic[0]->queuePacket(Packet{4, 0, devtest::ramp(4 * pbtest::kFrameBytes)});
        mic[0]->signalAudioEvent();
    }

    // The move, on the callback's thread, for `self`.
    std::vector<int32_t> makeMove(Move move, DeviceDirection dir, const char* self,
                                  uint32_t context) {
        void* b = backend;
        auto closeSelf = [&] { return kvosoundbackend_closeDevice(b, dir, self, context); };
        auto wait = [&] { return kvosoundbackend_waitForClosedDevices(b); };
        switch (move) {
            case Move::CloseSelf: return {closeSelf()};
            case Move::StopSelf: return {kvosoundbackend_stopDevice(b, dir, self, context)};
            case Move::CloseOther:
                return {kvosoundbackend_closeDevice(b, DEVICE_DIRECTION_CAPTURE, kMicId[1],
                                                    kMicContext[1])};
            case Move::StopOther:
                return {kvosoundbackend_stopDevice(b, DEVICE_DIRECTION_CAPTURE, kMicId[1],
                                                   kMicContext[1])};
            case Move::CloseSelfWait: {
                const int32_t closed = closeSelf();
                return {closed, wait()};
            }
            case Move::FinalizeMeanwhile:
                // Until the other host thread's finalize has begun.
                for (int i = 0; i < 30000 && !static_cast<was::WAS*>(b)->finalizeBegun(); ++i)
                    Sleep(1);
                [[fallthrough]];
            case Move::LockCloseSelfUnlockWait: {
                const int32_t locked = kvosoundbackend_lockDSP(b);
                const int32_t closed = closeSelf();
                const int32_t unlocked = kvosoundbackend_unlockDSP(b);
                return {locked, closed, unlocked, wait()};
            }
            case Move::Wait: return {wait()};
            case Move::Finalize: return {kvosoundbackend_finalize(b)};
            case Move::Lock: {
                const int32_t locked = kvosoundbackend_lockDSP(b);
                if (locked == BACKEND_OK) kvosoundbackend_unlockDSP(b);
                return {locked};
            }
            case Move::Unlock: return {kvosoundbackend_unlockDSP(b)};
            case Move::DetachEchoWait: {
                uint32_t channels, bits, rate, number;
                const int32_t detached = kvosoundbackend_associateAECDevice(
                    b, kMicId[0], nullptr, kMicContext[0], &channels, &bits, &rate, &number);
                return {detached, wait()};
            }
        }
        return {};
    }

    std::shared_ptr<fake::Endpoint> mic[2];
    std::shared_ptr<fake::Endpoint> speaker;
    test::TestTime time;
    pbtest::PlaybackHost host;
    void* backend = nullptr;
    DWORD testThread = 0;
};

// The move runs once, at the first callback that matches.
class Once {
public:
    bool claim() { return !claimed_.exchange(true); }
    bool claimed() const { return claimed_.load(); }
    void finish(std::vector<int32_t> codes) {
        std::lock_guard<std::mutex> guard(mutex_);
        codes_ = std::move(codes);
        done_.set_value();
    }
    bool waitDone() {
        return done_.get_future().wait_for(kLimit) == std::future_status::ready;
    }
    std::vector<int32_t> codes() {
        std::lock_guard<std::mutex> guard(mutex_);
        return codes_;
    }

private:
    std::atomic<bool> claimed_{false};
    std::promise<void> done_;
    std::mutex mutex_;
    std::vector<int32_t> codes_;
};

TEST_P(CarelessHost, CallsBackIntoThePlugIn) {
    const Row row = GetParam();
    openAndStartMic(0);
    openAndStartMic(1);
    if (row.site == Site::PlaybackCallback) openAndStartSpeaker();
    if (row.site == Site::EchoPath) {
        ASSERT_EQ(attachEcho(kSpeaker), BACKEND_OK);
        // Loopback audio in the echo reference's ring, for mic 0's packet.
        speaker->queuePacket(Packet{4, 0, devtest::ramp(4 * pbtest::kFrameBytes)});
        ASSERT_TRUE(engine.waitUntil([&] {
            bool released = false, askedAfter = false;
            for (const fake::CallRecord& call : engine.calls()) {
                if (call.endpointId != kSpeakerWide) continue;
                if (call.call == Call::IAudioCaptureClient_ReleaseBuffer)
                    released = true, askedAfter = false;
                else if (call.call == Call::IAudioCaptureClient_GetNextPacketSize)
                    askedAfter = released;
            }
            return askedAfter;
        }));
    }

    DeviceDirection dir = DEVICE_DIRECTION_CAPTURE;
    const char* self = kMicId[0];
    uint32_t context = kMicContext[0];
    std::shared_ptr<fake::Endpoint> selfEndpoint = mic[0];
    if (row.site == Site::DeviceLogInOpen || row.site == Site::DeviceLogInStart ||
        row.site == Site::PlaybackCallback) {
        dir = DEVICE_DIRECTION_PLAYBACK;
        self = kSpeaker;
        context = kSpeakerContext;
        selfEndpoint = speaker;
    }

    Once once;
    auto run = [&] {
        if (once.claim()) once.finish(makeMove(row.move, dir, self, context));
    };
    const DWORD hostThread = testThread;
    auto lineMatches = [&](const test::LogLine& line) {
        const bool onHost = line.threadId == hostThread;
        switch (row.site) {
            case Site::HostLogInClose:
                return onHost && line.message.rfind("DeviceDeleteList::queue_device_delete", 0) == 0;
            case Site::HostLogInStop: return onHost && line.message == "WAS::stopDevice-enter";
            case Site::HostLogInAttach:
                return onHost && line.message == "WAS::associateAECDevice-enter";
            case Site::HostLogInWait:
                return onHost && line.message == "DeviceDeleteList::wait_for_deletes - enter";
            case Site::DeviceLogInOpen:
                return !onHost && line.message.rfind("Mix Format", 0) == 0;
            case Site::DeviceLogInStart:
                return !onHost && line.source == "Speaker" && line.level == LOG_LEVEL_ERROR;
            case Site::DeviceLogClosing:
                return !onHost && line.source == "Mic 0" && line.level == LOG_LEVEL_ERROR;
            case Site::WorkerLog: return line.message == "DeviceDeleteList::clear_queue - leave ";
            default: return false;
        }
    };
    std::atomic<bool> echoHandedOver{false};  // with mic 0's packet
    // Declared after everything the hooks use: they go before it does.
    test::ScopeExit finalizeFirst([this] { finalizeBounded(); });
    host.onEachLog([&](const test::LogLine& line) {
        if (lineMatches(line)) run();
    });
    host.onEachEvent([&](const test::DeviceEvent& event) {
        if (row.site == Site::EventCallback && event.id == kMicId[0]) run();
    });
    host.onEachDelivery([&](const devtest::Delivery& d) {
        if ((row.site == Site::CaptureCallback || row.site == Site::EchoPath) &&
            d.deviceId == kMicId[0]) {
            if (!once.claimed()) echoHandedOver = d.echo;
            run();
        }
    });
    host.answer([&](AudioBufferRecord* record) {
        if (row.site == Site::PlaybackCallback) run();
        pbtest::PlaybackHost::fill(record, record->frameCount);
        return static_cast<int32_t>(record->frameCount);
    });

    // The trigger.
    int32_t outer = kNone;
    std::future<int32_t> finalized;
    switch (row.site) {
        case Site::HostLogInClose:
        case Site::DeviceLogClosing:
        case Site::WorkerLog:
            if (row.site == Site::DeviceLogClosing)
                mic[0]->failOn(Call::IAudioClient_Stop, E_FAIL);
            outer = close(DEVICE_DIRECTION_CAPTURE, kMicId[0], kMicContext[0]);
            break;
        case Site::HostLogInStop:
            outer = stop(DEVICE_DIRECTION_CAPTURE, kMicId[0], kMicContext[0]);
            break;
        case Site::HostLogInAttach: outer = attachEcho(kSpeaker); break;
        case Site::HostLogInWait:
            ASSERT_EQ(close(DEVICE_DIRECTION_CAPTURE, kMicId[1], kMicContext[1]), BACKEND_OK);
            outer = kvosoundbackend_waitForClosedDevices(backend);
            break;
        case Site::DeviceLogInOpen:
            outer = open(DEVICE_DIRECTION_PLAYBACK, kSpeaker, kSpeakerContext);
            break;
        case Site::DeviceLogInStart:
            ASSERT_EQ(open(DEVICE_DIRECTION_PLAYBACK, kSpeaker, kSpeakerContext), BACKEND_OK);
            speaker->failOn(Call::IAudioClient_Start, E_FAIL);
            outer = start(DEVICE_DIRECTION_PLAYBACK, kSpeaker, kSpeakerContext);
            break;
        case Site::EventCallback:
            engine.notifyDeviceStateChanged(kMicWide[0], DEVICE_STATE_DISABLED);
            if (row.move == Move::FinalizeMeanwhile) {
                // Once the event is in delivery (a stop seen on waking would
                // drop it).
                ASSERT_TRUE(host.waitForEvents(1));
                void* b = backend;
                backend = nullptr;
                finalized = std::async(std::launch::async,
                                       [b] { return kvosoundbackend_finalize(b); });
            }
            break;
        case Site::CaptureCallback:
        case Site::EchoPath: feedMic0(); break;
        case Site::PlaybackCallback:
            speaker->queuePadding({pbtest::kBuffer / 2});
            speaker->signalAudioEvent();
            break;
    }
    if (!once.waitDone()) {
        std::fprintf(stderr, "%s: the host's move did not return\n", row.name);
        std::fflush(stderr);
        std::abort();
    }
    EXPECT_EQ(once.codes(), row.codes);
    if (row.site == Site::EchoPath) {
        EXPECT_TRUE(echoHandedOver.load());
    }
    EXPECT_EQ(outer, row.outer);
    if (finalized.valid()) {
        EXPECT_EQ(boundedResult(finalized, "finalize beside the event callback"), BACKEND_OK);
    }
    if (row.refusal) {
        EXPECT_TRUE(host.waitForLog(row.refusal));
        EXPECT_EQ(host.logsStartingWith(row.refusal).size(), 1u);
    }

    // What follows: the next wait on the host's thread returns, and the
    // devices are where the row left them.
    if (backend) {
        auto waited = std::async(std::launch::async, [b = backend] {
            return kvosoundbackend_waitForClosedDevices(b);
        });
        EXPECT_EQ(boundedResult(waited, "waitForClosedDevices"), BACKEND_OK);
    }
    auto released = [](const std::shared_ptr<fake::Endpoint>& endpoint) {
        const auto streams = endpoint->streams();
        return !streams.empty() && streams[0].released;
    };
    switch (row.then) {
        case Then::Nothing: break;
        case Then::SelfReleased: EXPECT_TRUE(released(selfEndpoint)); break;
        case Then::OtherReleased: EXPECT_TRUE(released(mic[1])); break;
        case Then::SelfStopped:
            EXPECT_TRUE(engine.waitUntil([&] { return selfEndpoint->streams()[0].stops == 1; }));
            break;
        case Then::OtherStopped:
            EXPECT_TRUE(engine.waitUntil([&] { return mic[1]->streams()[0].stops == 1; }));
            break;
    }

    // finalize returns, and nothing reaches the host after it.
    EXPECT_EQ(finalizeBounded(), BACKEND_OK);
    const size_t logs = host.logs().size(), events = host.events().size(),
                 deliveries = host.deliveryCount(), offers = host.offerCount();
    engine.waitForNotifications();
    EXPECT_EQ(host.logs().size(), logs);
    EXPECT_EQ(host.events().size(), events);
    EXPECT_EQ(host.deliveryCount(), deliveries);
    EXPECT_EQ(host.offerCount(), offers);
}

constexpr int32_t kOk = BACKEND_OK;
constexpr int32_t kNotOpen = BACKEND_DEVICE_NOT_OPEN;
constexpr int32_t kOrder = BACKEND_CALL_OUT_OF_ORDER;

INSTANTIATE_TEST_SUITE_P(
    Rows, CarelessHost,
    ::testing::Values(
        // A log line on the host's thread inside an entry point, which
        // holds the DSP lock: device operations go through; the device
        // being closed is gone from the map before the first line.
        Row{"HostLogInClose_CloseSelf", Site::HostLogInClose, Move::CloseSelf, {kNotOpen}, kOk, nullptr, Then::SelfReleased},
        Row{"HostLogInClose_StopSelf", Site::HostLogInClose, Move::StopSelf, {kNotOpen}, kOk, nullptr, Then::SelfReleased},
        Row{"HostLogInClose_CloseOther", Site::HostLogInClose, Move::CloseOther, {kOk}, kOk, nullptr, Then::OtherReleased},
        Row{"HostLogInClose_Finalize", Site::HostLogInClose, Move::Finalize, {kOrder}, kOk, kFinalizeRefused, Then::SelfReleased},
        Row{"HostLogInStop_CloseSelf", Site::HostLogInStop, Move::CloseSelf, {kOk}, kNotOpen, nullptr, Then::SelfReleased},
        Row{"HostLogInAttach_CloseSelf", Site::HostLogInAttach, Move::CloseSelf, {kOk}, kNotOpen, nullptr, Then::SelfReleased},
        Row{"HostLogInWait_Wait", Site::HostLogInWait, Move::Wait, {kOk}, kOk, nullptr, Then::OtherReleased},
        Row{"HostLogInWait_Finalize", Site::HostLogInWait, Move::Finalize, {kOrder}, kOk, kFinalizeRefused, Then::OtherReleased},
        // A log line on a device thread in its open step, while the host's
        // thread waits for it holding the DSP lock.
        Row{"DeviceLogInOpen_Lock", Site::DeviceLogInOpen, Move::Lock, {kOrder}, kOk, kLockRefused, Then::Nothing},
        Row{"DeviceLogInOpen_CloseOther", Site::DeviceLogInOpen, Move::CloseOther, {kOrder}, kOk, kOperationRefused, Then::Nothing},
        Row{"DeviceLogInOpen_CloseSelf", Site::DeviceLogInOpen, Move::CloseSelf, {kOrder}, kOk, kOperationRefused, Then::Nothing},
        Row{"DeviceLogInOpen_Wait", Site::DeviceLogInOpen, Move::Wait, {kOk}, kOk, nullptr, Then::Nothing},
        Row{"DeviceLogInOpen_Finalize", Site::DeviceLogInOpen, Move::Finalize, {kOrder}, kOk, kFinalizeRefused, Then::Nothing},
        // A log line on a device thread in its start step (which fails).
        Row{"DeviceLogInStart_CloseSelf", Site::DeviceLogInStart, Move::CloseSelf, {kOrder}, BACKEND_AUDIOCLIENT_START, kOperationRefused, Then::Nothing},
        Row{"DeviceLogInStart_Lock", Site::DeviceLogInStart, Move::Lock, {kOrder}, BACKEND_AUDIOCLIENT_START, kLockRefused, Then::Nothing},
        // A log line on the thread of a device that is being closed.
        Row{"DeviceLogClosing_Lock", Site::DeviceLogClosing, Move::Lock, {kOrder}, kOk, kLockRefused, Then::SelfReleased},
        Row{"DeviceLogClosing_Wait", Site::DeviceLogClosing, Move::Wait, {kOrder}, kOk, kWaitRefused, Then::SelfReleased},
        Row{"DeviceLogClosing_Finalize", Site::DeviceLogClosing, Move::Finalize, {kOrder}, kOk, kFinalizeRefused, Then::SelfReleased},
        // A log line on the deletion worker.
        Row{"WorkerLog_Lock", Site::WorkerLog, Move::Lock, {kOrder}, kOk, kLockRefused, Then::SelfReleased},
        Row{"WorkerLog_Wait", Site::WorkerLog, Move::Wait, {kOrder}, kOk, kWaitRefused, Then::SelfReleased},
        Row{"WorkerLog_Finalize", Site::WorkerLog, Move::Finalize, {kOrder}, kOk, kFinalizeRefused, Then::SelfReleased},
        // The event callback: no plug-in lock is held there.
        Row{"Event_LockCloseSelfUnlockWait", Site::EventCallback, Move::LockCloseSelfUnlockWait, {kOk, kOk, kOk, kOk}, kNone, nullptr, Then::SelfReleased},
        Row{"Event_LockCloseSelfUnlockWaitWhileFinalizing", Site::EventCallback, Move::FinalizeMeanwhile, {kOk, kOk, kOk, kOk}, kNone, nullptr, Then::SelfReleased},
        Row{"Event_CloseSelfWithoutTheLock", Site::EventCallback, Move::CloseSelf, {kOrder}, kNone, nullptr, Then::Nothing},
        Row{"Event_Finalize", Site::EventCallback, Move::Finalize, {kOrder}, kNone, kFinalizeRefused, Then::Nothing},
        // A capture callback, under the plug-in's own hold of the DSP lock.
        Row{"Capture_CloseSelf", Site::CaptureCallback, Move::CloseSelf, {kOk}, kNone, nullptr, Then::SelfReleased},
        Row{"Capture_StopSelf", Site::CaptureCallback, Move::StopSelf, {kOk}, kNone, nullptr, Then::SelfStopped},
        Row{"Capture_StopOther", Site::CaptureCallback, Move::StopOther, {kOk}, kNone, nullptr, Then::OtherStopped},
        Row{"Capture_CloseOther", Site::CaptureCallback, Move::CloseOther, {kOk}, kNone, nullptr, Then::OtherReleased},
        Row{"Capture_CloseSelfWait", Site::CaptureCallback, Move::CloseSelfWait, {kOk, kOrder}, kNone, kWaitRefused, Then::SelfReleased},
        Row{"Capture_LockCloseSelfUnlockWait", Site::CaptureCallback, Move::LockCloseSelfUnlockWait, {kOk, kOk, kOk, kOrder}, kNone, kWaitRefused, Then::SelfReleased},
        Row{"Capture_Finalize", Site::CaptureCallback, Move::Finalize, {kOrder}, kNone, kFinalizeRefused, Then::Nothing},
        Row{"Capture_Unlock", Site::CaptureCallback, Move::Unlock, {kOrder}, kNone, kUnlockRefused, Then::Nothing},
        // A playback callback, likewise.
        Row{"Playback_CloseSelfWait", Site::PlaybackCallback, Move::CloseSelfWait, {kOk, kOrder}, kNone, kWaitRefused, Then::SelfReleased},
        Row{"Playback_StopSelf", Site::PlaybackCallback, Move::StopSelf, {kOk}, kNone, nullptr, Then::SelfStopped},
        Row{"Playback_CloseOther", Site::PlaybackCallback, Move::CloseOther, {kOk}, kNone, nullptr, Then::OtherReleased},
        Row{"Playback_Finalize", Site::PlaybackCallback, Move::Finalize, {kOrder}, kNone, kFinalizeRefused, Then::Nothing},
        Row{"Playback_Unlock", Site::PlaybackCallback, Move::Unlock, {kOrder}, kNone, kUnlockRefused, Then::Nothing},
        // A capture callback with an echo reference attached.
        Row{"Echo_DetachEchoWait", Site::EchoPath, Move::DetachEchoWait, {kOk, kOk}, kNone, nullptr, Then::Nothing},
        Row{"Echo_CloseSelfWait", Site::EchoPath, Move::CloseSelfWait, {kOk, kOrder}, kNone, kWaitRefused, Then::SelfReleased},
        Row{"Echo_Finalize", Site::EchoPath, Move::Finalize, {kOrder}, kNone, kFinalizeRefused, Then::Nothing}),
    test::ParamName());

// A storm of endpoint changes does not hold finalize up: here every event
// the host gets makes another one at once, so the queue is never empty
// (until a bound far beyond finalize's time limit). finalize returns, and
// nothing reaches the host after it.
TEST_F(CarelessHost, FinalizeEndsANotificationStorm) {
    std::atomic<int64_t> sent{0};
    test::ScopeExit finalizeFirst([this] { finalizeBounded(); });
    host.onEachEvent([&](const test::DeviceEvent&) {
        if (sent.fetch_add(1) < 1000000000)
            engine.notifyDeviceAdded(L"storm", fake::From::CallerThread);
    });
    engine.notifyDeviceAdded(L"storm");
    ASSERT_TRUE(host.waitForEvents(100));
    EXPECT_EQ(finalizeBounded(), BACKEND_OK);
    const size_t events = host.events().size();
    engine.notifyDeviceAdded(L"after");
    EXPECT_EQ(host.events().size(), events);
}

// Windows refuses to unregister the client (the fake keeps it registered)
// and calls it after finalize: the client is still there, detached, and
// drops the report.
TEST_F(CarelessHost, AClientWhoseUnregistrationWasRefusedStaysCallable) {
    engine.failOn(Call::IMMDeviceEnumerator_UnregisterEndpointNotificationCallback, E_FAIL);
    EXPECT_EQ(finalizeBounded(), BACKEND_OK);
    ASSERT_EQ(engine.registeredClients(), 1);
    for (int i = 0; i < 100; ++i) {
        engine.notifyDeviceAdded(L"late" + std::to_wstring(i));
        engine.notifyDeviceStateChanged(L"late", DEVICE_STATE_ACTIVE);
    }
    EXPECT_TRUE(host.events().empty());
    engine.forgetRegistrations();
}

}  // namespace

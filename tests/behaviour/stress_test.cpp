// Stress and race tests on the fake engine. Each runs for a bounded time
// or number of rounds, prints its figures (rounds, deliveries, CPU,
// threads and handles before and after) and asserts only on what must
// hold whatever the timing: counts back at baseline, order, exactly-once,
// no hang (a watchdog ends a hung run with a crash, which fails it).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "behaviour/device_fixture.h"
#include "behaviour/echo_fixture.h"
#include "behaviour/playback_fixture.h"
#include "support/leak_count.h"
#include "support/param_name.h"
#include "support/scope_exit.h"
#include "support/wait_limit.h"

namespace {

using devtest::DspHold;
using fake::Call;
using Packet = fake::Endpoint::Packet;
using Clock = std::chrono::steady_clock;

constexpr size_t kFrameBytes = 8;  // the fake's default mix: 2 x float

// Ends the process with a crash report when its scope is not left within
// `limit`: a hang fails the run at once instead of at ctest's time-out.
class Watchdog {
public:
    Watchdog(const char* what, std::chrono::milliseconds limit)
        : disarm_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        thread_ = std::thread([this, what, limit] {
            if (WaitForSingleObject(disarm_, DWORD(limit.count())) == WAIT_TIMEOUT) {
                std::fprintf(stderr, "watchdog: %s did not end within %lld ms\n", what,
                             static_cast<long long>(limit.count()));
                std::fflush(stderr);
                std::abort();
            }
        });
    }
    ~Watchdog() {
        SetEvent(disarm_);
        thread_.join();
        CloseHandle(disarm_);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    HANDLE disarm_;
    std::thread thread_;
};

// Rounds until `maxRounds` or until `budget` of wall time is used up.
class Budget {
public:
    Budget(int maxRounds, std::chrono::seconds budget)
        : maxRounds_(maxRounds), end_(Clock::now() + budget), start_(Clock::now()) {}
    bool more() const { return rounds_ < maxRounds_ && Clock::now() < end_; }
    void done() { ++rounds_; }
    int rounds() const { return rounds_; }
    double seconds() const {
        return std::chrono::duration<double>(Clock::now() - start_).count();
    }

private:
    int maxRounds_;
    Clock::time_point end_;
    Clock::time_point start_;
    int rounds_ = 0;
};

// "[ figures  ] <what>: threads 12, handles 85"
inline void printCounts(const char* what, const test::ProcessCounts& counts) {
    std::printf("[ figures  ] %s: %s\n", what, test::describe(counts).c_str());
}

int64_t milliseconds(const FILETIME& t) {
    return int64_t((uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 10000);
}

int64_t processCpuMs() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    return milliseconds(kernel) + milliseconds(user);
}

int64_t threadCpuMs(DWORD threadId) {
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
    if (!thread) return -1;
    FILETIME created, exited, kernel, user;
    const BOOL got = GetThreadTimes(thread, &created, &exited, &kernel, &user);
    CloseHandle(thread);
    if (!got) return -1;
    return milliseconds(kernel) + milliseconds(user);
}

std::wstring micIdWide(int i) { return L"{0.0.1.00000000}.{mic" + std::to_wstring(i) + L"}"; }
std::string micId(int i) { return "{0.0.1.00000000}.{mic" + std::to_string(i) + "}"; }
std::wstring speakerIdWide(int i) { return L"{0.0.0.00000000}.{spk" + std::to_wstring(i) + L"}"; }
std::string speakerId(int i) { return "{0.0.0.00000000}.{spk" + std::to_string(i) + "}"; }

// The playback test host (capture deliveries, playback offers, log lines,
// device events) with a wait on any condition, re-checked after every
// capture callback and log line.
class StressHost : public pbtest::PlaybackHost {
public:
    template <class Condition>
    bool waitUntil(Condition condition,
                   std::chrono::milliseconds timeout = test::kWaitLimit) {
        return deliveries_.waitUntil(condition, timeout);
    }
    // Wakes waitUntil, for a condition that a callback hook changed.
    void notify() { deliveries_.notify(); }
    // Log lines that contain `text`.
    size_t linesWith(const std::string& text) const {
        size_t found = 0;
        for (const test::LogLine& line : logs())
            found += line.message.find(text) != std::string::npos;
        return found;
    }
};

// A backend on a fake engine of its own with capture endpoints ("Mic i")
// and render endpoints ("Speaker i", whose steady padding is the full
// buffer: a loop offers a span only when the test queues a padding), the
// device operations wrapped in the DSP lock as a host calls them, and the
// time seam. Finalised, and checked for fake objects left, when it goes.
//
// A test that counts handles makes its rigs in scopes of their own and
// counts with none alive: the first contention on a test-side mutex
// creates a handle that lives as long as the mutex.
template <class Host>
class Rig {
public:
    Rig() {
        addEndpoints(2, 0);
        initialize();
    }
    virtual ~Rig() {
        finalize();
        EXPECT_TRUE(fake::noLeaks(engine));
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Adds endpoints until there are `mics` and `speakers` of them.
    void addEndpoints(int mics, int speakers) {
        for (int i = int(mic.size()); i < mics; ++i)
            mic.push_back(engine.addEndpoint({.id = micIdWide(i),
                                              .flow = eCapture,
                                              .name = L"Mic " + std::to_wstring(i)}));
        for (int i = int(speaker.size()); i < speakers; ++i) {
            speaker.push_back(engine.addEndpoint({.id = speakerIdWide(i),
                                                  .flow = eRender,
                                                  .name = L"Speaker " + std::to_wstring(i)}));
            speaker.back()->setBufferFrames(pbtest::kBuffer);
            speaker.back()->setPadding(pbtest::kBuffer);
        }
    }
    bool initialize() {
        return kvosoundbackend_initialize(&backend, &host.callbacks()) == BACKEND_OK;
    }
    // Also from a test, to end every stream before its locals go.
    bool finalize() {
        const bool ok = !backend || kvosoundbackend_finalize(backend) == BACKEND_OK;
        backend = nullptr;
        return ok;
    }
    was::WAS* was() const { return static_cast<was::WAS*>(backend); }
    // Declared after the locals a test's callback hooks use
    // (`auto finalizeFirst = finalizeOnExit();`), it finalises the backend
    // before they go.
    auto finalizeOnExit() {
        return test::ScopeExit([this] { finalize(); });
    }

    int32_t openDevice(DeviceDirection direction, const std::string& id, uint32_t context) {
        uint32_t channels, bits, rate, mask;
        DspHold hold(backend);
        return kvosoundbackend_openDevice(backend, direction, id.c_str(), context, &channels,
                                          &bits, &rate, &mask);
    }
    int32_t startDevice(DeviceDirection direction, const std::string& id, uint32_t context) {
        DspHold hold(backend);
        return kvosoundbackend_startDevice(backend, direction, id.c_str(), context);
    }
    int32_t stopDevice(DeviceDirection direction, const std::string& id, uint32_t context) {
        DspHold hold(backend);
        return kvosoundbackend_stopDevice(backend, direction, id.c_str(), context);
    }
    int32_t closeDevice(DeviceDirection direction, const std::string& id, uint32_t context) {
        DspHold hold(backend);
        return kvosoundbackend_closeDevice(backend, direction, id.c_str(), context);
    }
    int32_t waitClosed() { return kvosoundbackend_waitForClosedDevices(backend); }

    int32_t openMic(int i, uint32_t context) {
        return openDevice(DEVICE_DIRECTION_CAPTURE, micId(i), context);
    }
    int32_t startMic(int i, uint32_t context) {
        return startDevice(DEVICE_DIRECTION_CAPTURE, micId(i), context);
    }
    int32_t stopMic(int i, uint32_t context) {
        return stopDevice(DEVICE_DIRECTION_CAPTURE, micId(i), context);
    }
    int32_t closeMic(int i, uint32_t context) {
        return closeDevice(DEVICE_DIRECTION_CAPTURE, micId(i), context);
    }
    void openAndStartMic(int i, uint32_t context) {
        ASSERT_EQ(openMic(i, context), BACKEND_OK);
        ASSERT_EQ(startMic(i, context), BACKEND_OK);
    }
    // Opens and starts a speaker: its pre-fill takes the whole buffer, and
    // returns once the loop has looked at the padding and waits.
    void openAndStartSpeaker(int i, uint32_t context) {
        ASSERT_EQ(openDevice(DEVICE_DIRECTION_PLAYBACK, speakerId(i), context), BACKEND_OK);
        speaker[i]->queuePadding({0});
        ASSERT_EQ(startDevice(DEVICE_DIRECTION_PLAYBACK, speakerId(i), context), BACKEND_OK);
        ASSERT_TRUE(engine.waitUntil([&] {
            return speaker[i]->callCount(Call::IAudioClient_GetCurrentPadding) >= 2;
        }));
    }
    // associateAECDevice of mic i, under the DSP lock; echoId null detaches.
    // The echo reference's number, 0 when none is attached afterwards; -1
    // when the call failed.
    int64_t associate(int i, uint32_t context, const char* echoId) {
        uint32_t channels, bits, rate, number = 0;
        DspHold hold(backend);
        const int32_t result = kvosoundbackend_associateAECDevice(
            backend, micId(i).c_str(), echoId, context, &channels, &bits, &rate, &number);
        return result != BACKEND_OK ? -1 : echoId ? int64_t(number) : 0;
    }
    // One packet of `frames` frames on mic i, and its event.
    void feed(int i, UINT32 frames = 4) {
        mic[i]->queuePacket(Packet{frames, 0, devtest::ramp(frames * kFrameBytes)});
        mic[i]->signalAudioEvent();
    }

    fake::Engine engine;
    test::TestTime time;
    Host host;
    void* backend = nullptr;
    std::vector<std::shared_ptr<fake::Endpoint>> mic;
    std::vector<std::shared_ptr<fake::Endpoint>> speaker;
};

class Stress : public ::testing::Test, public Rig<StressHost> {};

// Runs `work` once as a warm-up on a rig of its own, then `work` again on
// a fresh rig; the counts before and after the second are taken with no
// rig alive.
template <class Host, class Work>
std::pair<test::ProcessCounts, test::ProcessCounts> countedAround(Work work) {
    {
        Rig<Host> warmUp;
        work(warmUp, true);
    }
    const test::ProcessCounts baseline = test::processCounts();
    {
        Rig<Host> rig;
        work(rig, false);
    }
    const test::ProcessCounts after = test::processCounts();
    if (after == baseline) return {baseline, after};
    // Wine makes some objects on first use (the wait object of a lock the
    // first time two threads contend for it, say), which the warm-up may
    // not have met: a rise that a further run does not repeat is such an
    // object, a leak rises again.
    {
        Rig<Host> rig;
        work(rig, false);
    }
    const test::ProcessCounts again = test::processCounts();
    if (again == after) {
        std::printf("[ figures  ] a rise from %s to %s that a further run did not "
                    "repeat (made on first use)\n",
                    test::describe(baseline).c_str(), test::describe(after).c_str());
        return {after, again};
    }
    return {baseline, again};
}

// ---------------------------------------------------------------------------
// Many open/start/stop/close cycles of one capture device, one packet each:
// every packet reaches the host once, under its own context id, and the
// threads, handles and fake objects are back where one cycle left them.

TEST(StressCycles, OpenStartStopCloseCyclesLeaveNothingBehind) {
    int cycles = 0;
    auto run = [&](Rig<StressHost>& rig, bool warmUp) {
        int failures = 0;
        // Cycle n: the device under context n delivers one packet, then
        // stops and closes; the next cycle begins once the stopped loop has
        // stopped its client (a stopped loop may still deliver a packet
        // queued before it saw the stop: that would take the next cycle's).
        auto cycle = [&](uint32_t n) {
            const size_t before = rig.host.deliveryCount();
            const int stops = rig.mic[0]->callCount(Call::IAudioClient_Stop);
            bool ok = rig.openMic(0, n) == BACKEND_OK && rig.startMic(0, n) == BACKEND_OK;
            if (ok) {
                rig.feed(0);
                ok = rig.host.waitForDeliveries(before + 1);
            }
            ok = rig.stopMic(0, n) == BACKEND_OK && ok;
            ok = rig.closeMic(0, n) == BACKEND_OK && ok;
            ok = rig.engine.waitUntil([&] {
                     return rig.mic[0]->callCount(Call::IAudioClient_Stop) > stops;
                 }) && ok;
            if (!ok && ++failures <= 5) ADD_FAILURE() << "cycle " << n << " failed";
        };
        cycle(0);
        ASSERT_EQ(rig.waitClosed(), BACKEND_OK);
        const int threads = test::processThreads();
        const int objects = rig.engine.liveObjects();
        const long references = rig.engine.references();

        const int64_t cpuBefore = processCpuMs();
        Budget budget(warmUp ? 0 : 10000, std::chrono::seconds(25));
        for (; budget.more() && failures == 0; budget.done()) cycle(uint32_t(budget.rounds() + 1));
        ASSERT_EQ(rig.waitClosed(), BACKEND_OK);
        EXPECT_EQ(test::processThreads(), threads);
        EXPECT_EQ(rig.engine.liveObjects(), objects) << rig.engine.leakReport();
        EXPECT_EQ(rig.engine.references(), references);
        const std::vector<devtest::Delivery> deliveries = rig.host.deliveries();
        ASSERT_EQ(deliveries.size(), size_t(budget.rounds()) + 1);
        for (size_t n = 0; n < deliveries.size(); ++n)
            if (deliveries[n].contextId != n) {
                ADD_FAILURE() << "delivery " << n << " has context " << deliveries[n].contextId;
                break;
            }
        if (warmUp) return;
        cycles = budget.rounds();
        std::printf("[ figures  ] %d cycles in %.1f s, %zu deliveries, CPU %lld ms, "
                    "%d threads with the device closed\n",
                    cycles, budget.seconds(), deliveries.size(),
                    static_cast<long long>(processCpuMs() - cpuBefore), threads);
    };
    const auto [baseline, after] = countedAround<StressHost>(run);
    printCounts("before the cycles", baseline);
    printCounts("after the cycles", after);
    EXPECT_EQ(after, baseline);
    EXPECT_GT(cycles, 0);
}

// ---------------------------------------------------------------------------
// The host holds the DSP lock for 30 s (six 5 s waits of every device
// thread, on the time seam) while six capture and two playback devices have
// audio to hand over: no callback meanwhile, every device thread parked in
// its wait, a stop and close get through in the wait they are in, and the
// callbacks of the devices left come as soon as the lock is given back.

constexpr char kDspWaitExceeded[] = "callbackWaits2 wait exceeded 5 secs";

TEST_F(Stress, HostHoldingTheDspLockParksEveryDeviceThread) {
    constexpr int kMics = 6, kSpeakers = 2;
    addEndpoints(kMics, kSpeakers);
    for (int i = 0; i < kMics; ++i) openAndStartMic(i, 100 + i);
    for (int i = 0; i < kSpeakers; ++i) openAndStartSpeaker(i, 200 + i);
    Watchdog watchdog("the DSP hold", std::chrono::seconds(60));

    DspHold hold(backend);
    // Every device gets audio to hand over: a packet for each microphone,
    // a free span for each speaker. Each thread then takes its audio from
    // the endpoint and waits for the DSP lock.
    std::vector<int> paddingCalls;
    for (int i = 0; i < kMics; ++i) feed(i);
    for (int i = 0; i < kSpeakers; ++i) {
        paddingCalls.push_back(speaker[i]->callCount(Call::IAudioClient_GetCurrentPadding));
        speaker[i]->queuePadding({0});
        speaker[i]->signalAudioEvent();
    }
    for (int i = 0; i < kMics; ++i) ASSERT_TRUE(engine.waitForPacketsConsumed(mic[i]));
    for (int i = 0; i < kSpeakers; ++i)
        ASSERT_TRUE(engine.waitUntil([&] {
            return speaker[i]->callCount(Call::IAudioClient_GetCurrentPadding) > paddingCalls[i];
        }));

    // 30 s: six 5 s waits of each of the eight threads, one at a time (each
    // expiry ends the one wait in progress or the next).
    constexpr size_t kWaits = 6 * (kMics + kSpeakers);
    for (size_t n = 1; n <= kWaits; ++n) {
        time.expireLongWait();
        ASSERT_TRUE(host.waitUntil([&] { return host.linesWith(kDspWaitExceeded) >= n; }))
            << "wait " << n;
    }
    time.advance(30000);
    EXPECT_EQ(host.deliveryCount(), 0u);
    EXPECT_EQ(host.offerCount(), 0u);

    // Parked, not spinning: CPU of each device thread over half a second.
    std::vector<DWORD> threads;
    for (int i = 0; i < kMics; ++i)
        threads.push_back(engine.threadOf(mic[i], Call::IAudioCaptureClient_ReleaseBuffer));
    for (int i = 0; i < kSpeakers; ++i)
        threads.push_back(engine.threadOf(speaker[i], Call::IAudioClient_GetCurrentPadding));
    std::vector<int64_t> cpuBefore;
    for (DWORD thread : threads) cpuBefore.push_back(threadCpuMs(thread));
    const Clock::time_point intervalStart = Clock::now();
    Sleep(500);  // the measuring interval, not a wait for the plug-in
    const int64_t intervalMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   Clock::now() - intervalStart).count();
    std::printf("[ figures  ] %zu DSP waits expired; device thread CPU over %lld ms:",
                host.linesWith(kDspWaitExceeded), static_cast<long long>(intervalMs));
    for (size_t t = 0; t < threads.size(); ++t) {
        ASSERT_NE(threads[t], 0u);
        const int64_t used = threadCpuMs(threads[t]) - cpuBefore[t];
        std::printf(" %lld", static_cast<long long>(used));
        EXPECT_LT(used, intervalMs / 2) << "device thread " << t << " spins";
    }
    std::printf(" ms\n");

    // Still holding the lock: two microphones and a speaker stop and close
    // in the wait they are in (no further time-out) and are gone.
    const size_t waitsBefore = host.linesWith(kDspWaitExceeded);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(stopMic(i, 100 + i), BACKEND_OK);
        EXPECT_EQ(closeMic(i, 100 + i), BACKEND_OK);
    }
    EXPECT_EQ(stopDevice(DEVICE_DIRECTION_PLAYBACK, speakerId(0), 200), BACKEND_OK);
    EXPECT_EQ(closeDevice(DEVICE_DIRECTION_PLAYBACK, speakerId(0), 200), BACKEND_OK);
    EXPECT_EQ(waitClosed(), BACKEND_OK);
    for (const auto& ep : {mic[0], mic[1], speaker[0]}) EXPECT_TRUE(ep->streams()[0].released);
    EXPECT_EQ(host.linesWith(kDspWaitExceeded), waitsBefore);
    EXPECT_EQ(host.deliveryCount(), 0u);
    EXPECT_EQ(host.offerCount(), 0u);

    // Given back: the four devices left hand over what they hold, once.
    hold.release();
    ASSERT_TRUE(host.waitForDeliveries(kMics - 2));
    ASSERT_TRUE(host.waitForOffers(kSpeakers - 1));
    std::vector<std::string> delivered;
    for (const devtest::Delivery& d : host.deliveries()) delivered.push_back(d.deviceId);
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, (std::vector<std::string>{micId(2), micId(3), micId(4), micId(5)}));
    EXPECT_EQ(host.offers()[0].deviceId, speakerId(1));
    finalize();
}

// ---------------------------------------------------------------------------
// A capture callback that blocks keeps the DSP lock: the other devices'
// callbacks and a host thread's lockDSP wait for it (the lock serialises
// every callback and device operation of a backend). A host thread that
// calls stop and close without taking the lock passes their lock test
// (the blocked callback's thread holds it): the other device stops in its
// wait and is gone; the blocked device's close returns at once and its
// deletion follows the callback.

TEST_F(Stress, ABlockingCallbackHoldsTheOthersBackButNotTheirStopAndClose) {
    Watchdog watchdog("the blocking callback", std::chrono::seconds(60));
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> blocked{false};
    std::atomic<bool> released{false};
    auto finalizeFirst = finalizeOnExit();
    host.onEachDelivery([&](const devtest::Delivery& d) {
        if (d.deviceId == micId(0) && !blocked.exchange(true))
            WaitForSingleObject(release, INFINITE);
    });
    openAndStartMic(0, 1);
    openAndStartMic(1, 2);
    feed(0);
    ASSERT_TRUE(host.waitForDeliveries(1));  // mic 0 now blocks in its callback
    feed(1);
    ASSERT_TRUE(engine.waitForPacketsConsumed(mic[1]));  // mic 1 waits for the lock

    std::atomic<bool> lockedAfterRelease{false};
    std::thread locker([&] {
        kvosoundbackend_lockDSP(backend);
        lockedAfterRelease = released.load();
        kvosoundbackend_unlockDSP(backend);
    });
    const std::string other = micId(1), blocking = micId(0);
    EXPECT_EQ(kvosoundbackend_stopDevice(backend, DEVICE_DIRECTION_CAPTURE, other.c_str(), 2),
              BACKEND_OK);
    EXPECT_EQ(kvosoundbackend_closeDevice(backend, DEVICE_DIRECTION_CAPTURE, other.c_str(), 2),
              BACKEND_OK);
    EXPECT_EQ(waitClosed(), BACKEND_OK);
    EXPECT_TRUE(mic[1]->streams()[0].released);
    EXPECT_EQ(mic[1]->streams()[0].stops, 1);

    EXPECT_EQ(kvosoundbackend_closeDevice(backend, DEVICE_DIRECTION_CAPTURE, blocking.c_str(), 1),
              BACKEND_OK);
    std::atomic<bool> waitedAfterRelease{false};
    std::atomic<int32_t> waited{1};
    std::thread waiter([&] {
        waited = waitClosed();
        waitedAfterRelease = released.load();
    });
    EXPECT_TRUE(host.waitForLogs("Waiting for device to close ", 2));
    released = true;
    SetEvent(release);
    waiter.join();
    locker.join();
    CloseHandle(release);
    EXPECT_EQ(waited.load(), BACKEND_OK);
    EXPECT_TRUE(waitedAfterRelease.load()) << "the blocked device was deleted in its callback";
    EXPECT_TRUE(lockedAfterRelease.load()) << "lockDSP returned during a callback";
    EXPECT_TRUE(mic[0]->streams()[0].released);
    EXPECT_EQ(host.deliveryCount(), 1u);  // mic 1's packet was never handed over
}

// ---------------------------------------------------------------------------
// Device operations of its own backend from inside a capture callback of
// mic 0 (which holds the DSP lock; the operations take it again), on
// itself and on mic 1, which has a packet and waits for the lock the
// callback holds. None deadlocks; each ends as the operation says.
// A closed device may still call back until the deletion worker shuts it
// down, so mic 1's packet may still come after its close, never after
// its stop.

struct InCallbackCase {
    const char* name;
    bool stopSelf, closeSelf, reopenSelf, stopOther, closeOther;
};

class InCallback : public Stress, public ::testing::WithParamInterface<InCallbackCase> {};

TEST_P(InCallback, OperationsOnItselfAndOthersGetThrough) {
    const InCallbackCase c = GetParam();
    Watchdog watchdog(c.name, std::chrono::seconds(60));
    openAndStartMic(0, 1);
    openAndStartMic(1, 2);
    std::atomic<bool> once{false};
    std::atomic<int> bad{0};
    std::atomic<bool> finished{false};
    auto finalizeFirst = finalizeOnExit();
    host.onEachDelivery([&](const devtest::Delivery& d) {
        if (d.deviceId != micId(0) || once.exchange(true)) return;
        feed(1);
        if (!engine.waitForPacketsConsumed(mic[1])) ++bad;
        if (c.stopOther) bad += stopMic(1, 2) != BACKEND_OK;
        if (c.closeOther) bad += closeMic(1, 2) != BACKEND_OK;
        if (c.stopSelf) bad += stopMic(0, 1) != BACKEND_OK;
        if (c.closeSelf) bad += closeMic(0, 1) != BACKEND_OK;
        if (c.reopenSelf) {
            bad += openMic(0, 3) != BACKEND_OK;
            bad += startMic(0, 3) != BACKEND_OK;
        }
        finished = true;
        host.notify();  // no record follows that would wake the wait
    });
    feed(0);
    ASSERT_TRUE(host.waitForDeliveries(1));
    ASSERT_TRUE(host.waitUntil([&] { return finished.load(); }));
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(waitClosed(), BACKEND_OK);

    if (c.closeSelf) {
        EXPECT_TRUE(mic[0]->streams()[0].released);
    }
    if (c.closeOther) {
        EXPECT_TRUE(mic[1]->streams()[0].released);
    }
    if (c.stopSelf) {
        EXPECT_TRUE(engine.waitUntil([&] { return mic[0]->streams()[0].stops == 1; }));
    }
    if (c.stopOther) {
        EXPECT_TRUE(engine.waitUntil([&] { return mic[1]->streams()[0].stops == 1; }));
    }
    // mic 1's packet is handed over once the callback has returned, unless
    // mic 1 was stopped or closed in its wait.
    if (!c.stopOther && !c.closeOther) {
        EXPECT_TRUE(host.waitForDeliveries(2));
    }
    if (c.reopenSelf) {
        const size_t before = host.deliveryCount();
        feed(0);
        ASSERT_TRUE(host.waitForDeliveries(before + 1));
        EXPECT_EQ(host.deliveries().back().contextId, 3u);
    }
    finalize();
    size_t fromOther = 0;
    for (const devtest::Delivery& d : host.deliveries()) fromOther += d.deviceId == micId(1);
    // A stop reaches mic 1 in its wait at once; a close only once the
    // deletion worker shuts it down, and until then it may still hand its
    // packet over when the callback gives the lock back.
    if (c.stopOther) {
        EXPECT_EQ(fromOther, 0u);
    } else if (c.closeOther) {
        EXPECT_LE(fromOther, 1u);
    } else {
        EXPECT_EQ(fromOther, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InCallback,
    ::testing::Values(InCallbackCase{"StopItself", true, false, false, false, false},
                      InCallbackCase{"CloseItself", false, true, false, false, false},
                      InCallbackCase{"StopAndCloseItself", true, true, false, false, false},
                      InCallbackCase{"CloseAndReopenItself", false, true, true, false, false},
                      InCallbackCase{"StopTheOther", false, false, false, true, false},
                      InCallbackCase{"CloseTheOther", false, false, false, false, true},
                      InCallbackCase{"CloseItselfAndTheOther", false, true, false, false, true}),
    test::ParamName());

// ---------------------------------------------------------------------------
// Four host threads wait for closed devices over and over while two others
// open, start, feed and close devices: every wait returns, and once the
// closers are done nothing is left queued.

TEST_F(Stress, EveryWaiterForClosedDevicesReturns) {
    Watchdog watchdog("the waiters", std::chrono::seconds(60));
    // The waiters wait once after each close (a wait with nothing queued
    // returns at once and would only spin).
    std::mutex closedMutex;
    std::condition_variable closed;
    int closes = 0;  // guarded by closedMutex
    bool closing = true;
    std::atomic<int> waits{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < 4; ++w)
        waiters.emplace_back([&] {
            int seen = 0;
            for (;;) {
                bad += waitClosed() != BACKEND_OK;
                ++waits;
                std::unique_lock<std::mutex> lock(closedMutex);
                closed.wait(lock, [&] { return closes != seen || !closing; });
                if (!closing) return;
                seen = closes;
            }
        });
    std::vector<std::thread> closers;
    for (int i = 0; i < 2; ++i)
        closers.emplace_back([&, i] {
            Budget budget(300, std::chrono::seconds(8));
            for (; budget.more(); budget.done()) {
                const uint32_t context = uint32_t(budget.rounds());
                bad += openMic(i, context) != BACKEND_OK;
                bad += startMic(i, context) != BACKEND_OK;
                if (context % 2) feed(i);
                bad += closeMic(i, context) != BACKEND_OK;
                {
                    std::lock_guard<std::mutex> guard(closedMutex);
                    ++closes;
                }
                closed.notify_all();
            }
        });
    for (std::thread& closer : closers) closer.join();
    {
        std::lock_guard<std::mutex> guard(closedMutex);
        closing = false;
    }
    closed.notify_all();
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(waitClosed(), BACKEND_OK);
    EXPECT_EQ(was()->deleteList().pendingCount(), 0u);
    EXPECT_EQ(bad.load(), 0);
    for (int i = 0; i < 2; ++i)
        for (const fake::Endpoint::StreamInfo& stream : mic[i]->streams())
            EXPECT_TRUE(stream.released);
    std::printf("[ figures  ] %d closes, %d waits returned (%zu waited for a drain), "
                "%zu deliveries\n",
                closes, waits.load(), host.logsStartingWith("Waiting for device").size(),
                host.deliveryCount());
}

// ---------------------------------------------------------------------------
// finalize while capture callbacks, endpoint events and deletions are in
// flight, many times, the moment of the finalize varied: it returns 0,
// nothing reaches the host after it returned, and threads, handles and
// fake objects are back at baseline.

TEST(StressFinalize, WhileCallbacksEventsAndDeletionsAreInFlight) {
    auto run = [](Rig<StressHost>& rig, bool warmUp) {
        rig.finalize();  // each round makes its own backend
        std::atomic<bool> finalized{false};
        std::atomic<int> late{0};
        rig.host.onEachDelivery([&](const devtest::Delivery&) { late += finalized.load(); });
        rig.host.onEachEvent([&](const test::DeviceEvent&) { late += finalized.load(); });
        int failures = 0;
        auto round = [&](int r) {
            finalized = false;
            bool ok = rig.initialize();
            ok = ok && rig.openMic(0, r) == BACKEND_OK && rig.startMic(0, r) == BACKEND_OK &&
                 rig.openMic(1, r) == BACKEND_OK && rig.startMic(1, r) == BACKEND_OK;
            for (int k = 0; k < r % 4; ++k)
                rig.engine.notifyDeviceAdded(L"ep" + std::to_wstring(k),
                                             fake::From::EngineThreadNoWait);
            for (int k = 0; k <= r % 3; ++k) rig.feed(k % 2);
            if (r % 2) ok = rig.closeMic(1, r) == BACKEND_OK && ok;
            // Varied moments: from at once to about r % 7 x 50 us later.
            LARGE_INTEGER frequency, start, now;
            QueryPerformanceFrequency(&frequency);
            QueryPerformanceCounter(&start);
            const LONGLONG spin = frequency.QuadPart / 20000 * (r % 7);
            do QueryPerformanceCounter(&now);
            while (now.QuadPart - start.QuadPart < spin);
            ok = rig.finalize() && ok;
            finalized = true;
            rig.engine.waitForNotifications();
            if (!ok && ++failures <= 5) ADD_FAILURE() << "round " << r << " failed";
        };
        const int threads = test::processThreads();
        const int64_t cpuBefore = processCpuMs();
        // A warm-up of many rounds: the first contention on a lock of the
        // runtime's own (thread creation under load) makes a handle that
        // stays for the life of the process.
        Budget budget(warmUp ? 100 : 1000, std::chrono::seconds(20));
        for (; budget.more() && failures == 0; budget.done()) round(budget.rounds());
        EXPECT_EQ(late.load(), 0);
        EXPECT_EQ(test::processThreads(), threads);
        if (warmUp) return;
        std::printf("[ figures  ] %d finalizes in %.1f s, %zu deliveries, %zu events, "
                    "CPU %lld ms\n",
                    budget.rounds(), budget.seconds(), rig.host.deliveryCount(),
                    rig.host.events().size(), static_cast<long long>(processCpuMs() - cpuBefore));
    };
    const auto [baseline, after] = countedAround<StressHost>(run);
    printCounts("before the rounds", baseline);
    printCounts("after the rounds", after);
    EXPECT_EQ(after, baseline);
}

// ---------------------------------------------------------------------------
// The echo reference attached, replaced and detached in a tight loop while
// the microphone streams and loopback audio flows: every echo record the
// capture callback gets is whole frames (numbered, in order) of the echo
// reference attached at that moment, or there is none; threads, handles
// and fake objects are back at baseline.

TEST(StressEcho, AttachReplaceDetachInATightLoop) {
    using EchoRig = Rig<echotest::EchoHost>;
    auto run = [](EchoRig& rig, bool warmUp) {
        rig.addEndpoints(1, 1);
        rig.speaker[0]->setDevicePeriod(20000, 20000);  // the echo loop polls every ms
        rig.openAndStartMic(0, 1);
        const std::string echoId = speakerId(0);
        ASSERT_EQ(rig.associate(0, 1, echoId.c_str()), 1);
        ASSERT_EQ(rig.associate(0, 1, nullptr), 0);
        ASSERT_EQ(rig.waitClosed(), BACKEND_OK);
        const int threads = test::processThreads();
        const int objects = rig.engine.liveObjects();

        // Written by the test only while it holds the DSP lock, read in
        // the callback, which runs under it.
        int64_t current = 0;
        std::mutex problemsMutex;
        std::vector<std::string> problems;
        std::atomic<size_t> echoRecords{0};
        std::atomic<bool> done{false};
        std::thread microphone, loopbackFeed;
        // Ends the streams, then the threads, before the locals they use go.
        struct Stop {
            EchoRig& rig;
            std::atomic<bool>& done;
            std::thread& a;
            std::thread& b;
            ~Stop() {
                done = true;
                if (a.joinable()) a.join();
                if (b.joinable()) b.join();
                rig.finalize();
            }
        } stop{rig, done, microphone, loopbackFeed};
        rig.host.onEachDelivery([&](const echotest::Delivery& d) {
            if (!d.echo) return;
            ++echoRecords;
            std::string problem;
            if (d.echoContextId != current)
                problem = "echo " + std::to_string(d.echoContextId) + " while " +
                          std::to_string(current) + " is attached";
            else if (d.echoFrames == 0 || d.echoFrames > echotest::kRingFrames)
                problem = "echo frames " + std::to_string(d.echoFrames);
            uint32_t previous = 0;
            for (uint32_t f = 0; problem.empty() && f < d.echoFrames; ++f) {
                uint32_t left, right;
                std::memcpy(&left, &d.echoBytes[size_t(f) * kFrameBytes], 4);
                std::memcpy(&right, &d.echoBytes[size_t(f) * kFrameBytes + 4], 4);
                if (left != right || left <= previous)
                    problem = "frame " + std::to_string(f) + " reads " + std::to_string(left) +
                              "/" + std::to_string(right) + " after " + std::to_string(previous);
                previous = left;
            }
            if (!problem.empty()) {
                std::lock_guard<std::mutex> guard(problemsMutex);
                problems.push_back(problem);
            }
        });
        microphone = std::thread([&] {
            while (!done.load()) {
                rig.feed(0, 10);
                rig.engine.waitUntil(
                    [&] { return rig.mic[0]->pendingPackets() == 0 || done.load(); },
                    std::chrono::seconds(2));
            }
        });
        loopbackFeed = std::thread([&] {
            uint32_t next = 1;  // frame numbers of the loopback audio
            while (!done.load()) {
                if (rig.speaker[0]->pendingPackets() < 2) {
                    rig.speaker[0]->queuePacket(Packet{48, 0, echotest::numberedFrames(48, next)});
                    next += 48;
                } else {
                    rig.engine.waitUntil(
                        [&] { return rig.speaker[0]->pendingPackets() < 2 || done.load(); },
                        std::chrono::milliseconds(20));
                }
            }
        });

        // Attach, replace, detach, over and over; every fourth operation
        // lets an echo record through first (or gives up after 200 ms).
        int failures = 0;
        Budget budget(warmUp ? 30 : 3000, std::chrono::seconds(8));
        for (; budget.more() && failures == 0; budget.done()) {
            const bool detachNow = budget.rounds() % 3 == 2;
            if (budget.rounds() % 4 == 3) {
                const size_t seen = echoRecords.load();
                rig.host.waitUntil([&] { return echoRecords.load() > seen; },
                                   std::chrono::milliseconds(200));
            }
            DspHold hold(rig.backend);
            const int64_t number = rig.associate(0, 1, detachNow ? nullptr : echoId.c_str());
            if (number < 0 && ++failures) ADD_FAILURE() << "operation " << budget.rounds();
            current = std::max<int64_t>(number, 0);
        }
        done = true;
        microphone.join();
        loopbackFeed.join();
        ASSERT_EQ(rig.associate(0, 1, nullptr), 0);
        ASSERT_EQ(rig.waitClosed(), BACKEND_OK);
        {
            std::lock_guard<std::mutex> guard(problemsMutex);
            for (size_t i = 0; i < problems.size() && i < 10; ++i) ADD_FAILURE() << problems[i];
            EXPECT_TRUE(problems.empty()) << problems.size() << " bad echo records";
        }
        EXPECT_EQ(test::processThreads(), threads);
        EXPECT_EQ(rig.engine.liveObjects(), objects) << rig.engine.leakReport();
        for (const fake::Endpoint::StreamInfo& stream : rig.speaker[0]->streams())
            EXPECT_TRUE(stream.released);
        if (warmUp) return;
        EXPECT_GT(echoRecords.load(), 0u);
        std::printf("[ figures  ] %d echo operations in %.1f s, %zu deliveries, %zu with echo, "
                    "%d loopback packets taken\n",
                    budget.rounds(), budget.seconds(), rig.host.deliveryCount(),
                    echoRecords.load(), rig.speaker[0]->packetsConsumed());
    };
    const auto [baseline, after] = countedAround<echotest::EchoHost>(run);
    printCounts("before the operations", baseline);
    printCounts("after the operations", after);
    EXPECT_EQ(after, baseline);
}

// ---------------------------------------------------------------------------
// A storm of endpoint notifications from four threads, one in 100 without an
// endpoint id, racing finalize: each sender's events arrive in the order it
// sent them, each once, as an unbroken first part of what it sent (finalize
// may drop the rest); the ones without id never; none after finalize
// returned. Also while the engine keeps calling the detached client.

struct StormCase {
    const char* name;
    size_t finalizeAfter;  // events delivered before finalize is called
    bool engineKeepsClient;
};

class Storm : public fake::EngineTest, public ::testing::WithParamInterface<StormCase> {};

TEST_P(Storm, EachSendersEventsArriveInOrderOnceUntilFinalize) {
    constexpr int kSenders = 4, kPerSender = 2500;
    const StormCase c = GetParam();
    Watchdog watchdog(c.name, std::chrono::seconds(60));
    test::HostRecorder host;
    std::atomic<bool> finalizing{false};
    std::atomic<bool> finalized{false};
    std::atomic<int> late{0};
    std::atomic<int> duringFinalize{0};
    host.onEachEvent([&](const test::DeviceEvent&) {
        late += finalized.load();
        duringFinalize += finalizing.load();
    });
    if (c.engineKeepsClient) engine.keepNotificationClients();
    void* backend = nullptr;
    ASSERT_EQ(kvosoundbackend_initialize(&backend, &host.callbacks()), BACKEND_OK);

    std::atomic<int> ready{0};
    std::vector<std::thread> senders;
    for (int k = 0; k < kSenders; ++k)
        senders.emplace_back([&, k] {
            ++ready;
            while (ready.load() < kSenders) SwitchToThread();
            for (int i = 0; i < kPerSender; ++i) {
                if (i % 100 == 99)
                    engine.notifyDefaultDeviceChanged(eCapture, eCommunications, std::nullopt,
                                                      fake::From::CallerThread);
                else
                    engine.notifyDeviceAdded(
                        L"s" + std::to_wstring(k) + L"-" + std::to_wstring(i),
                        fake::From::CallerThread);
            }
        });
    host.waitForEvents(c.finalizeAfter);
    finalizing = true;
    EXPECT_EQ(kvosoundbackend_finalize(backend), BACKEND_OK);
    finalized = true;
    for (std::thread& sender : senders) sender.join();
    if (c.engineKeepsClient) engine.releaseKeptClients();

    std::vector<int> next(kSenders, 0);  // each sender's next expected index
    int problems = 0;
    for (const test::DeviceEvent& event : host.events()) {
        int k = -1, i = -1;
        if (event.kind != DEVICE_EVENT_DEVICE_ADDED ||
            std::sscanf(event.id.c_str(), "s%d-%d", &k, &i) != 2 || k < 0 || k >= kSenders) {
            if (++problems <= 5) ADD_FAILURE() << "stray event " << event.id;
            continue;
        }
        if (i != next[k] && ++problems <= 5)
            ADD_FAILURE() << "sender " << k << ": event " << i << " where " << next[k]
                          << " was due";
        next[k] = i + 1;
        if (next[k] % 100 == 99) ++next[k];  // the one without id
    }
    EXPECT_EQ(problems, 0);
    EXPECT_EQ(late.load(), 0);
    EXPECT_GE(host.events().size(), c.finalizeAfter);
    // finalize lets the event thread empty its queue first, which a storm
    // keeps filling: the figure shows how much came while finalize waited.
    std::printf("[ figures  ] %d events sent, %zu delivered (finalize asked after %zu), "
                "%d of them while finalize ran\n",
                kSenders * kPerSender, host.events().size(), c.finalizeAfter,
                duringFinalize.load());
}

INSTANTIATE_TEST_SUITE_P(
    Moments, Storm,
    ::testing::Values(StormCase{"AtOnce", 0, false}, StormCase{"AfterAFifth", 2000, false},
                      StormCase{"AfterHalf", 5000, false}, StormCase{"NearTheEnd", 9000, false},
                      StormCase{"AtOnceClientKept", 0, true},
                      StormCase{"AfterHalfClientKept", 5000, true}),
    test::ParamName());

}  // namespace

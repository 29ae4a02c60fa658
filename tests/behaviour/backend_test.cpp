// The backend object: construction and its failures, the DSP lock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "behaviour/forwarding_services.h"
#include "core/platform.h"
#include "core/raii.h"
#include "device/dsp_acquisition.h"
#include "fake/fake_fixture.h"
#include "sound_backend.h"
#include "support/capture_stream.h"
#include "support/host_recorder.h"
#include "support/param_name.h"
#include "support/test_hooks.h"
#include "support/wait_limit.h"

namespace {

class Backend : public fake::EngineTest {
protected:
    test::HostRecorder host;
};

bool signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Whether an auto-reset event is signalled, leaving it so (no other thread
// waits on it meanwhile).
bool peek(HANDLE event) {
    if (!signalled(event)) return false;
    SetEvent(event);
    return true;
}

// Runs `body` on another thread and waits for it.
template <class Body>
void onOtherThread(Body body) {
    std::thread thread(body);
    thread.join();
}

TEST_F(Backend, InitializeRegistersAndFinalizeLeavesNothing) {
    engine.addEndpoint({.id = L"mic", .flow = eCapture});
    void* backend = nullptr;
    ASSERT_EQ(kvosoundbackend_initialize(&backend, &host.callbacks()), 0);
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(engine.registeredClients(), 1);
    std::vector<fake::CallRecord> created = engine.calls(fake::Call::CreateEnumerator);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].argument, static_cast<uint64_t>(CLSCTX_ALL));
    EXPECT_EQ(kvosoundbackend_finalize(backend), 0);
    EXPECT_EQ(engine.registeredClients(), 0);
}

TEST_F(Backend, InitializeWithNullArgumentsConstructsNothing) {
    void* backend = reinterpret_cast<void*>(1);
    EXPECT_EQ(kvosoundbackend_initialize(&backend, nullptr), BACKEND_INIT_WAS_IMPL);
    EXPECT_EQ(backend, nullptr);
    EXPECT_EQ(kvosoundbackend_initialize(nullptr, &host.callbacks()), BACKEND_INIT_WAS_IMPL);
    EXPECT_EQ(engine.callCount(fake::Call::CreateEnumerator), 0);
}

TEST_F(Backend, NoEnumeratorMeansNoBackend) {
    engine.failOn(fake::Call::CreateEnumerator, REGDB_E_CLASSNOTREG);
    void* backend = reinterpret_cast<void*>(1);
    test::CaptureStream err(stderr);
    EXPECT_EQ(kvosoundbackend_initialize(&backend, &host.callbacks()), BACKEND_INIT_WAS_IMPL);
    EXPECT_EQ(backend, nullptr);
    EXPECT_EQ(err.text(), "Error getting IMMDeviceEnumerator\n");
    EXPECT_EQ(engine.registeredClients(), 0);
}

struct ConstructionFault {
    const char* name;
    was::FaultPoint point;
    const char* stderrLine;
    bool enumeratorCreated;
};

class BackendConstruction : public Backend,
                            public ::testing::WithParamInterface<ConstructionFault> {};

// Without any one of its events or its event thread the backend would
// leave device threads waiting on a null handle or events undelivered.
TEST_P(BackendConstruction, MissingMachineryFailsInitialize) {
    const ConstructionFault fault = GetParam();
    was::armFault(fault.point);
    void* backend = reinterpret_cast<void*>(1);
    test::CaptureStream err(stderr);
    EXPECT_EQ(kvosoundbackend_initialize(&backend, &host.callbacks()), BACKEND_INIT_WAS_IMPL);
    EXPECT_EQ(backend, nullptr);
    EXPECT_EQ(err.text(), std::string(fault.stderrLine) + "\n");
    EXPECT_EQ(engine.callCount(fake::Call::CreateEnumerator), fault.enumeratorCreated ? 1 : 0);
    EXPECT_EQ(engine.registeredClients(), 0);
    // The next backend is whole again.
    ASSERT_EQ(kvosoundbackend_initialize(&backend, &host.callbacks()), 0);
    EXPECT_EQ(kvosoundbackend_finalize(backend), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BackendConstruction,
    ::testing::Values(
        ConstructionFault{"WakeEvent", was::FaultPoint::CreateEventWake, "Error int CreateEvent", false},
        ConstructionFault{"DspFreeEvent", was::FaultPoint::CreateEventDspFree, "Error int CreateEvent", false},
        ConstructionFault{"EventThread", was::FaultPoint::CreateEventThread, "Error creating the event thread",
                          true}),
    test::ParamName());

TEST_F(Backend, DspLockCountsHolds) {
    was::WAS backend(&host.callbacks());
    ASSERT_TRUE(backend.usable());
    EXPECT_EQ(backend.unlockDSP(), 0);  // nothing held: nothing changes
    EXPECT_EQ(backend.dspLockCount(), 0);
    EXPECT_EQ(backend.lockDSP(), 0);
    EXPECT_EQ(backend.dspLockCount(), 1);
    EXPECT_EQ(backend.lockDSP(), 0);
    EXPECT_EQ(backend.dspLockCount(), 2);
    EXPECT_EQ(backend.unlockDSP(), 0);
    EXPECT_EQ(backend.dspLockCount(), 1);
    EXPECT_EQ(backend.unlockDSP(), 0);
    EXPECT_EQ(backend.dspLockCount(), 0);
}

// With nobody waiting for the lock, taking and releasing it makes no event
// call: dspFreeEvent stays as it was, signalled or not.
TEST_F(Backend, AnUncontendedLockLeavesTheFreeEventAlone) {
    was::WAS backend(&host.callbacks());
    ASSERT_TRUE(backend.usable());
    HANDLE freeEvent = backend.dspFreeEvent();
    EXPECT_FALSE(peek(freeEvent));  // not signalled at construction
    for (bool initially : {false, true}) {
        SCOPED_TRACE(initially ? "signalled" : "not signalled");
        initially ? SetEvent(freeEvent) : ResetEvent(freeEvent);
        backend.lockDSP();
        EXPECT_EQ(peek(freeEvent), initially);
        backend.unlockDSP();
        EXPECT_EQ(peek(freeEvent), initially);
        ASSERT_TRUE(backend.tryLockDSP());
        EXPECT_EQ(peek(freeEvent), initially);
        backend.unlockDSP();
        EXPECT_EQ(peek(freeEvent), initially);
    }
}

// Device loops waiting for the lock sleep on dspFreeEvent. Taking the lock
// never touches the event, whichever way it is taken (the host blocking, a
// device thread trying) and whatever a release left in it; the last
// release signals it once, and it is auto-reset: of two waiters one wakes
// per release, so that the waiters do not all wake, find the lock taken by
// the first and go back to sleep (under Wine each wake and each event call
// is a round trip to the wineserver: 64 devices made a convoy of them).
TEST_F(Backend, TheLastReleaseWakesOneWaiterAndTakingTheLockLeavesTheEventAlone) {
    struct Way {
        const char* name;
        bool (*take)(was::WAS&);
    };
    const Way ways[] = {
        {"lockDSP", [](was::WAS& b) { return b.lockDSP() == 0; }},
        {"tryLockDSP", [](was::WAS& b) { return b.tryLockDSP(); }},
    };
    was::WAS backend(&host.callbacks());
    ASSERT_TRUE(backend.usable());
    HANDLE freeEvent = backend.dspFreeEvent();
    backend.enterDspWait();  // two device loops wait for the lock
    backend.enterDspWait();
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        for (bool leftSignalled : {false, true}) {
            SCOPED_TRACE(leftSignalled ? "left signalled" : "left unsignalled");
            leftSignalled ? SetEvent(freeEvent) : ResetEvent(freeEvent);
            was::Handle held(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            was::Handle releaseOne(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            was::Handle releasedOne(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            was::Handle releaseAll(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            bool taken = false;
            std::thread holder([&] {
                taken = way.take(backend) && way.take(backend);  // held twice
                SetEvent(held.Get());
                WaitForSingleObject(releaseOne.Get(), INFINITE);
                if (taken) backend.unlockDSP();
                SetEvent(releasedOne.Get());
                WaitForSingleObject(releaseAll.Get(), INFINITE);
                if (taken) backend.unlockDSP();
            });
            ASSERT_EQ(WaitForSingleObject(held.Get(), INFINITE), WAIT_OBJECT_0);
            EXPECT_TRUE(taken);
            EXPECT_FALSE(backend.tryLockDSP());
            EXPECT_EQ(peek(freeEvent), leftSignalled);
            ResetEvent(freeEvent);
            SetEvent(releaseOne.Get());
            ASSERT_EQ(WaitForSingleObject(releasedOne.Get(), INFINITE), WAIT_OBJECT_0);
            EXPECT_FALSE(peek(freeEvent));  // still held once
            SetEvent(releaseAll.Get());
            EXPECT_EQ(WaitForSingleObject(freeEvent, test::kWaitLimitMs), WAIT_OBJECT_0);
            holder.join();
            EXPECT_FALSE(signalled(freeEvent));  // one waiter woken, not both
            EXPECT_EQ(backend.dspLockCount(), 0);
        }
    }
    backend.leaveDspWait();
    backend.leaveDspWait();
    EXPECT_EQ(backend.dspWaiterCount(), 0);
}

// The backend as a device loop sees it, counting the loop's waits.
class CountingServices : public test::ForwardingServices {
public:
    using ForwardingServices::ForwardingServices;
    bool tryLockDSP() override {
        const bool taken = backend_.tryLockDSP();
        if (afterTry) afterTry(taken);
        return taken;
    }
    void enterDspWait() override {
        if (beforeRegistering) beforeRegistering();
        backend_.enterDspWait();
        ++waits;
    }

    std::atomic<int> waits{0};
    std::function<void()> beforeRegistering;  // runs in enterDspWait
    std::function<void(bool taken)> afterTry;  // runs in tryLockDSP
};

// Another thread that takes the DSP lock and holds it until release().
class LockHolder {
public:
    explicit LockHolder(was::WAS& backend)
        : thread_([this, &backend] {
              backend.lockDSP();
              SetEvent(held_.Get());
              WaitForSingleObject(release_.Get(), INFINITE);
              backend.unlockDSP();
              SetEvent(released_.Get());
          }) {}
    ~LockHolder() {
        release();
        join();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool waitHeld() {
        return WaitForSingleObject(held_.Get(), test::kWaitLimitMs) == WAIT_OBJECT_0;
    }
    void release() { SetEvent(release_.Get()); }
    // Until the lock is let go.
    bool waitReleased() {
        return WaitForSingleObject(released_.Get(), test::kWaitLimitMs) == WAIT_OBJECT_0;
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    was::Handle held_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    was::Handle release_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    was::Handle released_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::thread thread_;
};

// The holder lets go after the loop's last failed try and before the loop
// counts itself in: the release signals nobody, and only the try that
// follows the registration finds the lock free. A loop that went straight
// to the wait would sleep until the 5 s time-out and write its line.
TEST_F(Backend, AReleaseJustBeforeTheLoopCountsItselfInIsNotMissed) {
    was::WAS backend(&host.callbacks());
    ASSERT_TRUE(backend.usable());
    CountingServices services(backend);
    LockHolder holder(backend);
    ASSERT_TRUE(holder.waitHeld());
    services.beforeRegistering = [&] {
        holder.release();
        holder.waitReleased();
    };
    was::Handle command(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    EXPECT_EQ(was::acquireDspLock(services, command.Get(), "late",
                                  {"late callbackWaits2 wait ", 10000}),
              was::DspAcquisition::Locked);
    holder.join();
    EXPECT_EQ(services.waits.load(), 1);
    EXPECT_TRUE(host.logsStartingWith("late callbackWaits2").empty());
    EXPECT_EQ(backend.unlockDSP(), 0);
    EXPECT_EQ(backend.dspLockCount(), 0);
}

// The loop counts itself in while the holder's last release has read the
// waiter count (none yet) and still holds the lock: the count waits for
// that release to end, and the try after it finds the lock free. A count
// made beside the release would let the loop try, find the lock still
// held and sleep through a release that signals nobody, until the wait's
// 5 s time-out writes its line. The release is held at that point for as
// long as the loop needs to try after its count, or briefly where the
// count waits for it.
TEST_F(Backend, AReleaseWhileTheLoopCountsItselfInIsNotMissed) {
    was::WAS backend(&host.callbacks());
    ASSERT_TRUE(backend.usable());
    CountingServices services(backend);
    was::Handle deciding(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    was::Handle counting(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    was::Handle triedAfterCount(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> holdRelease{true};
    test::ScopedHook hook(was::HookPoint::DspReleaseDecided, [&] {
        if (!holdRelease.exchange(false)) return;
        SetEvent(deciding.Get());
        WaitForSingleObject(counting.Get(), 20000);
        WaitForSingleObject(triedAfterCount.Get(), 500);
    });
    LockHolder holder(backend);
    ASSERT_TRUE(holder.waitHeld());
    services.beforeRegistering = [&] {
        holder.release();
        WaitForSingleObject(deciding.Get(), INFINITE);
        SetEvent(counting.Get());
    };
    services.afterTry = [&](bool taken) {
        if (services.waits.load() > 0 && !taken) SetEvent(triedAfterCount.Get());
    };
    was::Handle command(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    EXPECT_EQ(was::acquireDspLock(services, command.Get(), "counting",
                                  {"counting callbackWaits2 wait ", 10000}),
              was::DspAcquisition::Locked);
    holder.join();
    EXPECT_FALSE(holdRelease.load()) << "the release never came to its decision";
    EXPECT_EQ(services.waits.load(), 1);
    EXPECT_TRUE(host.logsStartingWith("counting callbackWaits2").empty());
    EXPECT_EQ(backend.unlockDSP(), 0);
    EXPECT_EQ(backend.dspWaiterCount(), 0);
}

// Two device loops take the lock as they do for every packet while the
// host blocks on it, each holding it for a random while: mostly a few
// microseconds, which the loops' yields outlast, sometimes a millisecond,
// which sends them into the wait. Nobody is ever inside with another, and
// no waiter sleeps through the release meant for it: a missed signal
// would end only at the wait's 5 s time-out, which writes a line (the
// 1 ms poll of every hundredth attempt is far off: a loop waits once or
// twice per hold).
TEST_F(Backend, HammeredLockHasOneHolderAndLosesNoWaiter) {
    was::WAS backend(&host.callbacks());
    ASSERT_TRUE(backend.usable());
    CountingServices services(backend);
    constexpr int kRounds = 1500;
    const was::DspWaitNames names = {"hammer callbackWaits2 wait ", 10000};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> stops{0};
    auto hold = [&](std::mt19937& random) {
        if (inside.fetch_add(1) != 0) ++overlaps;
        const unsigned kind = random() % 20;
        if (kind == 0) {
            Sleep(1);
        } else {
            for (unsigned spins = random() % 2000; spins != 0; --spins)
                YieldProcessor();
        }
        inside.fetch_sub(1);
    };
    was::Handle command(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto device = [&](unsigned seed) {
        std::mt19937 random(seed);
        for (int i = 0; i < kRounds; ++i) {
            if (was::acquireDspLock(services, command.Get(), "hammer", names) !=
                was::DspAcquisition::Locked) {
                ++stops;
                return;
            }
            hold(random);
            services.unlockDSP();
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(device, 1u);
    threads.emplace_back(device, 2u);
    threads.emplace_back([&] {
        std::mt19937 random(3);
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(backend.lockDSP(), 0);
            hold(random);
            backend.unlockDSP();
        }
    });
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(stops.load(), 0);
    EXPECT_GT(services.waits.load(), 0) << "the holds never sent a loop into the wait";
    EXPECT_TRUE(host.logsStartingWith("hammer callbackWaits2").empty());
    EXPECT_EQ(backend.dspLockCount(), 0);
    EXPECT_EQ(backend.dspWaiterCount(), 0);
}

TEST_F(Backend, TryLockFailsWhileAnotherThreadHoldsTheLock) {
    was::WAS backend(&host.callbacks());
    ASSERT_TRUE(backend.usable());
    backend.lockDSP();
    bool taken = true;
    onOtherThread([&] { taken = backend.tryLockDSP(); });
    EXPECT_FALSE(taken);
    EXPECT_TRUE(backend.tryLockDSP());  // recursive for the holder
    EXPECT_EQ(backend.dspLockCount(), 2);
    backend.unlockDSP();
    backend.unlockDSP();
    onOtherThread([&] {
        taken = backend.tryLockDSP();
        if (taken) backend.unlockDSP();
    });
    EXPECT_TRUE(taken);
}

// A thread that does not hold the lock cannot release it: the holder's
// section stays intact and later lockDSP calls still work.
TEST_F(Backend, UnlockByANonHolderChangesNothing) {
    was::WAS backend(&host.callbacks());
    ASSERT_TRUE(backend.usable());
    backend.lockDSP();
    onOtherThread([&] { EXPECT_EQ(backend.unlockDSP(), 0); });
    EXPECT_EQ(backend.dspLockCount(), 1);
    bool taken = true;
    onOtherThread([&] { taken = backend.tryLockDSP(); });
    EXPECT_FALSE(taken);
    backend.unlockDSP();
    EXPECT_EQ(backend.dspLockCount(), 0);
    onOtherThread([&] {
        EXPECT_EQ(backend.lockDSP(), 0);
        EXPECT_EQ(backend.unlockDSP(), 0);
    });
    EXPECT_EQ(backend.dspLockCount(), 0);
}

TEST_F(Backend, DeviceOperationsPassTheLockTestWheneverSomeThreadHoldsIt) {
    void* handle = nullptr;
    ASSERT_EQ(kvosoundbackend_initialize(&handle, &host.callbacks()), 0);
    auto* backend = static_cast<was::WAS*>(handle);
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    std::thread holder([&] {
        backend->lockDSP();
        held.store(true);
        test::pollUntil([&] { return release.load(); });
        backend->unlockDSP();
    });
    ASSERT_TRUE(test::pollUntil([&] { return held.load(); }));
    // Not the holder, but the count is above 0: the check after the lock
    // test is reached.
    EXPECT_EQ(kvosoundbackend_closeDevice(handle, 1, "x", 1), BACKEND_DEVICE_NOT_OPEN);
    release.store(true);
    holder.join();
    EXPECT_EQ(kvosoundbackend_closeDevice(handle, 1, "x", 1), BACKEND_CALL_OUT_OF_ORDER);
    EXPECT_EQ(kvosoundbackend_finalize(handle), 0);
}

TEST_F(Backend, EnterLinesAreLoggedBeforeAnyCheck) {
    void* backend = nullptr;
    ASSERT_EQ(kvosoundbackend_initialize(&backend, &host.callbacks()), 0);
    uint32_t x;
    kvosoundbackend_openDevice(backend, 9, "dev", 1, &x, &x, &x, &x);
    kvosoundbackend_closeDevice(backend, 9, "dev", 1);
    kvosoundbackend_startDevice(backend, 9, "dev", 1);
    kvosoundbackend_stopDevice(backend, 9, "dev", 1);
    kvosoundbackend_associateAECDevice(backend, "dev", nullptr, 1, nullptr, nullptr, nullptr,
                                       nullptr);
    std::vector<std::string> messages;
    for (const test::LogLine& line : host.logs()) {
        EXPECT_EQ(line.source, "dev");
        EXPECT_EQ(line.level, LOG_LEVEL_DEBUG);
        messages.push_back(line.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "WAS::openDevice-enter", "WAS::closeDevice-enter",
                            "WAS::startDevice-enter", "WAS::stopDevice-enter",
                            "WAS::associateAECDevice-enter"}));
    EXPECT_EQ(kvosoundbackend_finalize(backend), 0);
}

}  // namespace

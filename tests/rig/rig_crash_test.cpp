// A test program that dies on purpose, once per way a test program can die.
// Every case is disabled: only the rig's own check (rig_check.sh) runs them,
// one at a time, through the runner of each test tier, and passes when the
// runner reports every one of them as failed.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "fake/fake_engine.h"
#include "sound_backend.h"
#include "crashguard/crash_guard.h"

namespace {

// Read through a volatile pointer, so that the compiler keeps the fault.
int* volatile nowhere = nullptr;

void pageFault() { *nowhere = 1; }

// A thread that waits for ever, as the fake engine's and the plug-in's
// threads do while a test runs: with one of them alive, Wine's automatic
// debugger ended a crashed process with status 0.
class WaitingThread {
public:
    WaitingThread() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        thread_ = std::thread([this] { WaitForSingleObject(event_, INFINITE); });
    }
    ~WaitingThread() {
        SetEvent(event_);
        thread_.join();
        CloseHandle(event_);
    }

private:
    HANDLE event_;
    std::thread thread_;
};

// The control: a runner that fails everything would pass every other case.
TEST(Rig, DISABLED_Passes) { WaitingThread waiting; }

TEST(Rig, DISABLED_PageFaultInTestBody) { pageFault(); }

TEST(Rig, DISABLED_PageFaultWhileAThreadWaits) {
    WaitingThread waiting;
    pageFault();
}

TEST(Rig, DISABLED_PageFaultOnAnotherThread) {
    std::thread([] { pageFault(); }).join();
}

// The road of the notifications test that crashed and passed: a backend
// on the fake engine (its event thread and deletion worker running), then
// a fault on the test's thread.
TEST(Rig, DISABLED_PageFaultWhileThePluginRuns) {
    fake::Engine engine;
    SoundBackendCallbacks callbacks{};
    void* backend = nullptr;
    ASSERT_EQ(kvosoundbackend_initialize(&backend, &callbacks), 0);
    pageFault();
    kvosoundbackend_finalize(backend);
}

struct FaultInTearDown : ::testing::Test {
    void TearDown() override { pageFault(); }
};
TEST_F(FaultInTearDown, DISABLED_PageFault) {}

TEST(Rig, DISABLED_ExceptionLeavesAThread) {
    std::thread([] { throw std::runtime_error("thrown on purpose"); }).join();
}

TEST(Rig, DISABLED_Abort) { std::abort(); }

// Ends the process with status 0 before the test finished: only the
// missing closing summary shows it.
TEST(Rig, DISABLED_ExitZeroBeforeTheEnd) { ExitProcess(0); }

// Without the crash guard: what remains is Wine's own handling, with the
// automatic debugger switched off for the tests' prefixes.
TEST(Rig, DISABLED_PageFaultWithoutTheGuard) {
    test::removeCrashGuard();
    WaitingThread waiting;
    pageFault();
}

}  // namespace

// The built DLL loaded, used and unloaded again and again, as a host that
// loads its sound backend on demand does: after one warm-up cycle (the
// first use of the system's audio keeps a few handles and threads for
// good), every further cycle leaves the process's threads and handles as
// it found them.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "sound_backend.h"
#include "support/leak_count.h"
#include "support/plugin_loader.h"

namespace {

// "[ figures  ] <what>: threads 12, handles 85"
inline void printCounts(const char* what, const test::ProcessCounts& counts) {
    std::printf("[ figures  ] %s: %s\n", what, test::describe(counts).c_str());
}

// One cycle; false (with what failed) when a step did.
bool cycle(std::string* failed) {
    test::Plugin p;
    *failed = p.load();
    if (!p.module) return false;
    SoundBackendCallbacks callbacks = {};
    callbacks.logCallback = [](void*, const char*, const char*, LogLevel) {};
    callbacks.deviceEventCallback = [](void*, uint32_t, const char*, uint32_t) {};
    void* backend = nullptr;
    bool ok = p.isSupported() == BACKEND_OK &&
              p.initialize(&backend, &callbacks) == BACKEND_OK && backend;
    if (backend) {
        int endpoints = 0;
        auto count = [](const SoundDeviceInfo*, void* context) { ++*static_cast<int*>(context); };
        ok = p.enumDevices(backend, DEVICE_DIRECTION_PLAYBACK, count, &endpoints) == BACKEND_OK && ok;
        ok = p.enumDevices(backend, DEVICE_DIRECTION_CAPTURE, count, &endpoints) == BACKEND_OK && ok;
        ok = p.lockDSP(backend) == BACKEND_OK && p.unlockDSP(backend) == BACKEND_OK && ok;
        ok = p.waitForClosedDevices(backend) == BACKEND_OK && ok;
        ok = p.finalize(backend) == BACKEND_OK && ok;
    }
    p.unload();
    if (!ok) *failed += " a call of the cycle failed";
    return ok;
}

TEST(LoadCycles, LoadInitialiseFinaliseUnloadLeavesNothingBehind) {
    std::string failed;
    ASSERT_TRUE(cycle(&failed)) << failed;
    const test::ProcessCounts baseline = test::processCounts();
    const auto start = std::chrono::steady_clock::now();
    constexpr int kCycles = 100;
    for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(cycle(&failed)) << "cycle " << i << ": " << failed;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const test::ProcessCounts after = test::processCounts();
    std::printf("[ figures  ] %d load/initialise/finalise/unload cycles in %.1f s\n", kCycles,
                seconds);
    printCounts("after the warm-up cycle", baseline);
    printCounts("after the cycles", after);
    EXPECT_EQ(after, baseline);
    EXPECT_EQ(GetModuleHandleW(L"windowsaudiosession_win64.dll"), nullptr);
}

}  // namespace

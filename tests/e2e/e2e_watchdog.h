// Bounds for plug-in calls that a fault could make hang, and control of the
// private PulseAudio server of scripts/audio-env.sh, for the end-to-end
// tests that fail streams or call back into the plug-in.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "e2e/e2e_unix_process.h"
#include "raii/raii.h"
#include "support/wait_limit.h"

namespace e2e {

// How long a plug-in call may take before the watchdog ends the test.
constexpr DWORD kWatchdogMs = 2 * test::kWaitLimitMs;

// Runs `call` on a thread of its own and waits for it; a call that does
// not return within kWatchdogMs ends the test program (exit status 4),
// since nothing after it could run.
inline void returnsWithin(const char* what, const std::function<void()>& call) {
    struct Job {
        const std::function<void()>* call;
        static DWORD WINAPI run(void* self) {
            (*static_cast<Job*>(self)->call)();
            return 0;
        }
    } job{&call};
    was::Handle thread(CreateThread(nullptr, 0, &Job::run, &job, 0, nullptr));
    ASSERT_TRUE(thread) << "no watchdog thread";
    if (WaitForSingleObject(thread.Get(), kWatchdogMs) != WAIT_OBJECT_0) {
        std::printf("watchdog: %s did not return within %lu s\n", what,
                    static_cast<unsigned long>(kWatchdogMs / 1000));
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 4);
    }
}

// `audio-env.sh pulse ACTION` (freeze, kill, start): 0 when done.
inline int pulse(const char* action) {
    const char* ctl = std::getenv("WAS_AUDIO_CTL");
    if (!ctl) return -1;
    return runUnix("bash '" + std::string(ctl) + "' pulse " + action,
                   "was-pulse-" + std::string(action), test::kWaitLimitMs);
}

// Starts the server again, if it was stopped, when it goes out of scope.
struct ServerBack {
    bool down = false;
    ~ServerBack() {
        if (down) {
            EXPECT_EQ(pulse("start"), 0) << "the server did not come back";
        }
    }
    int start() {
        down = false;
        return pulse("start");
    }
};

}  // namespace e2e

// How long a test waits for what the plug-in (or the fake engine) does.
// Generous: a wait that runs out means the thing never happened, also on a
// loaded machine with two cores. Checks that something does not happen
// use short waits of their own.
#pragma once

#include <windows.h>

#include <chrono>

namespace test {

inline constexpr std::chrono::milliseconds kWaitLimit{30000};
inline constexpr DWORD kWaitLimitMs = static_cast<DWORD>(kWaitLimit.count());

// For what gives no signal to wait on: looks at `condition` every `period`
// until it holds (true) or `limit` has passed (false, after a last look).
template <class Condition>
bool pollUntil(Condition condition, std::chrono::milliseconds limit = kWaitLimit,
               std::chrono::milliseconds period = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        Sleep(static_cast<DWORD>(period.count()));
    }
    return true;
}

}  // namespace test

/*
 * Reads the performance counter in raw ticks, converts ticks to microseconds, and reads the
 * calling thread's CPU time.
 */
#include "clock.h"

#include <windows.h>

namespace fakebench {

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

// Takes a difference of two now() values: at 10 MHz, 25 ticks give 2.5.
double microseconds(int64_t ticks) { return ticks * 1e6 / qpcFrequency(); }

// Returns 0 when the times can't be read.
uint64_t threadCpu() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    auto value = [](const FILETIME& t) {
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return value(kernel) + value(user);
}

}  // namespace fakebench

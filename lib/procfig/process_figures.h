// What a process can learn about itself under Wine as under Windows: its
// threads, its handles, its CPU time and its memory. Header-only (the
// library wasprocfig), shared by the reference host's soak command, the
// end-to-end tests and the test kit's leak accounting.
//
// Under Wine GetProcessHandleCount always reports 0, so handles are counted
// by probing every handle value with GetHandleInformation; Toolhelp thread
// snapshots count threads exactly.
#pragma once

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdint>
#include <vector>

#include "raii/raii.h"

namespace procfig {

// The ids of the process's threads; empty when no snapshot could be had.
inline std::vector<DWORD> threadIds() {
    std::vector<DWORD> ids;
    was::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return ids;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot.Get(), &entry); more;
         more = Thread32Next(snapshot.Get(), &entry)) {
        if (entry.th32OwnerProcessID == self) ids.push_back(entry.th32ThreadID);
    }
    return ids;
}

inline size_t threadCount() { return threadIds().size(); }

// Open handle values from 4 to `highest`. Handle values are multiples of
// 4 and the lowest free one is given out first.
inline size_t handleCount(uintptr_t highest = 0x20000) {
    size_t count = 0;
    for (uintptr_t value = 4; value <= highest; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

// The highest open handle value up to `highest`; 0 when there is none.
inline uintptr_t highestHandle(uintptr_t highest = 0x20000) {
    uintptr_t found = 0;
    for (uintptr_t value = 4; value <= highest; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) found = value;
    }
    return found;
}

inline double seconds(const FILETIME& time) {
    ULARGE_INTEGER v;
    v.LowPart = time.dwLowDateTime;
    v.HighPart = time.dwHighDateTime;
    return double(v.QuadPart) * 1e-7;
}

// Kernel plus user time of a thread of this process; < 0 when it cannot
// be read (the thread has ended, for instance).
inline double threadCpuSeconds(DWORD threadId) {
    was::Handle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId));
    FILETIME created, exited, kernel, user;
    if (!thread || !GetThreadTimes(thread.Get(), &created, &exited, &kernel, &user))
        return -1.0;
    return seconds(kernel) + seconds(user);
}

inline double processCpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return -1.0;
    return seconds(kernel) + seconds(user);
}

struct Memory {
    bool known = false;
    uint64_t privateBytes = 0;
    uint64_t workingSet = 0;
};

inline Memory memory() {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    Memory m;
    if (K32GetProcessMemoryInfo(GetCurrentProcess(),
                                reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof counters)) {
        m.known = true;
        m.privateBytes = counters.PrivateUsage;
        m.workingSet = counters.WorkingSetSize;
    }
    return m;
}

}  // namespace procfig

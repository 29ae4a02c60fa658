/*
 * Counts the process's threads and valid handle values and compares two such counts, to show
 * whether the work between them left something behind. takeBaseline must come before compare,
 * since it sets both the counts and the probe bound that compare uses.
 */
#include "support/leak_count.h"

#include <windows.h>
#include <tlhelp32.h>

namespace test {

int processThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry = {};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    int count = 0;
    const DWORD self = GetCurrentProcessId();
    // The snapshot lists the threads of the whole system, so each entry is matched against this
    // process's id.
    for (BOOL more = Thread32First(snapshot, &entry); more;
         more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == self;
    CloseHandle(snapshot);
    return count;
}

int openHandles(uintptr_t highest) {
    int count = 0;
    for (uintptr_t value = 4; value <= highest; value += 4) {
        DWORD flags = 0;
        count += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != FALSE;
    }
    return count;
}

uintptr_t highestHandle(uintptr_t highest) {
    uintptr_t found = 0;
    for (uintptr_t value = 4; value <= highest; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) found = value;
    }
    return found;
}

ProcessCounts processCounts(uintptr_t highest) {
    ProcessCounts counts;
    counts.threads = processThreads();
    counts.handles = openHandles(highest);
    return counts;
}

std::string describe(const ProcessCounts& counts) {
    return "threads " + std::to_string(counts.threads) + ", handles " +
           std::to_string(counts.handles);
}

void LeakAccount::takeBaseline() {
    probeLimit_ = kHandleProbeLimit;
    baseline_ = processCounts(probeLimit_);
    // With 0x200 as the highest handle the bound becomes 0x1200. It stays above every handle the
    // baseline counted, so the two counts remain comparable.
    probeLimit_ = highestHandle() + 4 * 1024;
}

std::string LeakAccount::compare() {
    const ProcessCounts now = last_ = processCounts(probeLimit_);
    if (now == baseline_) return {};
    return "threads " + std::to_string(baseline_.threads) + " -> " +
           std::to_string(now.threads) + ", handles " +
           std::to_string(baseline_.handles) + " -> " + std::to_string(now.handles);
}

}  // namespace test

/*
 * Counts the process's threads and handles through procfig and reports how two such counts differ.
 * LeakAccount::takeBaseline comes before compare, because it stores both the counts to compare
 * with and the bound up to which later handle probes go.
 */
#include "support/leak_count.h"

#include "procfig/process_figures.h"

namespace test {

int processThreads() {
    const size_t threads = procfig::threadCount();
    return threads == 0 ? -1 : static_cast<int>(threads);  // no snapshot
}

int openHandles(uintptr_t highest) {
    return static_cast<int>(procfig::handleCount(highest));
}

uintptr_t highestHandle(uintptr_t highest) { return procfig::highestHandle(highest); }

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
    // Back to the full range first, so that a repeated baseline is not counted under the earlier
    // bound.
    probeLimit_ = kHandleProbeLimit;
    baseline_ = processCounts(probeLimit_);
    // With 0x200 as the highest handle the bound becomes 0x1200.
    probeLimit_ = highestHandle() + 4 * 1024;
}

std::string LeakAccount::compare() {
    // Stored before the comparison, so last() is current also when nothing changed.
    const ProcessCounts now = last_ = processCounts(probeLimit_);
    if (now == baseline_) return {};
    return "threads " + std::to_string(baseline_.threads) + " -> " +
           std::to_string(now.threads) + ", handles " +
           std::to_string(baseline_.handles) + " -> " + std::to_string(now.handles);
}

}  // namespace test

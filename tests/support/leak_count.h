// What a test program holds of the process: its threads (a Toolhelp
// snapshot, exact under Wine) and its open kernel handles (probed one
// value at a time with GetHandleInformation: GetProcessHandleCount answers
// 0 under Wine). Handle values are multiples of 4 and the lowest free one
// is given out first, so probing the values up to a bound sees every
// handle a test could leak.
//
//   test::LeakAccount leaks;
//   ... one warm-up cycle (the first one creates what is made lazily) ...
//   leaks.takeBaseline();
//   ... a cycle that ends with everything finalised ...
//   std::string left = leaks.compare();   // empty, or both counts
//
// The fake engine's own objects and references are counted by the fake
// (fake::noLeaks in fake/fake_fixture.h).
#pragma once

#include <cstdint>
#include <string>

namespace test {

// Threads of this process now; -1 when no snapshot can be had.
int processThreads();

// Valid handle values from 4 to `highest`.
inline constexpr uintptr_t kHandleProbeLimit = 0x4000;
int openHandles(uintptr_t highest = kHandleProbeLimit);
// The highest valid handle value up to `highest` (0: none).
uintptr_t highestHandle(uintptr_t highest = kHandleProbeLimit);

struct ProcessCounts {
    int threads = 0;
    int handles = 0;
    bool operator==(const ProcessCounts& other) const {
        return threads == other.threads && handles == other.handles;
    }
};
// Handles counted up to `highest`.
ProcessCounts processCounts(uintptr_t highest = kHandleProbeLimit);
// "threads 12, handles 85"
std::string describe(const ProcessCounts& counts);

// The baseline probes every value up to kHandleProbeLimit; later counts
// probe up to 1024 values beyond the highest handle of the baseline, where
// any new handle is given out (and a probe costs a server call under Wine).
class LeakAccount {
public:
    void takeBaseline();
    const ProcessCounts& baseline() const { return baseline_; }
    // Empty when the counts now are the baseline's; otherwise both, as
    // "threads 12 -> 13, handles 85 -> 86".
    std::string compare();
    // The counts of the last compare().
    const ProcessCounts& last() const { return last_; }

private:
    ProcessCounts baseline_;
    ProcessCounts last_;
    uintptr_t probeLimit_ = kHandleProbeLimit;
};

}  // namespace test

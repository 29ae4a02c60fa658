#include "device/dsp_acquisition.h"

#include <string>

#include "core/backend_services.h"
#include "core/platform.h"

namespace was {

namespace {

constexpr unsigned kPollEvery = 100;

// A device thread holds the lock for one host call, often a few
// microseconds, and streams woken by one engine tick meet at the lock. A
// few yields outlast such a hold without a server round trip, where
// waiting costs two under Wine (the wait and the release's signal).
constexpr unsigned kYieldTries = 32;

bool takeAfterYields(BackendServices& backend) {
    for (unsigned i = 0; i < kYieldTries; ++i) {
        SwitchToThread();
        if (backend.tryLockDSP()) return true;
    }
    return false;
}

// Counted as a waiter for the DSP lock for as long as it lives: from the
// end of the yields until the loop has the lock or stops.
class DspWaiter {
public:
    explicit DspWaiter(BackendServices& backend) : backend_(backend) {
        backend_.enterDspWait();
    }
    ~DspWaiter() { backend_.leaveDspWait(); }
    DspWaiter(const DspWaiter&) = delete;
    DspWaiter& operator=(const DspWaiter&) = delete;

private:
    BackendServices& backend_;
};

}  // namespace

DspAcquisition acquireDspLock(BackendServices& backend, HANDLE commandEvent,
                              const char* source, const DspWaitNames& names) {
    const HANDLE callbackWaits2[2] = {commandEvent, backend.dspFreeEvent()};
    // The texts are made only for a line that is written: this runs on the
    // time-critical thread for every packet.
    auto line = [&](const char* what, DWORD number) {
        backend.log(source, std::string(names.linePrefix) + what + std::to_string(number),
                    LOG_LEVEL_ERROR);
    };
    if (backend.tryLockDSP() || takeAfterYields(backend)) return DspAcquisition::Locked;
    // Counted in before the next try: a release before the count left the
    // lock free for that try, a release after it signals dspFreeEvent.
    const DspWaiter waiter(backend);
    unsigned attempts = 0;
    for (;;) {
        if (backend.tryLockDSP()) return DspAcquisition::Locked;

        const bool poll = attempts % kPollEvery == kPollEvery - 1;
        const DWORD waited =
            poll ? WaitForSingleObject(commandEvent, 1)
                 : waitLong(2, callbackWaits2);
        if (waited == WAIT_OBJECT_0) return DspAcquisition::Stop;
        if (waited == WAIT_TIMEOUT) {
            // The 1 ms poll times out by design.
            if (!poll) line("exceeded 5 secs ", waited);
        } else if (poll || waited != WAIT_OBJECT_0 + 1) {
            line("returned error ", waited);
        }
        if (++attempts > names.attemptLimit) {
            backend.log(source,
                        std::string(names.linePrefix) + "looped " +
                            std::to_string(names.attemptLimit) + " times",
                        LOG_LEVEL_ERROR);
            attempts = 0;
        }
    }
}

DspRelease::~DspRelease() { backend_.unlockDSP(); }

int64_t millisecondsSince(int64_t start) {
    int64_t ticksPerMs = performanceFrequency() / 1000;
    if (ticksPerMs <= 0) ticksPerMs = 1;
    return (performanceCounter() - start) / ticksPerMs;
}

}  // namespace was

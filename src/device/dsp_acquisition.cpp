#include "device/dsp_acquisition.h"

#include <string>

#include "core/backend_services.h"
#include "core/platform.h"

namespace was {

namespace {

constexpr unsigned kPollEvery = 100;

}  // namespace

DspAcquisition acquireDspLock(BackendServices& backend, HANDLE commandEvent,
                              const char* source, const DspWaitNames& names) {
    const HANDLE callbackWaits2[2] = {commandEvent, backend.dspFreeEvent()};
    const std::string prefix = names.linePrefix;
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
            if (!poll)
                backend.log(source,
                            prefix + "exceeded 5 secs " + std::to_string(waited),
                            LOG_LEVEL_ERROR);
        } else if (poll || waited != WAIT_OBJECT_0 + 1) {
            backend.log(source, prefix + "returned error " + std::to_string(waited),
                        LOG_LEVEL_ERROR);
        }
        if (++attempts > names.attemptLimit) {
            backend.log(source,
                        prefix + "looped " + std::to_string(names.attemptLimit) +
                            " times",
                        LOG_LEVEL_ERROR);
            attempts = 0;
        }
    }
}

int64_t millisecondsSince(int64_t start) {
    int64_t ticksPerMs = performanceFrequency() / 1000;
    if (ticksPerMs <= 0) ticksPerMs = 1;
    return (performanceCounter() - start) / ticksPerMs;
}

}  // namespace was

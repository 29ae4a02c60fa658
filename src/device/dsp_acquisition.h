// Taking the backend's DSP lock from a streaming loop, giving it back
// (DspRelease), and the timing of the host work done under it.
//
// A device thread never blocks on the DSP lock: it tries it and, while the
// host (or another device) holds it, waits for the backend's dspFreeEvent
// together with its own commandEvent, so that a stop or close gets through
// at any moment. A lock found busy is first tried again after each of a
// few yields of the processor, which outlast a short hold by another
// device thread without a wait. The thread then counts itself as a waiter
// until it has the lock, and tries once more right after counting itself
// in: a release before that left the lock free for the try, a release
// after it signals dspFreeEvent (auto-reset: one release, one waiter
// woken). As a last resort against a missed signal every
// hundredth attempt polls the lock after a 1 ms wait on commandEvent alone.
//
// Nothing here depends on the direction of the stream: the loop passes the
// start of its log lines and its own attempt limit.
#pragma once

#include <windows.h>

#include <cstdint>

namespace was {

class BackendServices;

struct DspWaitNames {
    // Start of every line, e.g. "[Playback] RenderDeviceContext callbackWaits2 wait "
    const char* linePrefix;
    unsigned attemptLimit;  // the "looped N times" line after N attempts
};

enum class DspAcquisition {
    Locked,  // the calling thread holds the DSP lock: unlockDSP() follows
    Stop,    // commandEvent was signalled; the lock is not held
};

// Runs on the device thread. Logs through the backend with `source` (the
// context's displayName()):
//   "<linePrefix>exceeded 5 secs 258" after each 5 s wait that timed out,
//   "<linePrefix>returned error <w>" for any unexpected wait result,
//   "<linePrefix>looped <attemptLimit> times" each time the attempt counter
//   passes the limit (it then starts again from 0). All at the error level.
DspAcquisition acquireDspLock(BackendServices& backend, HANDLE commandEvent,
                              const char* source, const DspWaitNames& names);

// Gives back, when it goes, the DSP lock that acquireDspLock took
// (DspAcquisition::Locked).
class DspRelease {
public:
    explicit DspRelease(BackendServices& backend) : backend_(backend) {}
    ~DspRelease();
    DspRelease(const DspRelease&) = delete;
    DspRelease& operator=(const DspRelease&) = delete;

private:
    BackendServices& backend_;
};

// Whole milliseconds from `start` (a performanceCounter() reading) to now:
// (now - start) / (frequency / 1000), in integer division.
int64_t millisecondsSince(int64_t start);

}  // namespace was

// What the parts of a backend use of the backend object that owns them:
// the device contexts (host callbacks, log, the DSP lock from a streaming
// loop, events, the deletion list) and the notification client (events).
// The backend object (backend/backend.h) implements it; the parts see only
// this, so that they depend on core and not on what composes them.
//
// Which threads call what, and the lock order, are the backend object's.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "sound_backend.h"

namespace was {

// Where a context goes that must not be deleted on the calling thread: the
// deletion list of the layer above the devices implements it, and its users
// (which may know that layer) take it as such.
class DeferredDeletes {
protected:
    ~DeferredDeletes() = default;
};

class BackendServices {
public:
    virtual const SoundBackendCallbacks& callbacks() const = 0;
    virtual void log(const char* source, const std::string& message,
                     LogLevel level) const = 0;

    // The DSP lock as a streaming loop takes it: never blocking. A loop
    // that finds it busy registers as a waiter (enterDspWait), tries once
    // more, and then waits for dspFreeEvent(), an auto-reset event that
    // the release to a count of 0 signals once while someone waits: one
    // release wakes one waiter. Taking the lock never touches the event,
    // and the release signals it only after letting go of every lock of
    // its own. Without waiters the lock makes no event calls at all.
    virtual bool tryLockDSP() = 0;
    virtual int32_t unlockDSP() = 0;
    virtual HANDLE dspFreeEvent() const = 0;
    virtual void enterDspWait() = 0;
    virtual void leaveDspWait() = 0;

    // Queues an event for the host's deviceEventCallback.
    virtual void pushEvent(uint32_t kind, const char* id, uint32_t value) = 0;

    // Where a context that must not be deleted on the calling thread goes.
    virtual DeferredDeletes& deleteList() = 0;
    virtual bool windows7OrLater() const = 0;

protected:
    ~BackendServices() = default;
};

}  // namespace was

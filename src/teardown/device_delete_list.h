// DeviceDeleteList: shuts closed device contexts down and deletes them on
// a worker thread of its own, so that closing a device never waits for its
// device thread.
//
// Threads:
//   - host threads: queue_device_delete (closeDevice), wait_for_deletes
//     (waitForClosedDevices);
//   - device-context destructors on the worker or the finalising thread:
//     queue_device_delete, for the echo reference a capture context drops;
//   - the worker (run_worker): clear_queue after every wake-up; a pass
//     that runs out of memory is logged and made again at once, and no
//     exception leaves the thread;
//   - the finalising thread: requestStop, joinWorker, clear_queue.
//
// Locks and fields:
//   - queueLock_ guards pending_, stopRequested_, workerEnded_ and
//     drains_. It is a leaf: never held while a context is shut down or
//     deleted, while logging or while waiting, so a destructor may queue
//     more contexts from inside clear_queue; nor while a queued context
//     wakes the worker, which goes for it at once.
//   - A context stays at the head of pending_ while it is being closed and
//     is unlinked only once it has been deleted, so a waiter that saw it
//     queued is released only after it is gone.
//   - callbacks_ points to the backend's own copy of the host's table,
//     which lives as long as the list.
#pragma once

#include <windows.h>

#include <cstdint>
#include <list>

#include "core/backend_services.h"
#include "core/raii.h"
#include "device/context_owner.h"
#include "sound_backend.h"

namespace was {

class DeviceDeleteList : public DeferredDeletes {
public:
    // Creates the lock and the events and starts the worker.
    explicit DeviceDeleteList(const SoundBackendCallbacks* callbacks);
    // Frees the list nodes (contexts still queued are not deleted: the
    // backend drains the list first) and closes the handles.
    ~DeviceDeleteList();
    DeviceDeleteList(const DeviceDeleteList&) = delete;
    DeviceDeleteList& operator=(const DeviceDeleteList&) = delete;

    // False when an event or the worker could not be created: such a list
    // would leave closed devices running and waiters waiting.
    bool ready() const { return ready_; }

    // Takes ownership of `context` and wakes the worker; never waits for
    // a device thread (except when the queue cannot grow: then the context
    // is shut down and deleted here and now). The caller's owner is
    // emptied only once the list has taken the context.
    // Never throws (a context's destructor calls it).
    void queue_device_delete(ContextOwner<>&& context) noexcept;
    // Blocks until a pass of clear_queue has emptied the list after this
    // call looked at it, or until the worker has ended; returns at once
    // when nothing is queued.
    void wait_for_deletes();
    // Shuts down and deletes every queued context, head first, until the
    // list is empty.
    void clear_queue();

    // Backend shutdown: stop request, then the join of the worker.
    void requestStop();
    void joinWorker();

    size_t pendingCount();

private:
    static unsigned __stdcall workerEntry(void* self);
    void run_worker();
    // Lines that cannot be had (no memory for their text) are left out:
    // nothing here throws.
    void log(const char* message, LogLevel level) const noexcept;
    void logDetail(const char* prefix, const std::string& name) const noexcept;

    const SoundBackendCallbacks* callbacks_;
    CriticalSection queueLock_;
    Handle workerThread_;
    Handle wakeEvent_;     // manual reset
    // How many passes of clear_queue have left the list empty. A waiter
    // waits (on drained_) until it passes the value it saw when it looked:
    // nothing a waiter does can hold another back.
    uint64_t drains_ = 0;
    ConditionVariable drained_;
    std::list<ContextOwner<>> pending_;
    bool stopRequested_ = false;
    bool workerEnded_ = false;  // set by the worker as it ends
    bool ready_ = false;
};

}  // namespace was

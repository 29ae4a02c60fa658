#include "teardown/device_delete_list.h"

#include <new>
#include <string>

#include "core/log.h"
#include "core/platform.h"
#include "core/result.h"
#include "core/thread_mark.h"
#include "device/device_context.h"

namespace was {

namespace {
constexpr const char* kSource = "DeviceDeleteList";
}

DeviceDeleteList::DeviceDeleteList(const SoundBackendCallbacks* callbacks)
    : callbacks_(callbacks) {
    wakeEvent_.Reset(createEvent(FaultPoint::CreateDeleteListEvent, true));
    if (!wakeEvent_) {
        log(kCreateEventError, LOG_LEVEL_ERROR);
        return;
    }
    workerThread_.Reset(beginThread(FaultPoint::CreateDeleteWorker,
                                    &DeviceDeleteList::workerEntry, this));
    if (!workerThread_) {
        log("Error creating the deletion worker", LOG_LEVEL_ERROR);
        return;
    }
    ready_ = true;
}

DeviceDeleteList::~DeviceDeleteList() {
    // The backend has stopped and joined the worker already; this keeps a
    // half-built backend safe as well.
    requestStop();
    joinWorker();
    workerThread_.Reset();
    wakeEvent_.Reset();
}

void DeviceDeleteList::log(const char* message, LogLevel level) const noexcept {
    try {
        if (callbacks_) logMessage(*callbacks_, kSource, message, level);
    } catch (...) {
    }
}

void DeviceDeleteList::logDetail(const char* prefix,
                                 const std::string& name) const noexcept {
    try {
        log((prefix + name).c_str(), LOG_LEVEL_DETAIL);
    } catch (...) {
    }
}

void DeviceDeleteList::queue_device_delete(ContextOwner<>&& context) noexcept {
    if (!context) return;
    context->markClosed();
    std::string name;
    try {
        name = context->friendlyName();
    } catch (...) {
    }
    logDetail("DeviceDeleteList::queue_device_delete - enter: ", name);
    {
        CsGuard guard(queueLock_);
        try {
            if (faultHit(FaultPoint::QueueDeleteThrows)) throw std::bad_alloc();
            pending_.push_back(std::move(context));
        } catch (const std::bad_alloc&) {
            // Still the caller's: closed below.
        }
    }
    // A device thread waiting for closed devices looks again: its own
    // device may be the one queued.
    drained_.WakeAll();
    // The worker is woken once the lock is free: it takes the lock at once,
    // and would otherwise wait for this thread to leave it.
    if (!context) SetEvent(wakeEvent_.Get());
    // Without room in the queue the context is closed right here: slower
    // for the caller, but nothing keeps running unowned.
    context.reset();
    logDetail("DeviceDeleteList::queue_device_delete - leave: ", name);
}

void DeviceDeleteList::clear_queue() {
    log("DeviceDeleteList::clear_queue - enter", LOG_LEVEL_DETAIL);
    CsGuard guard(queueLock_);
    while (!pending_.empty()) {
        // The head stays queued until it is gone, so that a waiter that saw
        // it is released only after that.
        ContextOwner<>& head = pending_.front();
        {
            // A capture context's destructor may queue its echo reference.
            CsUnguard unlocked(queueLock_);
            head.reset();
        }
        pending_.pop_front();
    }
    ++drains_;
    drained_.WakeAll();
}

void DeviceDeleteList::wait_for_deletes() {
    log("DeviceDeleteList::wait_for_deletes - enter", LOG_LEVEL_DETAIL);
    size_t queued = 0;
    uint64_t seen = 0;
    {
        CsGuard guard(queueLock_);
        queued = pending_.size();
        seen = drains_;
    }
    if (queued != 0) {
        log("Waiting for device to close ", LOG_LEVEL_DETAIL);
        CsGuard guard(queueLock_);
        // Once the worker has ended, what is still queued goes with the
        // backend's finalize: a wait until then would hold finalize up.
        // A device thread's wait also ends when its own device is closed
        // meanwhile (it would wait for itself).
        while (drains_ == seen && !workerEnded_ && !threadMark().deviceClosed())
            drained_.Sleep(queueLock_);
    }
    log("DeviceDeleteList::wait_for_deletes - leave", LOG_LEVEL_DETAIL);
}

void DeviceDeleteList::requestStop() {
    CsGuard guard(queueLock_);
    stopRequested_ = true;
    if (wakeEvent_) SetEvent(wakeEvent_.Get());
}

void DeviceDeleteList::joinWorker() {
    if (workerThread_) WaitForSingleObject(workerThread_.Get(), INFINITE);
}

size_t DeviceDeleteList::pendingCount() {
    CsGuard guard(queueLock_);
    return pending_.size();
}

unsigned __stdcall DeviceDeleteList::workerEntry(void* self) {
    const ThreadMarkScope marked(ThreadKind::DeleteWorker);
    auto* list = static_cast<DeviceDeleteList*>(self);
    // No exception may leave the thread; the loop catches its own.
    try {
        list->run_worker();
    } catch (...) {
    }
    CsGuard guard(list->queueLock_);
    list->workerEnded_ = true;
    list->drained_.WakeAll();
    return 0;
}

void DeviceDeleteList::run_worker() {
    const ComApartment apartment(COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE,
                                 FaultPoint::DeleteWorkerCoInit);
    // Deleting needs no COM on this thread (a context's COM objects go on
    // its own device thread): a failure is reported and the worker goes on.
    if (!apartment.Initialized()) {
        try {
            writeStderr(getHResultString(apartment.Result()));
        } catch (...) {
        }
    }

    for (;;) {
        WaitForSingleObject(wakeEvent_.Get(), INFINITE);
        {
            CsGuard guard(queueLock_);
            if (stopRequested_) break;
            ResetEvent(wakeEvent_.Get());
        }
        try {
            if (faultHit(FaultPoint::DeletionPassThrows)) throw std::bad_alloc();
            clear_queue();
        } catch (...) {
            // A pass that ran out of memory: what it did not delete stays
            // queued, and the next pass, right away, tries again.
            log("Out of memory: deletion left for the next pass", LOG_LEVEL_ERROR);
            SetEvent(wakeEvent_.Get());
            continue;
        }
        log("DeviceDeleteList::clear_queue - leave ", LOG_LEVEL_DETAIL);
        CsGuard guard(queueLock_);
        if (stopRequested_) break;
    }
}

}  // namespace was

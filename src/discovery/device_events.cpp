#include "discovery/device_events.h"

#include <new>
#include <string>
#include <utility>

#include "core/log.h"

#include "core/platform.h"
#include "core/result.h"
#include "core/thread_mark.h"

namespace was {

DeviceEventQueue::~DeviceEventQueue() {
    // The backend has joined the thread already; this covers a half-built
    // backend and keeps the object safe on every path.
    requestStop();
    join();
    clear();
}

bool DeviceEventQueue::prepare(const SoundBackendCallbacks* callbacks) {
    callbacks_ = callbacks;
    wakeEvent_.Reset(createEvent(FaultPoint::CreateEventWake, false));
    return wakeEvent_.Valid();
}

bool DeviceEventQueue::startThread() {
    thread_.Reset(beginThread(FaultPoint::CreateEventThread,
                              &DeviceEventQueue::threadEntry, this));
    return thread_.Valid();
}

void DeviceEventQueue::push(uint32_t kind, const char* id,
                            uint32_t value) noexcept {
    if (!callbacks_ || !callbacks_->deviceEventCallback || !id) return;
    try {
        if (faultHit(FaultPoint::QueueEventThrows)) throw std::bad_alloc();
        PendingDeviceEvent event{kind, id, value};
        CsGuard guard(lock_);
        queue_.push_back(std::move(event));
        SetEvent(wakeEvent_.Get());
    } catch (...) {
        logText(*callbacks_, "DeviceEventQueue",
                "Out of memory: device event dropped", LOG_LEVEL_ERROR);
    }
}

void DeviceEventQueue::requestStop() {
    {
        CsGuard guard(lock_);
        if (!stop_.load()) stopBudget_ = queue_.size();
        stop_.store(true);
    }
    if (wakeEvent_.Valid()) SetEvent(wakeEvent_.Get());
}

void DeviceEventQueue::join() {
    if (thread_.Valid()) WaitForSingleObject(thread_.Get(), INFINITE);
}

void DeviceEventQueue::clear() {
    CsGuard guard(lock_);
    queue_.clear();
}

size_t DeviceEventQueue::pendingCount() {
    CsGuard guard(lock_);
    return queue_.size();
}

unsigned __stdcall DeviceEventQueue::threadEntry(void* self) {
    const ThreadMarkScope marked(ThreadKind::Event);
    // Nothing in the loop is expected to throw (its only allocation is the
    // text of a failed wait, after which it ends anyway); no exception may
    // leave the thread all the same.
    try {
        static_cast<DeviceEventQueue*>(self)->run();
    } catch (...) {
    }
    return 0;
}

void DeviceEventQueue::run() {
    for (;;) {
        HANDLE wake = wakeEvent_.Get();
        DWORD waited = WaitForMultipleObjects(1, &wake, FALSE, INFINITE);
        runHook(HookPoint::EventThreadWoke);
        if (stop_.load()) return;
        if (waited != WAIT_OBJECT_0) {
            writeStderr("error during WaitForMultipleObjects " +
                        std::to_string(static_cast<unsigned long>(waited)) +
                        " " +
                        std::to_string(
                            static_cast<unsigned long>(GetLastError())));
            return;
        }
        CsGuard guard(lock_);
        // After a stop the batch goes on with what was queued then and
        // ends: events that keep coming (a storm, or a host whose callback
        // makes more) never hold finalize up.
        while (!queue_.empty()) {
            if (stop_.load()) {
                if (stopBudget_ == 0) return;
                --stopBudget_;
            }
            PendingDeviceEvent event = std::move(queue_.front());
            queue_.pop_front();
            // The host is called without the lock.
            CsUnguard unlocked(lock_);
            if (callbacks_->deviceEventCallback)
                callbacks_->deviceEventCallback(callbacks_->hostContext,
                                                event.kind, event.id.c_str(),
                                                event.value);
        }
    }
}

}  // namespace was

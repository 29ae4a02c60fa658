// The backend's queue of endpoint events and the event thread that hands
// them to the host's deviceEventCallback.
//
// push() runs on any thread (Windows' notification threads, device threads
// that end after a failure); the event thread delivers in queue order and
// holds no lock while it calls the host. A stop requested while the thread
// delivers a batch lets it deliver what was queued at that moment, then it
// ends; a stop seen on waking ends it at once. Events it leaves, and every
// event queued later, are dropped, never delivered.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "core/raii.h"
#include "sound_backend.h"

namespace was {

struct PendingDeviceEvent {
    uint32_t kind;
    std::string id;
    uint32_t value;
};

class DeviceEventQueue {
public:
    DeviceEventQueue() = default;
    ~DeviceEventQueue();
    DeviceEventQueue(const DeviceEventQueue&) = delete;
    DeviceEventQueue& operator=(const DeviceEventQueue&) = delete;

    // Construction in two steps, as the backend needs them: the queue is
    // ready (wake event, callbacks) before the notification client is
    // registered, so that a report made at once is queued; the thread
    // starts once the registration is made. `callbacks` is the backend's
    // own copy of the host's table; it is set here, before any push().
    bool prepare(const SoundBackendCallbacks* callbacks);
    bool startThread();

    // Never throws: an event the queue cannot take (no memory) is dropped
    // with one line.
    void push(uint32_t kind, const char* id, uint32_t value) noexcept;

    // Sets the stop flag and wakes the thread (the backend does this under
    // the DSP lock), then join() waits for the thread to end.
    void requestStop();
    bool stopRequested() const { return stop_.load(); }
    void join();
    // Frees every event still queued, undelivered.
    void clear();

    size_t pendingCount();

private:
    static unsigned __stdcall threadEntry(void* self);
    void run();

    const SoundBackendCallbacks* callbacks_ = nullptr;
    CriticalSection lock_;  // guards queue_ and stopBudget_
    std::list<PendingDeviceEvent> queue_;
    // Events still to deliver once the stop is requested.
    size_t stopBudget_ = 0;
    Handle wakeEvent_;  // auto-reset
    Handle thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace was

// WAS: the backend object behind one kvosoundbackend_initialize.
//
// Threads that touch it:
//   - host threads: the entry points (finalize only on the thread that
//     called initialize, never overlapping another entry point);
//   - the event thread (DeviceEventQueue): reads callbacks_;
//   - Windows' notification threads: only through pushEvent();
//   - device threads: callbacks(), tryLockDSP()/unlockDSP(), dspFreeEvent(),
//     enterDspWait()/leaveDspWait(), pushEvent(), windows7OrLater();
//   - the deletion worker.
//
// Lock order: dspLock_, dspStateLock_ (then a capture context's echoLock,
// a context's lock). The event queue's lock and the deletion list's lock
// are leaves.
//
// devices_ has no lock of its own: only the device operations change it,
// and they run under the DSP lock (as does the destructor's take of it).
// An entry always holds its context: a context leaves the map before
// anything that can call the host happens to it.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/backend_services.h"
#include "core/raii.h"
#include "device/context_owner.h"
#include "discovery/device_events.h"
#include "sound_backend.h"
#include "teardown/device_delete_list.h"

namespace was {

class CMMNotificationClient;
class DeviceContext;

class WAS final : public BackendServices {
public:
    explicit WAS(const SoundBackendCallbacks* callbacks);
    ~WAS();
    WAS(const WAS&) = delete;
    WAS& operator=(const WAS&) = delete;

    // True when construction created everything a backend needs; otherwise
    // kvosoundbackend_initialize destroys the object and returns -3.
    bool usable() const { return usable_; }

    // DSP lock: recursive, shared by the host and the device threads.
    // lockDSP refuses (-502, one line) on a plug-in thread that the host's
    // thread may be waiting for (thread_mark.h).
    int32_t lockDSP();
    int32_t unlockDSP() override;
    // The host's unlockDSP: refuses (-502, one line) to give up the
    // plug-in's own hold inside an audio callback.
    int32_t unlockHostDSP();
    bool tryLockDSP() override;
    // The device operations' test: some thread holds the lock.
    bool dspLockHeld() const { return dspLockCount_.load() > 0; }
    int32_t dspLockCount() const { return dspLockCount_.load(); }
    HANDLE dspFreeEvent() const override { return dspFreeEvent_.Get(); }
    void enterDspWait() override;
    void leaveDspWait() override;
    // Device loops counted as waiting for the lock (for tests).
    int32_t dspWaiterCount() {
        CsGuard state(dspStateLock_);
        return dspWaiters_;
    }

    // finalize has begun (for tests): the event thread is asked to stop.
    bool finalizeBegun() const { return events_.stopRequested(); }

    // Queues an event for the host's deviceEventCallback.
    void pushEvent(uint32_t kind, const char* id, uint32_t value) override;

    int32_t enumDevices(DeviceDirection direction, DeviceEnumCallback callback,
                        void* userContext);
    int32_t getDefaultDevice(DeviceDirection direction,
                             SoundDeviceInfo* device);

    int32_t openDevice(DeviceDirection direction, const char* deviceId,
                       uint32_t contextId, uint32_t* channels,
                       uint32_t* bitsPerSample, uint32_t* sampleRate,
                       uint32_t* channelMask);
    int32_t closeDevice(DeviceDirection direction, const char* deviceId,
                        uint32_t contextId);
    int32_t startDevice(DeviceDirection direction, const char* deviceId,
                        uint32_t contextId);
    int32_t stopDevice(DeviceDirection direction, const char* deviceId,
                       uint32_t contextId);
    int32_t associateAECDevice(const char* captureDeviceId,
                               const char* echoDeviceId, uint32_t contextId,
                               uint32_t* channels, uint32_t* bitsPerSample,
                               uint32_t* sampleRate, uint32_t* echoContextId);
    int32_t waitForClosedDevices();

    const SoundBackendCallbacks& callbacks() const override { return callbacks_; }
    DeviceDeleteList& deleteList() override { return deleteList_; }
    bool windows7OrLater() const override { return windows7OrLater_; }
    void log(const char* source, const std::string& message,
             LogLevel level) const override;

private:
    // Whether this thread holds the DSP lock.
    bool dspHeldByCaller();
    // The test of every device operation: some thread holds the DSP lock
    // and finalize has not begun; a plug-in thread must hold it itself
    // (refused with one line otherwise). 0 or -502.
    int32_t deviceOperationAllowed();
    // Logs `line` (an error) and returns -502.
    int32_t refuse(const char* line) const;
    // Looks up an open device: -5, -502, -121, -144 in that order.
    int32_t findOpenDevice(DeviceDirection direction, const char* deviceId,
                           uint32_t contextId, DeviceContext** found);

    ComRef<IMMDeviceEnumerator> enumerator_;
    ComRef<CMMNotificationClient> notificationClient_;
    SoundBackendCallbacks callbacks_;
    // Open devices: [0] playback, [1] capture, keyed by the exact id bytes.
    std::map<std::string, ContextOwner<>> devices_[2];
    // Constructed right after the callback copy, which it logs through.
    DeviceDeleteList deleteList_;
    CriticalSection dspLock_;
    CriticalSection dspStateLock_;
    std::atomic<int32_t> dspLockCount_{0};
    DWORD dspOwner_ = 0;  // guarded by dspStateLock_
    int32_t dspWaiters_ = 0;  // device loops waiting for the lock; ditto
    Handle dspFreeEvent_;
    DeviceEventQueue events_;
    ComApartment apartment_;
    bool windows7OrLater_ = false;
    bool usable_ = false;
    bool registered_ = false;  // the notification client's registration
    // Set by finalize, under the DSP lock, once it takes the open devices.
    std::atomic<bool> finalizing_{false};
};

}  // namespace was

#include "backend/backend.h"

#include "core/log.h"
#include "core/platform.h"
#include "core/result.h"
#include "device/device_context.h"
#include "discovery/enumeration.h"
#include "discovery/notification_client.h"

namespace was {

namespace {

bool isWindows7OrLater() {
    OSVERSIONINFOEXW wanted = {};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.dwMajorVersion = 6;
    wanted.dwMinorVersion = 1;
    wanted.wServicePackMajor = 0;
    DWORDLONG conditions = 0;
    VER_SET_CONDITION(conditions, VER_MAJORVERSION, VER_GREATER_EQUAL);
    VER_SET_CONDITION(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
    VER_SET_CONDITION(conditions, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(
               &wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
               conditions) != FALSE;
}

}  // namespace

WAS::WAS(const SoundBackendCallbacks* callbacks)
    : callbacks_(*callbacks),
      deleteList_(&callbacks_),
      apartment_(COINIT_MULTITHREADED) {
    // Without its events or worker the deletion list would leave closed
    // devices running and waitForClosedDevices waiting.
    if (!deleteList_.ready()) return;
    windows7OrLater_ = isWindows7OrLater();

    // Auto-reset: a release wakes one waiter, not all of them.
    dspFreeEvent_.Reset(createEvent(FaultPoint::CreateEventDspFree, false));
    if (!events_.prepare(&callbacks_) || !dspFreeEvent_.Valid()) {
        // Without either event the device threads would wait on a null
        // handle or events would pile up undelivered.
        writeStderr(kCreateEventError);
        return;
    }
    HRESULT hr = createDeviceEnumerator(CLSCTX_ALL, enumerator_.Put());
    if (hr != S_OK || !enumerator_) {
        enumerator_.Reset();
        writeStderr("Error getting IMMDeviceEnumerator");
        return;
    }
    notificationClient_.Reset(new CMMNotificationClient(this));
    // The registration's result is not examined: a backend without
    // notifications still lists and opens endpoints.
    enumerator_->RegisterEndpointNotificationCallback(notificationClient_.Get());

    if (!events_.startThread()) {
        writeStderr("Error creating the event thread");
        return;
    }
    usable_ = true;
}

WAS::~WAS() {
    // Taking the DSP lock waits for an audio callback in progress.
    lockDSP();
    events_.requestStop();
    unlockDSP();
    deleteList_.requestStop();
    events_.join();

    deleteList_.joinWorker();
    deleteList_.clear_queue();
    // Open devices, playback first, each map in key order.
    for (auto& table : devices_)
        for (auto& entry : table) entry.second.reset();  // shut down, deleted
    // Echo references that capture destructors have just queued.
    deleteList_.clear_queue();

    if (enumerator_ && notificationClient_) {
        enumerator_->UnregisterEndpointNotificationCallback(
            notificationClient_.Get());
        notificationClient_->detach();
        notificationClient_.Reset();
    }
    enumerator_.Reset();
    events_.clear();
    apartment_.Reset();
}

int32_t WAS::lockDSP() {
    dspLock_.Enter();
    CsGuard state(dspStateLock_);
    dspLockCount_.fetch_add(1);
    dspOwner_ = GetCurrentThreadId();
    return BACKEND_OK;
}

bool WAS::tryLockDSP() {
    if (!dspLock_.TryEnter()) return false;
    CsGuard state(dspStateLock_);
    dspLockCount_.fetch_add(1);
    dspOwner_ = GetCurrentThreadId();
    return true;
}

int32_t WAS::unlockDSP() {
    bool wake = false;
    {
        CsGuard state(dspStateLock_);
        // A thread that does not hold the lock changes nothing: leaving a
        // critical section it does not own would wedge every later lockDSP.
        if (dspLockCount_.load() <= 0 || dspOwner_ != GetCurrentThreadId())
            return BACKEND_OK;
        if (dspLockCount_.fetch_sub(1) == 1) {
            dspOwner_ = 0;
            wake = dspWaiters_ > 0;
            runHook(HookPoint::DspReleaseDecided);
        }
        dspLock_.Leave();
    }
    // After both locks are let go: the event call (a round trip to the
    // wineserver under Wine) holds up no thread that takes either lock.
    if (wake) SetEvent(dspFreeEvent_.Get());
    return BACKEND_OK;
}

void WAS::enterDspWait() {
    CsGuard state(dspStateLock_);
    ++dspWaiters_;
}

void WAS::leaveDspWait() {
    CsGuard state(dspStateLock_);
    if (dspWaiters_ > 0) --dspWaiters_;
}

void WAS::pushEvent(uint32_t kind, const char* id, uint32_t value) {
    events_.push(kind, id, value);
}

void WAS::log(const char* source, const std::string& message,
              LogLevel level) const {
    logMessage(callbacks_, source, message, level);
}

int32_t WAS::enumDevices(DeviceDirection direction, DeviceEnumCallback callback,
                         void* userContext) {
    return was::enumDevices(enumerator_.Get(), callbacks_, direction, callback,
                            userContext);
}

int32_t WAS::getDefaultDevice(DeviceDirection direction,
                              SoundDeviceInfo* device) {
    return was::getDefaultDevice(enumerator_.Get(), callbacks_, direction,
                                 device);
}

}  // namespace was

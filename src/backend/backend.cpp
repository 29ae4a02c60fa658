#include "backend/backend.h"

#include "core/log.h"
#include "core/platform.h"
#include "core/result.h"
#include "core/thread_mark.h"
#include "device/context_owner.h"
#include "device/device_context.h"
#include "discovery/enumeration.h"
#include "discovery/notification_client.h"

namespace was {

namespace {

constexpr const char* kSource = "WAS";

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

// Keeps this module loaded until the process ends.
void pinModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN |
                           GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&pinModule), &module);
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
    // A failed registration does not stop construction: a backend without
    // notifications still lists and opens endpoints.
    registered_ = enumerator_->RegisterEndpointNotificationCallback(
                      notificationClient_.Get()) == S_OK;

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
    // The event callback may still close devices and wait for them: the
    // worker goes on deleting until the event thread has ended.
    events_.join();
    deleteList_.requestStop();
    deleteList_.joinWorker();
    deleteList_.clear_queue();
    // Out of the maps under the DSP lock, so that an audio callback's
    // device operation (refused from now on) never meets a half-changed map.
    std::map<std::string, ContextOwner<>> open[2];
    lockDSP();
    finalizing_.store(true);
    for (int i = 0; i < 2; ++i) open[i].swap(devices_[i]);
    unlockDSP();
    // Open devices, playback first, each map in key order.
    for (auto& table : open)
        for (auto& entry : table) entry.second.reset();  // shut down, deleted
    // Echo references that capture destructors have just queued.
    deleteList_.clear_queue();

    if (enumerator_ && notificationClient_) {
        const HRESULT unregistered =
            enumerator_->UnregisterEndpointNotificationCallback(
                notificationClient_.Get());
        notificationClient_->detach();
        if (registered_ && unregistered != S_OK) {
            // Windows may still call the client: it stays alive, detached
            // (it drops every report), never released, and so does its code.
            notificationClient_.Detach();
            pinModule();
        }
        notificationClient_.Reset();
    }
    enumerator_.Reset();
    events_.clear();
    apartment_.Reset();
}

bool WAS::dspHeldByCaller() {
    CsGuard state(dspStateLock_);
    return dspLockCount_.load() > 0 && dspOwner_ == GetCurrentThreadId();
}

int32_t WAS::refuse(const char* line) const {
    log(kSource, line, LOG_LEVEL_ERROR);
    return BACKEND_CALL_OUT_OF_ORDER;
}

int32_t WAS::lockDSP() {
    // Threads the host's thread may be waiting for while it holds the
    // lock: a device thread in its open or start step, a closed device's
    // thread and the deletion worker.
    const ThreadMark& mark = threadMark();
    if ((mark.kind == ThreadKind::DeleteWorker ||
         (mark.kind == ThreadKind::Device &&
          (mark.inHandshake || mark.deviceClosed()))) &&
        !dspHeldByCaller())
        return refuse("lockDSP refused: it could wait for this thread");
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

int32_t WAS::unlockHostDSP() {
    // Inside an audio callback the last hold is the plug-in's own.
    if (threadMark().inHostSection && dspLockCount_.load() == 1 &&
        dspHeldByCaller())
        return refuse("unlockDSP refused: the hold is the plug-in's own");
    return unlockDSP();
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

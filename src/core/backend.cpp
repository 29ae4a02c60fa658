/*
 * Sets up and tears down what the backend's parts share (COM apartment, endpoint enumerator,
 * notification client, event thread), implements the DSP lock and resolves device ids for the
 * host's operations. The constructor works step by step and sets usable_ only after the last one,
 * so a failed step leaves a partly built object that the destructor can still take apart. The DSP
 * lock is a recursive critical section accompanied by a count, an owner id and an event, which
 * change only under dspStateLock_. Device operations check the direction, then that the DSP lock
 * is held, before they look into the devices_ table of that direction.
 */
#include "core/backend.h"

#include "core/log.h"
#include "core/platform.h"
#include "core/result.h"
#include "discovery/enumeration.h"
#include "discovery/notification_client.h"

namespace was {

namespace {

// True from version 6.1 on. VerifyVersionInfoW compares the parts in order of weight and looks at
// the minor version only when the major ones are equal: 10.0 passes because 10 is above 6,
// although its minor 0 is below 1, while 6.0 fails.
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

// The result indexes devices_, so callers check validDirection first; any other value could reach
// outside the tables.
int directionIndex(DeviceDirection direction) { return direction - 1; }

bool validDirection(DeviceDirection direction) {
    return direction == DEVICE_DIRECTION_PLAYBACK ||
           direction == DEVICE_DIRECTION_CAPTURE;
}

}  // namespace

WAS::WAS(const SoundBackendCallbacks* callbacks)
    : callbacks_(*callbacks), apartment_(COINIT_MULTITHREADED) {
    windows7OrLater_ = isWindows7OrLater();

    // Manual-reset: once a release has signalled it, the event stays signalled until the lock is
    // next taken, so a thread that begins to wait just after the release still wakes.
    dspFreeEvent_.Reset(createEvent(FaultPoint::CreateEventDspFree, true));
    if (!events_.createWakeEvent() || !dspFreeEvent_.Valid()) {
        // Without either event the device threads would wait on a null
        // handle or events would pile up undelivered.
        writeStderr("Error int CreateEvent");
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

    // On failure the notification client stays registered; the destructor removes it.
    if (!events_.startThread(&callbacks_)) {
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
    // Joined only after the DSP lock is released: a host callback running on the event thread may
    // itself want that lock, and waiting for it here with the lock held would deadlock.
    events_.join();

    // The client was built with a pointer to this backend, so it is unregistered and detached
    // before the enumerator goes and the queued events are cleared. Either pointer is null when
    // the constructor stopped early.
    if (enumerator_ && notificationClient_) {
        enumerator_->UnregisterEndpointNotificationCallback(
            notificationClient_.Get());
        notificationClient_->detach();
        notificationClient_.Reset();
    }
    enumerator_.Reset();
    events_.clear();
    // COM is uninitialised last, since the enumerator and the client must be released while the
    // apartment still exists.
    apartment_.Reset();
}

// Blocks until the lock is free. The same thread may enter again; each entry raises the count and
// needs its own unlockDSP.
int32_t WAS::lockDSP() {
    dspLock_.Enter();
    CsGuard state(dspStateLock_);
    // Only the first entry resets the event; a nested one finds it reset already.
    if (dspLockCount_.load() == 0) ResetEvent(dspFreeEvent_.Get());
    dspLockCount_.fetch_add(1);
    dspOwner_ = GetCurrentThreadId();
    return BACKEND_OK;
}

// The non-blocking form of lockDSP: when another thread holds the lock it returns false and leaves
// count, owner and event as they were. A true result must be paired with unlockDSP.
bool WAS::tryLockDSP() {
    if (!dspLock_.TryEnter()) return false;
    CsGuard state(dspStateLock_);
    if (dspLockCount_.load() == 0) ResetEvent(dspFreeEvent_.Get());
    dspLockCount_.fetch_add(1);
    dspOwner_ = GetCurrentThreadId();
    return true;
}

int32_t WAS::unlockDSP() {
    CsGuard state(dspStateLock_);
    // A thread that does not hold the lock changes nothing: leaving a
    // critical section it does not own would wedge every later lockDSP.
    if (dspLockCount_.load() <= 0 || dspOwner_ != GetCurrentThreadId())
        return BACKEND_OK;
    // fetch_sub returns the count before the subtraction. After two entries by one thread, the
    // first unlock sees 2 and only leaves one level; the second sees 1, clears the owner and
    // signals the event.
    if (dspLockCount_.fetch_sub(1) == 1) {
        dspOwner_ = 0;
        dspLock_.Leave();
        // Signalled while dspStateLock_ is still held: the next owner needs that lock for its
        // ResetEvent, so its reset follows this signal. The other way round, the event would stay
        // signalled while the DSP lock is taken.
        SetEvent(dspFreeEvent_.Get());
    } else {
        dspLock_.Leave();
    }
    return BACKEND_OK;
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
    // The qualification is needed: inside the class the plain name finds this member, which hides
    // the free function.
    return was::enumDevices(enumerator_.Get(), callbacks_, direction, callback,
                            userContext);
}

int32_t WAS::getDefaultDevice(DeviceDirection direction,
                              SoundDeviceInfo* device) {
    return was::getDefaultDevice(enumerator_.Get(), callbacks_, direction,
                                 device);
}

int32_t WAS::findOpenDevice(DeviceDirection direction, const char* deviceId,
                            uint32_t contextId, DeviceContext** found) {
    (void)contextId;
    *found = nullptr;
    // Checked before anything else because the direction selects the table below.
    if (!validDirection(direction)) return BACKEND_UNKNOWN_DEVICETYPE;
    if (!dspLockHeld()) return BACKEND_CALL_OUT_OF_ORDER;
    if (!deviceId) return BACKEND_DEVICE_NOT_OPEN;
    auto& table = devices_[directionIndex(direction)];
    auto entry = table.find(deviceId);
    if (entry == table.end()) return BACKEND_DEVICE_NOT_OPEN;
    *found = entry->second;
    return BACKEND_OK;
}

int32_t WAS::openDevice(DeviceDirection direction, const char* deviceId,
                        uint32_t contextId, uint32_t* channels,
                        uint32_t* bitsPerSample, uint32_t* sampleRate,
                        uint32_t* channelMask) {
    (void)contextId;
    log(deviceId, "WAS::openDevice-enter", LOG_LEVEL_DEBUG);
    if (!validDirection(direction)) return BACKEND_UNKNOWN_DEVICETYPE;
    if (!dspLockHeld()) return BACKEND_CALL_OUT_OF_ORDER;
    // Tested after the lock, so a call with a null output and no DSP lock held reports
    // BACKEND_CALL_OUT_OF_ORDER.
    if (!deviceId || !channels || !bitsPerSample || !sampleRate || !channelMask)
        return BACKEND_INVALID_PARAM;
    auto& table = devices_[directionIndex(direction)];
    // The check covers one direction only: an id open for playback does not block the same id for
    // capture.
    if (table.count(deviceId)) return BACKEND_DEVICE_ALREADY_OPEN;
    // No device context exists yet to open.
    return BACKEND_UNKNOWN;
}

int32_t WAS::closeDevice(DeviceDirection direction, const char* deviceId,
                         uint32_t contextId) {
    log(deviceId, "WAS::closeDevice-enter", LOG_LEVEL_DEBUG);
    DeviceContext* device = nullptr;
    return findOpenDevice(direction, deviceId, contextId, &device);
}

int32_t WAS::startDevice(DeviceDirection direction, const char* deviceId,
                         uint32_t contextId) {
    log(deviceId, "WAS::startDevice-enter", LOG_LEVEL_DEBUG);
    DeviceContext* device = nullptr;
    return findOpenDevice(direction, deviceId, contextId, &device);
}

int32_t WAS::stopDevice(DeviceDirection direction, const char* deviceId,
                        uint32_t contextId) {
    log(deviceId, "WAS::stopDevice-enter", LOG_LEVEL_DEBUG);
    DeviceContext* device = nullptr;
    return findOpenDevice(direction, deviceId, contextId, &device);
}

int32_t WAS::associateAECDevice(const char* captureDeviceId,
                                const char* echoDeviceId, uint32_t contextId,
                                uint32_t* channels, uint32_t* bitsPerSample,
                                uint32_t* sampleRate,
                                uint32_t* echoContextId) {
    (void)echoDeviceId;
    (void)channels;
    (void)bitsPerSample;
    (void)sampleRate;
    (void)echoContextId;
    log(captureDeviceId, "WAS::associateAECDevice-enter", LOG_LEVEL_DEBUG);
    DeviceContext* device = nullptr;
    // Searches the capture table alone, so an id open only for playback gives
    // BACKEND_DEVICE_NOT_OPEN.
    return findOpenDevice(DEVICE_DIRECTION_CAPTURE, captureDeviceId, contextId,
                          &device);
}

int32_t WAS::waitForClosedDevices() { return BACKEND_OK; }

}  // namespace was

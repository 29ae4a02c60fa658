// The fifteen C entry points. Each forwards to the backend object; no
// exception crosses this boundary.
#include <windows.h>

#include <new>

#include "backend/backend.h"
#include "core/platform.h"
#include "core/raii.h"
#include "core/result.h"
#include "core/thread_mark.h"
#include "sound_backend.h"

namespace {

// Static storage: getInfo hands out its address, so the host must not free it.
const SoundBackendInfo kInfo = {1, 0, "Windows Audio Session", 100, 0};

// The cast is valid only for the pointer that initialize stored, which was a WAS* when it became a
// void*.
was::WAS* asBackend(void* backend) { return static_cast<was::WAS*>(backend); }

// Counts an entry point of a backend in progress on this thread.
class Entered {
public:
    Entered() : scope_(was::ThreadKind::Host) { ++scope_.mark().entryDepth; }
    ~Entered() { --scope_.mark().entryDepth; }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

private:
    was::ThreadMarkScope scope_;
};

// Runs `body`, turning an escaping exception into a result code.
template <class Body>
int32_t guarded(Body body) {
    try {
        const Entered entered;
        return body();
    } catch (...) {
        return BACKEND_UNKNOWN;
    }
}

}  // namespace

extern "C" {

int32_t kvosoundbackend_isSupported(void) {
    return guarded([] {
        HRESULT hr;
        {
            // Declared before the enumerator, so it is destroyed after it: the COM pointer must be
            // released while the apartment still exists. hr lives outside this block because it is
            // examined once both are gone.
            was::ComApartment apartment(COINIT_MULTITHREADED);
            was::ComRef<IMMDeviceEnumerator> enumerator;
            hr = was::createDeviceEnumerator(CLSCTX_INPROC_SERVER,
                                             enumerator.Put());
        }
        if (hr == S_OK) return BACKEND_OK;
        // This probe runs without a backend or a callback table, so its message goes to stdout
        // instead of the host's log.
        was::writeStdout(was::formatResultMessage(BACKEND_NOTSUPPORTED, hr));
        return BACKEND_NOTSUPPORTED;
    });
}

const SoundBackendInfo* kvosoundbackend_getInfo(void) { return &kInfo; }

// Delivers the same pointer twice, as the return value and through `text`, which may be null.
const char* kvosoundbackend_getErrorString(int32_t code, const char** text) {
    const char* name = was::getErrorString(code);
    if (text) *text = name;
    return name;
}

int32_t kvosoundbackend_initialize(void** backend,
                                   const SoundBackendCallbacks* callbacks) {
    // Cleared before any check, so every failure below, including an exception, leaves the host
    // with a null handle.
    if (backend) *backend = nullptr;
    if (!backend || !callbacks) return BACKEND_INIT_WAS_IMPL;
    return guarded([&] {
        // nothrow covers only the allocation. An exception from the constructor still reaches
        // guarded and yields BACKEND_UNKNOWN, not BACKEND_INIT_WAS_IMPL.
        was::WAS* created = new (std::nothrow) was::WAS(callbacks);
        if (!created) return BACKEND_INIT_WAS_IMPL;
        // The constructor can finish without its events or its event thread; such an object is
        // deleted here and never reaches the host.
        if (!created->usable()) {
            delete created;
            return BACKEND_INIT_WAS_IMPL;
        }
        *backend = created;
        return BACKEND_OK;
    });
}

int32_t kvosoundbackend_finalize(void* backend) {
    // From a callback, on a plug-in thread or inside another entry point,
    // finalize would wait for the thread it runs on or free what the call
    // in progress uses.
    const was::ThreadMark& mark = was::threadMark();
    if (backend && (mark.pluginThread() || mark.entryDepth > 0)) {
        asBackend(backend)->log("WAS", "finalize refused: called from a callback",
                                LOG_LEVEL_ERROR);
        return BACKEND_CALL_OUT_OF_ORDER;
    }
    return guarded([&] {
        delete asBackend(backend);
        return BACKEND_OK;
    });
}

// Holds are counted per call: a thread that locks twice must unlock twice before a device thread
// can take the lock for its callback.
int32_t kvosoundbackend_lockDSP(void* backend) {
    return guarded([&] { return asBackend(backend)->lockDSP(); });
}

int32_t kvosoundbackend_unlockDSP(void* backend) {
    return guarded([&] { return asBackend(backend)->unlockHostDSP(); });
}

int32_t kvosoundbackend_enumDevices(void* backend, DeviceDirection direction,
                                    DeviceEnumCallback callback,
                                    void* userContext) {
    return guarded([&] {
        return asBackend(backend)->enumDevices(direction, callback,
                                               userContext);
    });
}

int32_t kvosoundbackend_getDefaultDevice(void* backend,
                                         DeviceDirection direction,
                                         SoundDeviceInfo* device) {
    return guarded(
        [&] { return asBackend(backend)->getDefaultDevice(direction, device); });
}

// Arguments are passed on unchecked, `direction` included; the result is that of openDevice, or
// BACKEND_UNKNOWN if it throws.
int32_t kvosoundbackend_openDevice(void* backend, DeviceDirection direction,
                                   const char* deviceId, uint32_t contextId,
                                   uint32_t* channels, uint32_t* bitsPerSample,
                                   uint32_t* sampleRate,
                                   uint32_t* channelMask) {
    return guarded([&] {
        return asBackend(backend)->openDevice(direction, deviceId, contextId,
                                              channels, bitsPerSample,
                                              sampleRate, channelMask);
    });
}

// Some thread must hold the DSP lock, though not necessarily the caller: without a holder the
// result is BACKEND_CALL_OUT_OF_ORDER, and with one an unknown device gives
// BACKEND_DEVICE_NOT_OPEN.
int32_t kvosoundbackend_closeDevice(void* backend, DeviceDirection direction,
                                    const char* deviceId, uint32_t contextId) {
    return guarded([&] {
        return asBackend(backend)->closeDevice(direction, deviceId, contextId);
    });
}

int32_t kvosoundbackend_startDevice(void* backend, DeviceDirection direction,
                                    const char* deviceId, uint32_t contextId) {
    return guarded([&] {
        return asBackend(backend)->startDevice(direction, deviceId, contextId);
    });
}

int32_t kvosoundbackend_stopDevice(void* backend, DeviceDirection direction,
                                   const char* deviceId, uint32_t contextId) {
    return guarded([&] {
        return asBackend(backend)->stopDevice(direction, deviceId, contextId);
    });
}

int32_t kvosoundbackend_associateAECDevice(
    void* backend, const char* captureDeviceId, const char* echoDeviceId,
    uint32_t contextId, uint32_t* channels, uint32_t* bitsPerSample,
    uint32_t* sampleRate, uint32_t* echoContextId) {
    return guarded([&] {
        return asBackend(backend)->associateAECDevice(
            captureDeviceId, echoDeviceId, contextId, channels, bitsPerSample,
            sampleRate, echoContextId);
    });
}

// closeDevice leaves the shutdown of a context to the deletion worker, so a host that needs its
// devices really gone calls this afterwards; it blocks until the worker has emptied the queue.
int32_t kvosoundbackend_waitForClosedDevices(void* backend) {
    return guarded([&] { return asBackend(backend)->waitForClosedDevices(); });
}

}  // extern "C"

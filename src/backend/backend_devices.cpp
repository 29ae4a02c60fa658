// The device operations of WAS: open, start, stop and close a device,
// attach an echo reference, wait for closed devices. They run on host
// threads that hold the DSP lock (checked through its count), which is what
// keeps devices_ consistent without a lock of its own.
#include <memory>
#include <new>
#include <string>

#include "capture/capture_device_context.h"
#include "backend/backend.h"
#include "core/thread_mark.h"
#include "device/context_owner.h"
#include "device/device_context.h"
#include "playback/render_device_context.h"
#include "teardown/device_delete_list.h"

namespace was {

namespace {

// Turns a direction into the slot of devices_: playback gives 0, capture gives 1. Callers run
// validDirection first, since another value would index outside the two-element array.
int directionIndex(DeviceDirection direction) { return direction - 1; }

bool validDirection(DeviceDirection direction) {
    return direction == DEVICE_DIRECTION_PLAYBACK ||
           direction == DEVICE_DIRECTION_CAPTURE;
}

// The context of a newly opened device; null when none can be made.
ContextOwner<> makeContext(DeviceDirection direction, const char* deviceId,
                           uint32_t contextId, WAS* backend) {
    // Capture is the one direction tested here; whatever else arrives becomes a render context, so
    // openDevice rejects unknown directions beforehand.
    if (direction == DEVICE_DIRECTION_CAPTURE)
        return ContextOwner<>(new (std::nothrow)
                                  CaptureDeviceContext(deviceId, contextId, backend));
    return ContextOwner<>(new (std::nothrow)
                              RenderDeviceContext(deviceId, contextId, backend));
}

}  // namespace

int32_t WAS::deviceOperationAllowed() {
    if (!dspLockHeld() || finalizing_.load()) return BACKEND_CALL_OUT_OF_ORDER;
    // A plug-in thread passes the count test through another thread's
    // hold: that thread may be waiting for it, and the maps are that
    // thread's to change.
    if (threadMark().pluginThread() && !dspHeldByCaller())
        return refuse("device operation refused: this thread does not hold "
                      "the DSP lock");
    return BACKEND_OK;
}

int32_t WAS::findOpenDevice(DeviceDirection direction, const char* deviceId,
                            uint32_t contextId, DeviceContext** found) {
    *found = nullptr;
    if (!validDirection(direction)) return BACKEND_UNKNOWN_DEVICETYPE;
    const int32_t allowed = deviceOperationAllowed();
    if (allowed != BACKEND_OK) return allowed;
    if (!deviceId) return BACKEND_DEVICE_NOT_OPEN;
    auto& table = devices_[directionIndex(direction)];
    auto entry = table.find(deviceId);
    if (entry == table.end()) return BACKEND_DEVICE_NOT_OPEN;
    if (entry->second->contextId() != contextId)
        return BACKEND_INVALID_CONTEXT_ID;
    *found = entry->second.get();
    return BACKEND_OK;
}

int32_t WAS::openDevice(DeviceDirection direction, const char* deviceId,
                        uint32_t contextId, uint32_t* channels,
                        uint32_t* bitsPerSample, uint32_t* sampleRate,
                        uint32_t* channelMask) {
    log(deviceId, "WAS::openDevice-enter", LOG_LEVEL_DEBUG);
    if (!validDirection(direction)) return BACKEND_UNKNOWN_DEVICETYPE;
    const int32_t allowed = deviceOperationAllowed();
    if (allowed != BACKEND_OK) return allowed;
    if (!deviceId || !channels || !bitsPerSample || !sampleRate || !channelMask)
        return BACKEND_INVALID_PARAM;
    auto& table = devices_[directionIndex(direction)];
    if (table.count(deviceId)) return BACKEND_DEVICE_ALREADY_OPEN;

    ContextOwner<> context = makeContext(direction, deviceId, contextId, this);
    if (!context) return BACKEND_UNKNOWN;
    // A context that fails to open is shut down and deleted by its owner.
    const int32_t result =
        context->open(channels, bitsPerSample, sampleRate, channelMask);
    if (result != BACKEND_OK) return result;
    // The entry is made before the context moves in, so a failed
    // allocation leaves the context here to be shut down.
    try {
        table.try_emplace(std::string(deviceId)).first->second =
            std::move(context);
    } catch (const std::bad_alloc&) {
        return BACKEND_UNKNOWN;
    }
    log(deviceId, "WAS::openDevice-leave", LOG_LEVEL_DEBUG);
    return BACKEND_OK;
}

int32_t WAS::closeDevice(DeviceDirection direction, const char* deviceId,
                         uint32_t contextId) {
    log(deviceId, "WAS::closeDevice-enter", LOG_LEVEL_DEBUG);
    DeviceContext* device = nullptr;
    const int32_t found =
        findOpenDevice(direction, deviceId, contextId, &device);
    if (found != BACKEND_OK) return found;
    auto& table = devices_[directionIndex(direction)];
    auto entry = table.find(deviceId);
    // The entry goes before the list logs: a log callback that looks the
    // device up finds it closed.
    ContextOwner<> context = std::move(entry->second);
    table.erase(entry);
    deleteList_.queue_device_delete(std::move(context));
    log(deviceId, "WAS::closeDevice-leave", LOG_LEVEL_DEBUG);
    return BACKEND_OK;
}

int32_t WAS::startDevice(DeviceDirection direction, const char* deviceId,
                         uint32_t contextId) {
    log(deviceId, "WAS::startDevice-enter", LOG_LEVEL_DEBUG);
    DeviceContext* device = nullptr;
    const int32_t found =
        findOpenDevice(direction, deviceId, contextId, &device);
    if (found != BACKEND_OK) return found;
    // A failed start leaves the device in the table, so the host still has to close it.
    const int32_t result = device->start();
    log(deviceId,
        result == BACKEND_OK ? "WAS::startDevice-leave"
                             : "WAS::startDevice-leave-error",
        LOG_LEVEL_DEBUG);
    return result;
}

int32_t WAS::stopDevice(DeviceDirection direction, const char* deviceId,
                        uint32_t contextId) {
    log(deviceId, "WAS::stopDevice-enter", LOG_LEVEL_DEBUG);
    DeviceContext* device = nullptr;
    const int32_t found =
        findOpenDevice(direction, deviceId, contextId, &device);
    if (found != BACKEND_OK) return found;
    // Stopping keeps the entry and its context id; only closeDevice gives the device up.
    device->stop();
    log(deviceId, "WAS::stopDevice-leave", LOG_LEVEL_DEBUG);
    return BACKEND_OK;
}

// A null echoDeviceId detaches the current echo reference and leaves the output parameters
// untouched. Otherwise attachEcho drops the old reference before opening the new one, so an attach
// that fails in opening or starting leaves the capture device with none.
int32_t WAS::associateAECDevice(const char* captureDeviceId,
                                const char* echoDeviceId, uint32_t contextId,
                                uint32_t* channels, uint32_t* bitsPerSample,
                                uint32_t* sampleRate,
                                uint32_t* echoContextId) {
    log(captureDeviceId, "WAS::associateAECDevice-enter", LOG_LEVEL_DEBUG);
    DeviceContext* device = nullptr;
    const int32_t found = findOpenDevice(DEVICE_DIRECTION_CAPTURE,
                                         captureDeviceId, contextId, &device);
    if (found != BACKEND_OK) return found;
    // The cast relies on makeContext, which puts nothing but CaptureDeviceContext objects into the
    // capture table.
    auto* capture = static_cast<CaptureDeviceContext*>(device);
    const int32_t result =
        echoDeviceId ? capture->attachEcho(echoDeviceId, channels,
                                           bitsPerSample, sampleRate,
                                           echoContextId)
                     : capture->detachEcho();
    log(captureDeviceId, "WAS::associateAECDevice-leave", LOG_LEVEL_DEBUG);
    return result;
}

int32_t WAS::waitForClosedDevices() {
    // The deletion worker would wait for itself, a closed device's thread
    // for its own end (also when its device is closed during the wait).
    constexpr const char* kRefused =
        "waitForClosedDevices refused: it would wait for this thread";
    const ThreadMark& mark = threadMark();
    if (mark.kind == ThreadKind::DeleteWorker || mark.deviceClosed())
        return refuse(kRefused);
    deleteList_.wait_for_deletes();
    if (mark.deviceClosed()) return refuse(kRefused);
    return BACKEND_OK;
}

}  // namespace was

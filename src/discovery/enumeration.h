// Listing endpoints and the default endpoint of a direction, each described
// in a SoundDeviceInfo. Runs on the caller's thread; takes no plug-in lock.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <cstdint>

#include "sound_backend.h"

namespace was {

// Direction to data flow; false for a direction other than 1 or 2.
bool directionToFlow(DeviceDirection direction, EDataFlow* flow);

int32_t enumDevices(IMMDeviceEnumerator* enumerator,
                    const SoundBackendCallbacks& callbacks,
                    DeviceDirection direction, DeviceEnumCallback callback,
                    void* userContext);

int32_t getDefaultDevice(IMMDeviceEnumerator* enumerator,
                         const SoundBackendCallbacks& callbacks,
                         DeviceDirection direction, SoundDeviceInfo* device);

// Describes one endpoint; reports failures on standard output (ids and
// property reads) or standard error (conversions).
int32_t fillDeviceInfo(IMMDevice* endpoint, SoundDeviceInfo* record,
                       bool clearReserved);

}  // namespace was

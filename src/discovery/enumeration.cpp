/*
 * Describes the active audio endpoints of one direction, or its default endpoint, as records
 * holding a UTF-8 id and friendly name. Both entry points map the direction to a data flow first,
 * then check the caller's pointer, ask the enumerator and pass what they get to fillDeviceInfo. A
 * negative code from there goes back unchanged, with no second log line.
 */
#include "discovery/enumeration.h"

#include <cstring>

#include "core/log.h"
#include "core/raii.h"
#include "core/result.h"
#include "core/property_keys.h"

namespace was {

// Leaves *flow unset when it returns false, so callers test the result before they use it.
bool directionToFlow(DeviceDirection direction, EDataFlow* flow) {
    if (direction == DEVICE_DIRECTION_PLAYBACK) {
        *flow = eRender;
        return true;
    }
    if (direction == DEVICE_DIRECTION_CAPTURE) {
        *flow = eCapture;
        return true;
    }
    return false;
}

int32_t fillDeviceInfo(IMMDevice* endpoint, SoundDeviceInfo* record,
                       bool clearReserved) {
    if (clearReserved) std::memset(record->reserved, 0, sizeof record->reserved);

    CoTaskMem<wchar_t> id;
    HRESULT hr = endpoint->GetId(id.Put());
    if (FAILED(hr)) {
        writeStdout(formatResultMessage(BACKEND_GETTING_ID, hr));
        return BACKEND_GETTING_ID;
    }
    ComRef<IPropertyStore> store;
    hr = endpoint->OpenPropertyStore(STGM_READ, store.Put());
    if (FAILED(hr)) {
        writeStdout(formatResultMessage(BACKEND_GETTING_PROPERTY_STORE, hr));
        return BACKEND_GETTING_PROPERTY_STORE;
    }
    PropVariant name;
    hr = store->GetValue(kFriendlyNameKey, name.Put());
    if (FAILED(hr)) {
        writeStdout(formatResultMessage(BACKEND_GETTING_PROPERTY_VAR_NAME, hr));
        return BACKEND_GETTING_PROPERTY_VAR_NAME;
    }

    // Both reads have succeeded by now, so a failed read leaves id and name untouched; a failed
    // name conversion returns with the new id already stored. The count includes the terminating
    // zero: 6 for a five-letter ASCII id, which makes idLength 5.
    int32_t written = wideToUtf8(id.Get(), record->id, sizeof record->id);
    if (written < 0) return written;
    record->idLength = static_cast<uint8_t>(written - 1);

    written = wideToUtf8(friendlyNameText(name.Get()), record->name,
                         sizeof record->name);
    if (written < 0) return written;
    record->nameLength = static_cast<uint8_t>(written - 1);
    return BACKEND_OK;
}

int32_t enumDevices(IMMDeviceEnumerator* enumerator,
                    const SoundBackendCallbacks& callbacks,
                    DeviceDirection direction, DeviceEnumCallback callback,
                    void* userContext) {
    EDataFlow flow;
    if (!directionToFlow(direction, &flow)) return BACKEND_UNKNOWN_DEVICETYPE;
    if (!callback) return BACKEND_INVALID_PARAM;

    // One zeroed record serves the whole listing, so fillDeviceInfo need not clear the reserved
    // bytes. It is a local that the next endpoint overwrites: the callback must copy what it wants
    // to keep.
    SoundDeviceInfo record;
    std::memset(&record, 0, sizeof record);

    ComRef<IMMDeviceCollection> collection;
    HRESULT hr = enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE,
                                                collection.Put());
    if (FAILED(hr))
        return logFailure(callbacks, nullptr, nullptr,
                          BACKEND_GETTING_AUDIOENDPOINTS, hr);
    UINT count = 0;
    hr = collection->GetCount(&count);
    if (FAILED(hr))
        return logFailure(callbacks, nullptr, nullptr,
                          BACKEND_GETTING_AUDIOENDPOINTCOUNT, hr);
    // A failure ends the listing, but endpoints already passed to the callback stay reported. With
    // a count of 0 the callback never runs and the result is BACKEND_OK.
    for (UINT index = 0; index < count; ++index) {
        ComRef<IMMDevice> endpoint;
        hr = collection->Item(index, endpoint.Put());
        if (FAILED(hr))
            return logFailure(callbacks, nullptr, nullptr,
                              BACKEND_GETTING_AUDIOENDPOINT, hr);
        int32_t described = fillDeviceInfo(endpoint.Get(), &record, false);
        if (described < 0) return described;
        callback(&record, userContext);
    }
    return BACKEND_OK;
}

int32_t getDefaultDevice(IMMDeviceEnumerator* enumerator,
                         const SoundBackendCallbacks& callbacks,
                         DeviceDirection direction, SoundDeviceInfo* device) {
    EDataFlow flow;
    if (!directionToFlow(direction, &flow)) return BACKEND_UNKNOWN_DEVICETYPE;
    if (!device) return BACKEND_INVALID_PARAM;

    // The communications default first; multimedia and console are only
    // fall-backs.
    constexpr ERole kRoles[] = {eCommunications, eMultimedia, eConsole};
    ComRef<IMMDevice> endpoint;
    HRESULT hr = E_FAIL;
    for (ERole role : kRoles) {
        hr = enumerator->GetDefaultAudioEndpoint(flow, role, endpoint.Put());
        if (SUCCEEDED(hr)) break;
    }
    // hr holds the first success or, when all three roles fail, the error of eConsole, the last
    // one tried; only that one is logged.
    if (hr != S_OK)
        return logFailure(callbacks, nullptr, nullptr,
                          BACKEND_GETTING_DEFAULTAUDIOENDPOINT, hr);
    // The record is the caller's and was not zeroed here, so its reserved bytes are cleared too.
    int32_t described = fillDeviceInfo(endpoint.Get(), device, true);
    return described < 0 ? described : BACKEND_OK;
}

}  // namespace was

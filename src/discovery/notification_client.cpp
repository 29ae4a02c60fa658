#include "discovery/notification_client.h"

#include "core/backend_services.h"
#include "core/log.h"
#include "core/property_keys.h"
#include "core/result.h"

namespace was {

namespace {

// Holds one busy count for the duration of a notification method, so that
// detach() also waits for a method that is still converting its id.
class BusyScope {
public:
    explicit BusyScope(std::atomic<int32_t>& count) : count_(count) { ++count_; }
    ~BusyScope() { --count_; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    std::atomic<int32_t>& count_;
};

// Runs the body of one notification method. Nothing may leave a COM
// method: under memory exhaustion (the id's conversion, a line, the queue)
// the one report is dropped, with a line while a backend is attached.
template <class Body>
HRESULT reportGuarded(const std::atomic<BackendServices*>& backend, Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        if (BackendServices* services = backend.load())
            logText(services->callbacks(), "CMMNotificationClient",
                    "Out of memory: endpoint notification dropped", LOG_LEVEL_ERROR);
    }
    return S_OK;
}

}  // namespace

void CMMNotificationClient::pushNotification(uint32_t kind, LPCWSTR id,
                                             uint32_t value) {
    char utf8[255];
    if (wideToUtf8(id, utf8, sizeof utf8) <= 0) return;
    // Loaded once, so the pointer tested is the pointer used even if detach() clears backend_ in
    // between; the caller's busy count keeps detach() waiting until pushEvent returns.
    if (BackendServices* backend = backend_.load()) backend->pushEvent(kind, utf8, value);
}

HRESULT STDMETHODCALLTYPE CMMNotificationClient::OnDefaultDeviceChanged(
    EDataFlow flow, ERole role, LPCWSTR id) {
    BusyScope busy(busyCount_);
    return reportGuarded(backend_, [&] {
        if (role != eCommunications) return;
        if (flow == eRender)
            pushNotification(DEVICE_EVENT_DEFAULT_DEVICE_CHANGED, id,
                             DEVICE_DIRECTION_PLAYBACK);
        else if (flow == eCapture)
            pushNotification(DEVICE_EVENT_DEFAULT_DEVICE_CHANGED, id,
                             DEVICE_DIRECTION_CAPTURE);
        else
            writeStderr("Unknown flow");
    });
}

HRESULT STDMETHODCALLTYPE CMMNotificationClient::OnDeviceAdded(LPCWSTR id) {
    BusyScope busy(busyCount_);
    return reportGuarded(backend_,
                         [&] { pushNotification(DEVICE_EVENT_DEVICE_ADDED, id, 0); });
}

HRESULT STDMETHODCALLTYPE CMMNotificationClient::OnDeviceRemoved(LPCWSTR id) {
    BusyScope busy(busyCount_);
    return reportGuarded(backend_,
                         [&] { pushNotification(DEVICE_EVENT_DEVICE_REMOVED, id, 0); });
}

HRESULT STDMETHODCALLTYPE
CMMNotificationClient::OnDeviceStateChanged(LPCWSTR id, DWORD state) {
    BusyScope busy(busyCount_);
    return reportGuarded(backend_, [&] {
        uint32_t value;
        switch (state) {
            case DEVICE_STATE_ACTIVE: value = DEVICE_STATE_VALUE_ACTIVE; break;
            case DEVICE_STATE_DISABLED: value = DEVICE_STATE_VALUE_DISABLED; break;
            case DEVICE_STATE_NOTPRESENT: value = DEVICE_STATE_VALUE_DISABLED; break;
            case DEVICE_STATE_UNPLUGGED: value = DEVICE_STATE_VALUE_UNPLUGGED; break;
            default:
                writeStderr("Unknown state");
                return;
        }
        pushNotification(DEVICE_EVENT_DEVICE_STATE_CHANGED, id, value);
    });
}

HRESULT STDMETHODCALLTYPE CMMNotificationClient::OnPropertyValueChanged(
    LPCWSTR id, const PROPERTYKEY key) {
    BusyScope busy(busyCount_);
    return reportGuarded(backend_, [&] {
        if (key.pid == kDeviceFormatKey.pid &&
            IsEqualGUID(key.fmtid, kDeviceFormatKey.fmtid))
            pushNotification(DEVICE_EVENT_DEVICE_STATE_CHANGED, id,
                             DEVICE_STATE_VALUE_FORMAT_CHANGED);
    });
}

void CMMNotificationClient::detach() {
    backend_.store(nullptr);
    // Gives up the initial count of 1: with two methods running, 3 becomes 2 and the loop waits
    // for both. Call this once and never from a notification method: a second call would take 0 to
    // -1, and a method's own count could not drop, so the wait would not end.
    --busyCount_;
    while (busyCount_.load() != 0) Sleep(1);
}

}  // namespace was

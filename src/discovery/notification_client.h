// CMMNotificationClient: turns Windows' endpoint notifications into
// backend events.
//
// Windows calls the five notification methods on threads of its own,
// possibly several at once. They touch only busyCount_, backend_ and,
// through WAS::pushEvent, the event queue. busyCount_ counts the methods in
// progress plus the one the owning backend holds until detach(), which
// waits for every method in progress to finish. No exception leaves a
// method: a report that runs out of memory is dropped with one line.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <cstdint>

namespace was {

class BackendServices;

// Reference counting and QueryInterface for one COM interface.
template <class Interface>
class Com_Ref_Count_Base : public Interface {
public:
    Com_Ref_Count_Base() = default;
    virtual ~Com_Ref_Count_Base() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid,
                                             void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, __uuidof(IUnknown)) ||
            IsEqualIID(iid, __uuidof(Interface))) {
            AddRef();
            *out = static_cast<Interface*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refCount_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG count = --refCount_;
        if (count == 0) delete this;
        return count;
    }

private:
    std::atomic<ULONG> refCount_{1};
};

class CMMNotificationClient
    : public Com_Ref_Count_Base<IMMNotificationClient> {
public:
    explicit CMMNotificationClient(BackendServices* backend) : backend_(backend) {}

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id,
                                                   DWORD state) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override;
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow,
                                                     ERole role,
                                                     LPCWSTR id) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(
        LPCWSTR id, const PROPERTYKEY key) override;

    // Called by the backend after unregistering: from now on reports are
    // dropped; returns once no method is inside pushEvent any more.
    void detach();

private:
    void pushNotification(uint32_t kind, LPCWSTR id, uint32_t value);

    std::atomic<int32_t> busyCount_{1};
    std::atomic<BackendServices*> backend_;
};

}  // namespace was

// The calls the fake engine answers, by name, and the record of one call.
// A test names a call to make it fail (Engine::failOn, Endpoint::failOn), to
// count it or to wait for it (Engine::waitForCall).
#pragma once

#include <windows.h>

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

// X(enumerator, text): one entry per method of a fake COM object, plus the
// factory and the notifications the engine delivers.
#define FAKE_ENGINE_CALLS(X)                                                   \
    X(CreateEnumerator, "CreateEnumerator")                                    \
    X(IMMDeviceEnumerator_EnumAudioEndpoints,                                  \
      "IMMDeviceEnumerator::EnumAudioEndpoints")                               \
    X(IMMDeviceEnumerator_GetDefaultAudioEndpoint,                             \
      "IMMDeviceEnumerator::GetDefaultAudioEndpoint")                          \
    X(IMMDeviceEnumerator_GetDevice, "IMMDeviceEnumerator::GetDevice")         \
    X(IMMDeviceEnumerator_RegisterEndpointNotificationCallback,                \
      "IMMDeviceEnumerator::RegisterEndpointNotificationCallback")             \
    X(IMMDeviceEnumerator_UnregisterEndpointNotificationCallback,              \
      "IMMDeviceEnumerator::UnregisterEndpointNotificationCallback")           \
    X(IMMDeviceCollection_GetCount, "IMMDeviceCollection::GetCount")           \
    X(IMMDeviceCollection_Item, "IMMDeviceCollection::Item")                   \
    X(IMMDevice_Activate, "IMMDevice::Activate")                               \
    X(IMMDevice_OpenPropertyStore, "IMMDevice::OpenPropertyStore")             \
    X(IMMDevice_GetId, "IMMDevice::GetId")                                     \
    X(IMMDevice_GetState, "IMMDevice::GetState")                               \
    X(IPropertyStore_GetCount, "IPropertyStore::GetCount")                     \
    X(IPropertyStore_GetAt, "IPropertyStore::GetAt")                           \
    X(IPropertyStore_GetValue, "IPropertyStore::GetValue")                     \
    X(IPropertyStore_SetValue, "IPropertyStore::SetValue")                     \
    X(IPropertyStore_Commit, "IPropertyStore::Commit")                         \
    X(IAudioClient_Initialize, "IAudioClient::Initialize")                     \
    X(IAudioClient_GetBufferSize, "IAudioClient::GetBufferSize")               \
    X(IAudioClient_GetStreamLatency, "IAudioClient::GetStreamLatency")         \
    X(IAudioClient_GetCurrentPadding, "IAudioClient::GetCurrentPadding")       \
    X(IAudioClient_IsFormatSupported, "IAudioClient::IsFormatSupported")       \
    X(IAudioClient_GetMixFormat, "IAudioClient::GetMixFormat")                 \
    X(IAudioClient_GetDevicePeriod, "IAudioClient::GetDevicePeriod")           \
    X(IAudioClient_Start, "IAudioClient::Start")                               \
    X(IAudioClient_Stop, "IAudioClient::Stop")                                 \
    X(IAudioClient_Reset, "IAudioClient::Reset")                               \
    X(IAudioClient_SetEventHandle, "IAudioClient::SetEventHandle")             \
    X(IAudioClient_GetService, "IAudioClient::GetService")                     \
    X(IAudioCaptureClient_GetBuffer, "IAudioCaptureClient::GetBuffer")         \
    X(IAudioCaptureClient_ReleaseBuffer, "IAudioCaptureClient::ReleaseBuffer") \
    X(IAudioCaptureClient_GetNextPacketSize,                                   \
      "IAudioCaptureClient::GetNextPacketSize")                                \
    X(IAudioRenderClient_GetBuffer, "IAudioRenderClient::GetBuffer")           \
    X(IAudioRenderClient_ReleaseBuffer, "IAudioRenderClient::ReleaseBuffer")   \
    X(OnDeviceStateChanged, "IMMNotificationClient::OnDeviceStateChanged")     \
    X(OnDeviceAdded, "IMMNotificationClient::OnDeviceAdded")                   \
    X(OnDeviceRemoved, "IMMNotificationClient::OnDeviceRemoved")               \
    X(OnDefaultDeviceChanged, "IMMNotificationClient::OnDefaultDeviceChanged") \
    X(OnPropertyValueChanged, "IMMNotificationClient::OnPropertyValueChanged")

enum class Call : int {
#define FAKE_ENGINE_ENUM(name, text) name,
    FAKE_ENGINE_CALLS(FAKE_ENGINE_ENUM)
#undef FAKE_ENGINE_ENUM
    Count
};

// "IMMDevice::GetId" and so on.
const char* callName(Call call);
// Lets GoogleTest print a Call (parameterised tests, assertion messages).
std::ostream& operator<<(std::ostream& out, Call call);

// What one call did. `argument` carries the call's main input where there
// is one: the class context (CreateEnumerator, IMMDevice::Activate), the
// state mask (EnumAudioEndpoints), the role (GetDefaultAudioEndpoint), the
// index (Item), the access mode (OpenPropertyStore), the stream flags
// (Initialize), the frame count (GetBuffer / ReleaseBuffer of both
// clients), the flags (IAudioRenderClient::ReleaseBuffer in argument2),
// the new state (OnDeviceStateChanged), the flow and role
// (OnDefaultDeviceChanged: argument and argument2).
struct CallRecord {
    Call call;
    std::wstring endpointId;  // empty for calls that concern no endpoint
    DWORD threadId;           // GetCurrentThreadId() of the caller
    HRESULT result;
    uint64_t argument = 0;
    uint64_t argument2 = 0;
    bool injected = false;  // the result came from a fault the test armed
};

// Faults for one scope (the engine, or one endpoint). Counts every call of
// each kind; a fault fires on calls nth .. nth + times - 1 (1-based),
// counted from the moment it is armed.
class FaultTable {
public:
    static constexpr int kAlways = -1;  // `times`: every call from nth on

    void add(Call call, HRESULT hr, int nth, int times);
    void clear();
    // Counts this call; true with the HRESULT when a fault fires.
    bool hit(Call call, HRESULT* hr);
    int count(Call call) const;

private:
    struct Fault {
        Call call;
        HRESULT hr;
        int nth;
        int times;
        int armedAt;  // calls of the kind before the fault was armed
    };
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    int counts_[static_cast<int>(Call::Count)] = {};
};

}  // namespace fake

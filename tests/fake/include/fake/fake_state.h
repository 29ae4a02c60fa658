// Internals of the fake engine shared by its COM objects: the engine state,
// the live-object registry, the COM base class and the call guard that
// counts, fails and records every call. Tests use fake_engine.h instead.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_calls.h"
#include "fake/fake_endpoint.h"

namespace fake::detail {

// One audio client's stream, shared by the client and its services;
// guarded by the endpoint's mutex.
struct Stream {
    bool initialized = false;
    DWORD flags = 0;
    Format format;
    bool loopback = false;
    HANDLE event = nullptr;
    bool running = false;
    int starts = 0;
    int stops = 0;
    int resets = 0;
    bool released = false;
    // The render buffer between GetBuffer and ReleaseBuffer.
    bool renderHeld = false;
    UINT32 renderRequested = 0;
    std::vector<BYTE> renderBuffer;
};

struct LiveObject {
    const char* kind;
    std::wstring endpointId;
    const std::atomic<ULONG>* refs;
};

struct Registration {
    IMMNotificationClient* client;  // no reference held, as on Windows
    const void* enumerator;
};

struct DefaultSlot {
    std::shared_ptr<Endpoint> endpoint;  // null: none
    HRESULT hr = static_cast<HRESULT>(0x80070490);
};

class State {
public:
    // Endpoints, defaults, registrations; never held while the plug-in is
    // called.
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    DefaultSlot defaults[2][3];  // [flow][role]
    std::vector<Registration> registrations;
    // keepNotificationClients(): every client registered since, with a
    // reference of the engine's own, notified also after it unregistered.
    bool keepClients = false;
    std::vector<IMMNotificationClient*> keptClients;
    // onRegister(): run once, by the next registration, once it is made.
    std::function<void()> registerHook;
    std::vector<std::thread> notifiers;  // EngineThreadNoWait deliveries

    // Notification calls in progress, so that Unregister can wait for them
    // as Windows' does. begin: false when the client is neither registered
    // nor kept (it is then not called); end: after the call returned.
    // waitForNotificationsTo runs under `mutex` (held by `lock`) and
    // returns once no other thread is inside a call to `client`.
    bool beginNotification(IMMNotificationClient* client);
    void endNotification(IMMNotificationClient* client);
    void waitForNotificationsTo(std::unique_lock<std::mutex>& lock,
                                IMMNotificationClient* client);
    struct Notifying {
        IMMNotificationClient* client;
        DWORD threadId;
        bool operator==(const Notifying&) const = default;
    };
    std::vector<Notifying> notifying;  // under mutex
    std::condition_variable notificationEnded;

    FaultTable faults;

    // Engine::keepRecords: whether calls, render spans, Initialize calls,
    // format queries and released streams are kept.
    std::atomic<bool> keepRecords{true};

    std::shared_ptr<Endpoint> findEndpoint(const wchar_t* id) const;

    // Call records; `recordCv` is notified after every record so that
    // waits re-evaluate their conditions.
    void record(CallRecord record);
    // Something a wait may look at changed (also done by record()).
    void changed();
    mutable std::mutex recordMutex;
    std::condition_variable recordCv;
    std::vector<CallRecord> records;
    uint64_t generation = 0;  // counts changes, under recordMutex

    // Live fake objects.
    void objectCreated(const void* object, LiveObject entry);
    void objectDestroyed(const void* object);
    mutable std::mutex objectMutex;
    std::map<const void*, LiveObject> objects;
};

// Counts the call, decides whether an armed fault fires, and, when it goes
// out of scope, runs the endpoint's afterEachCall hook and records the call
// with its result (unless records are not kept):
//
//   CallGuard call(state, Call::IMMDevice_GetId, endpoint);
//   if (call.injected()) return call.result();
//   ...
//   return call.finish(S_OK);
class CallGuard {
public:
    CallGuard(State& state, Call call, Endpoint* endpoint,
              uint64_t argument = 0, uint64_t argument2 = 0);
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

    bool injected() const { return record_.injected; }
    HRESULT result() const { return record_.result; }
    HRESULT finish(HRESULT hr) {
        record_.result = hr;
        return hr;
    }
    void setArgument(uint64_t value) { record_.argument = value; }
    void setArgument2(uint64_t value) { record_.argument2 = value; }

private:
    State& state_;
    Endpoint* endpoint_;
    const bool keep_;
    CallRecord record_;
};

// Reference counting, QueryInterface and live-object accounting for one
// fake COM object implementing `Interface`.
template <class Interface>
class ComObject : public Interface {
public:
    ComObject(std::shared_ptr<State> state, const char* kind,
              std::shared_ptr<Endpoint> endpoint)
        : state_(std::move(state)), endpoint_(std::move(endpoint)) {
        state_->objectCreated(
            this, {kind, endpoint_ ? endpoint_->id() : std::wstring(), &refs_});
    }
    virtual ~ComObject() { state_->objectDestroyed(this); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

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
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG count = --refs_;
        if (count == 0) delete this;
        return count;
    }

protected:
    State& state() { return *state_; }
    const std::shared_ptr<State>& sharedState() const { return state_; }
    Endpoint* endpoint() const { return endpoint_.get(); }
    const std::shared_ptr<Endpoint>& sharedEndpoint() const {
        return endpoint_;
    }

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Endpoint> endpoint_;
    std::atomic<ULONG> refs_{1};
};

// Factories of the fake objects (fake_devices.cpp, fake_audio_client.cpp).
IMMDeviceEnumerator* newEnumerator(std::shared_ptr<State> state);
IMMDevice* newDevice(std::shared_ptr<State> state,
                     std::shared_ptr<Endpoint> endpoint);
HRESULT activateAudioClient(std::shared_ptr<State> state,
                            std::shared_ptr<Endpoint> endpoint, void** out);

}  // namespace fake::detail

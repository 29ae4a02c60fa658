// The fake audio engine: real COM objects (reference counted, honest
// QueryInterface) that stand in for Windows' endpoint enumerator, so that
// behaviour tests drive the plug-in deterministically and check that
// nothing leaked.
//
// Usage:
//
//   fake::Engine engine;                  // installs was::setEnumeratorFactory
//   auto mic = engine.addEndpoint({.id = L"{0.0.1.00000000}.{mic}",
//                                  .flow = eCapture,
//                                  .name = std::wstring(L"Microphone")});
//   engine.setDefault(mic);               // every role of its flow
//   engine.failOn(fake::Call::IMMDevice_GetId, E_OUTOFMEMORY);  // 1st call
//   mic->failOn(fake::Call::IPropertyStore_GetValue, E_FAIL, 2); // 2nd on mic
//   ... run the plug-in ...
//   engine.notifyDeviceStateChanged(mic->id(), DEVICE_STATE_DISABLED);
//                                         // from the engine's own thread
//   EXPECT_EQ(engine.liveObjects(), 0) << engine.leakReport();
//
// Destroying the Engine uninstalls it. One Engine at a time per process.
// fake/fake_fixture.h has a GoogleTest fixture that checks for leaks.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake/fake_calls.h"
#include "fake/fake_endpoint.h"

namespace fake {

namespace detail {
class State;
}

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): what Windows answers for an unknown
// id or a missing default endpoint.
inline constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);

// Generous: a wait that runs out means the plug-in never did the thing.
// The tests' own limit (tests/support/wait_limit.h) is the same.
inline constexpr std::chrono::milliseconds kWaitTimeout{30000};

// Where a notification is delivered from.
enum class From {
    EngineThread,         // a new thread of the engine; returns when done
    EngineThreadNoWait,   // the same, returns at once (waitForNotifications)
    CallerThread,         // the calling (test) thread
};

class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The enumerator the plug-in gets from the current engine, for a loop of a
    // test's or benchmark's own that calls the endpoint APIs directly.
    static HRESULT createEnumerator(IMMDeviceEnumerator** out);

    // --- endpoints, listed in the order they were added
    std::shared_ptr<Endpoint> addEndpoint(EndpointConfig config);
    // Gone from enumeration and GetDevice; objects already handed out
    // keep working.
    void removeEndpoint(const std::shared_ptr<Endpoint>& endpoint);

    // Default endpoints. A role without one (the initial state) answers
    // `hr` with a null endpoint; so does a default that is not active.
    void setDefault(const std::shared_ptr<Endpoint>& endpoint);  // all roles
    void setDefault(EDataFlow flow, ERole role,
                    const std::shared_ptr<Endpoint>& endpoint);
    void setNoDefault(EDataFlow flow, ERole role, HRESULT hr = kNotFound);

    // --- faults, counted over all calls of the kind (engine-wide) from the
    // moment of arming. The nth call (1-based) and the `times` - 1 after it
    // return `hr` and do nothing else; FaultTable::kAlways for every call
    // from nth on.
    void failOn(Call call, HRESULT hr, int nth = 1, int times = 1);
    void clearFaults();

    // --- notifications to every registered IMMNotificationClient. A
    // missing id (std::nullopt) is passed as a null pointer. As on
    // Windows, the engine holds no reference on a client: it calls none
    // whose Unregister has returned, and an Unregister returns only once
    // no call to its client is in progress on another thread.
    void notifyDeviceStateChanged(const std::wstring& id, DWORD state,
                                  From from = From::EngineThread);
    void notifyDeviceAdded(const std::wstring& id,
                           From from = From::EngineThread);
    void notifyDeviceRemoved(const std::wstring& id,
                             From from = From::EngineThread);
    void notifyDefaultDeviceChanged(EDataFlow flow, ERole role,
                                    std::optional<std::wstring> id,
                                    From from = From::EngineThread);
    void notifyPropertyValueChanged(const std::wstring& id,
                                    const PROPERTYKEY& key,
                                    From from = From::EngineThread);
    // Joins the notifications sent with From::EngineThreadNoWait.
    void waitForNotifications();
    // As Windows may: from now on the engine takes a reference of its own
    // on every client registered, and goes on notifying it after it has
    // unregistered, until releaseKeptClients() drops those references.
    void keepNotificationClients();
    void releaseKeptClients();
    // Runs `hook` once, inside the next RegisterEndpointNotificationCallback
    // right after the client is registered: notifications it sends reach
    // the client before the registration has returned, as Windows' may.
    void onRegister(std::function<void()> hook);
    // Clients registered now (Register minus Unregister).
    int registeredClients() const;
    // As when the process ends: every registration is gone, unreleased
    // (one that a refused Unregister left, say).
    void forgetRegistrations();

    // --- what the plug-in did. Kept by default; keepRecords(false) keeps
    // none of it from then on (call records, render spans, Initialize calls,
    // format queries, the streams of released audio clients), so that a
    // long run stays bounded: a benchmark's. The waits below then see no
    // calls; counts (Endpoint::callCount, packetsConsumed) and
    // Endpoint::afterEachCall go on.
    void keepRecords(bool keep);
    std::vector<CallRecord> calls() const;
    std::vector<CallRecord> calls(Call call) const;
    int callCount(Call call) const;
    // The thread that made the first recorded call of kind `call` on
    // `endpoint` (a device thread, for a stream's calls); 0 when none.
    DWORD threadOf(const std::shared_ptr<Endpoint>& endpoint, Call call) const;
    // True once `count` calls of the kind have returned; false after the
    // timeout (the test then fails its assertion).
    bool waitForCall(Call call, int count = 1,
                     std::chrono::milliseconds timeout = kWaitTimeout);
    // Waits until `condition` holds; it is re-evaluated after every call
    // the fake answers. False after the timeout.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = kWaitTimeout);
    // Until the endpoint has recorded `count` render spans.
    bool waitForRenderSpans(const std::shared_ptr<Endpoint>& endpoint,
                            size_t count,
                            std::chrono::milliseconds timeout = kWaitTimeout);
    // Until every queued capture packet of the endpoint was released.
    bool waitForPacketsConsumed(
        const std::shared_ptr<Endpoint>& endpoint,
        std::chrono::milliseconds timeout = kWaitTimeout);

    // --- leaks: fake COM objects alive now and the references they hold
    // together (every object starts with 1).
    int liveObjects() const;
    long references() const;
    // One line per live object ("IMMDevice {id} refs=2") and per client
    // still registered; empty when nothing is left.
    std::string leakReport() const;

    // The engine's shared state, for the fake's own objects.
    const std::shared_ptr<detail::State>& state() const { return state_; }

private:
    void deliver(Call call, const std::wstring& id,
                 std::function<void(IMMNotificationClient*)> method,
                 uint64_t argument, uint64_t argument2, From from);

    std::shared_ptr<detail::State> state_;
};

}  // namespace fake

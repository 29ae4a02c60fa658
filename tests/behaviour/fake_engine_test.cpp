// The fake engine itself: enumeration through the plug-in's factory seam,
// faults, live-object counts and notifications from the engine's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "core/property_keys.h"
#include "core/raii.h"
#include "fake/fake_fixture.h"
#include "sound_backend.h"
#include "support/wait_limit.h"

// The fake engine waits as long as the tests do.
static_assert(fake::kWaitTimeout == test::kWaitLimit);

namespace {

using fake::Call;
using was::ComRef;

// Adds nothing to the base, which supplies `engine`. The name of its own keeps these cases in one
// suite, apart from the parameterised fault tests, since googletest wants a single fixture class
// per suite.
class FakeEngineTest : public fake::EngineTest {};

// Needs a device that is not null. GetId hands out memory the caller must free, which the
// CoTaskMem holder does on return; if the call fails, the expectation reports it and the result is
// an empty string.
std::wstring idOf(IMMDevice* device) {
    was::CoTaskMem<wchar_t> id;
    EXPECT_EQ(device->GetId(id.Put()), S_OK);
    return id ? std::wstring(id.Get()) : std::wstring();
}

// Keeps the order of the collection, so callers compare order as well as content. An entry that
// cannot be had is reported and left out, which makes the list shorter than the expected one.
std::vector<std::wstring> listIds(IMMDeviceEnumerator* enumerator,
                                  EDataFlow flow, DWORD mask) {
    std::vector<std::wstring> ids;
    ComRef<IMMDeviceCollection> collection;
    EXPECT_EQ(enumerator->EnumAudioEndpoints(flow, mask, collection.Put()),
              S_OK);
    // EXPECT does not end the function, and ASSERT cannot be used where a value is returned, so a
    // null collection has to be caught here before it is dereferenced.
    if (!collection) return ids;
    UINT count = 0;
    EXPECT_EQ(collection->GetCount(&count), S_OK);
    for (UINT i = 0; i < count; ++i) {
        ComRef<IMMDevice> device;
        EXPECT_EQ(collection->Item(i, device.Put()), S_OK);
        if (device) ids.push_back(idOf(device.Get()));
    }
    return ids;
}

// Four endpoints, three render ones in different states and one capture one, let each query tell
// whether flow and state are both applied: a filter that ignored either would return too many ids.
TEST_F(FakeEngineTest, EnumeratesThroughTheFactorySeamByFlowAndState) {
    engine.addEndpoint({.id = L"r1", .flow = eRender});
    engine.addEndpoint(
        {.id = L"r2", .flow = eRender, .state = DEVICE_STATE_DISABLED});
    engine.addEndpoint(
        {.id = L"r3", .flow = eRender, .state = DEVICE_STATE_UNPLUGGED});
    engine.addEndpoint({.id = L"c1", .flow = eCapture});

    ComRef<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(was::createDeviceEnumerator(CLSCTX_INPROC_SERVER,
                                          enumerator.Put()),
              S_OK);
    // An ASSERT, because the next line takes element 0 of the records and an empty list would be
    // read out of bounds.
    ASSERT_EQ(engine.callCount(Call::CreateEnumerator), 1);
    EXPECT_EQ(engine.calls(Call::CreateEnumerator)[0].argument,
              static_cast<uint64_t>(CLSCTX_INPROC_SERVER));

    using Ids = std::vector<std::wstring>;
    EXPECT_EQ(listIds(enumerator.Get(), eRender, DEVICE_STATE_ACTIVE),
              Ids({L"r1"}));
    // The mask is a set of bits and an endpoint matches if its state is among them: r2 is disabled
    // and r3 unplugged, so both come back, while the active r1 does not.
    EXPECT_EQ(listIds(enumerator.Get(), eRender,
                      DEVICE_STATE_DISABLED | DEVICE_STATE_UNPLUGGED),
              Ids({L"r2", L"r3"}));
    EXPECT_EQ(listIds(enumerator.Get(), eAll, DEVICE_STATEMASK_ALL),
              Ids({L"r1", L"r2", L"r3", L"c1"}));
    EXPECT_EQ(listIds(enumerator.Get(), eCapture, DEVICE_STATE_ACTIVE),
              Ids({L"c1"}));

    // A lookup by id is not filtered by state: the disabled r2 is found, and its state is then
    // read from the device itself.
    ComRef<IMMDevice> device;
    EXPECT_EQ(enumerator->GetDevice(L"r2", device.Put()), S_OK);
    DWORD state = 0;
    EXPECT_EQ(device->GetState(&state), S_OK);
    EXPECT_EQ(state, static_cast<DWORD>(DEVICE_STATE_DISABLED));
    // Emptied first so that the null check at the end speaks of the failed lookup alone and not of
    // r2.
    device.Reset();
    EXPECT_EQ(enumerator->GetDevice(L"nope", device.Put()), fake::kNotFound);
    EXPECT_FALSE(device);
}

// The name and form factor of an endpoint can hold a string, a number or nothing, and the
// variant's tag has to follow. Callers of the property store depend on that tag, so each kind is
// read back with it.
TEST_F(FakeEngineTest, PropertyStoreHandsOutEachKindOfName) {
    engine.addEndpoint(
        {.id = L"a", .name = std::wstring(L"Haut-parleurs \u00dc \u20ac"),
         .formFactor = fake::kHeadset});
    engine.addEndpoint({.id = L"b", .name = UINT32{7}});
    auto missing = engine.addEndpoint(
        {.id = L"c", .name = std::monostate{}, .formFactor = std::monostate{}});

    ComRef<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(was::createDeviceEnumerator(CLSCTX_ALL, enumerator.Put()), S_OK);
    // Opens a new device and store for each read, so the later check of a changed name says
    // nothing about a store that was already open. The lambda returns void, which allows ASSERT,
    // but a fatal failure leaves only the lambda and not the test.
    auto read = [&](const wchar_t* id, const PROPERTYKEY& key,
                    PROPVARIANT* out) {
        ComRef<IMMDevice> device;
        ASSERT_EQ(enumerator->GetDevice(id, device.Put()), S_OK);
        ComRef<IPropertyStore> store;
        ASSERT_EQ(device->OpenPropertyStore(STGM_READ, store.Put()), S_OK);
        ASSERT_EQ(store->GetValue(key, out), S_OK);
    };
    was::PropVariant value;
    read(L"a", was::kFriendlyNameKey, value.Put());
    // The tag is asserted before the union is read: with another type in it, pwszVal would be some
    // other value taken for a pointer.
    ASSERT_EQ(value.Get().vt, VT_LPWSTR);
    EXPECT_EQ(std::wstring(value.Get().pwszVal),
              L"Haut-parleurs \u00dc \u20ac");
    read(L"a", was::kFormFactorKey, value.Put());
    ASSERT_EQ(value.Get().vt, VT_UI4);
    EXPECT_EQ(value.Get().ulVal, fake::kHeadset);
    read(L"b", was::kFriendlyNameKey, value.Put());
    ASSERT_EQ(value.Get().vt, VT_UI4);
    EXPECT_EQ(value.Get().ulVal, 7u);
    read(L"c", was::kFriendlyNameKey, value.Put());
    // The lambda has already asserted S_OK, so a property without a value is a successful read of
    // an empty variant and not an error.
    EXPECT_EQ(value.Get().vt, VT_EMPTY);
    read(L"c", was::kFormFactorKey, value.Put());
    EXPECT_EQ(value.Get().vt, VT_EMPTY);

    // A change made by the test is seen by the next read.
    missing->setName(std::wstring(L"Late"));
    read(L"c", was::kFriendlyNameKey, value.Put());
    ASSERT_EQ(value.Get().vt, VT_LPWSTR);
    EXPECT_EQ(std::wstring(value.Get().pwszVal), L"Late");
}

// Sets one default for the speakers as a whole, then overrides a single role. Communications must
// give the headset while console still gives the speakers, which shows that roles are kept apart.
TEST_F(FakeEngineTest, DefaultsPerFlowAndRoleAndNone) {
    auto speakers = engine.addEndpoint({.id = L"spk", .flow = eRender});
    auto headset = engine.addEndpoint({.id = L"hs", .flow = eRender});
    engine.setDefault(speakers);
    engine.setDefault(eRender, eCommunications, headset);
    // Chooses the result for this one pair of flow and role. The multimedia role of the same flow
    // is left alone and answers with the ordinary not-found code below.
    engine.setNoDefault(eCapture, eConsole, E_OUTOFMEMORY);

    ComRef<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(was::createDeviceEnumerator(CLSCTX_ALL, enumerator.Put()), S_OK);
    ComRef<IMMDevice> device;
    ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eCommunications,
                                                  device.Put()),
              S_OK);
    EXPECT_EQ(idOf(device.Get()), L"hs");
    device.Reset();
    ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole,
                                                  device.Put()),
              S_OK);
    EXPECT_EQ(idOf(device.Get()), L"spk");
    device.Reset();
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eMultimedia,
                                                  device.Put()),
              fake::kNotFound);
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole,
                                                  device.Put()),
              E_OUTOFMEMORY);
    EXPECT_FALSE(device);
    // A default that is no longer active is no default.
    headset->setState(DEVICE_STATE_UNPLUGGED);
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eCommunications,
                                                  device.Put()),
              fake::kNotFound);
}

// Each stage-one method fails with the armed HRESULT and hands out nothing.
class FakeEngineFaultTest : public fake::EngineTest,
                            public ::testing::WithParamInterface<Call> {};

// Makes the call under test once, after whatever it takes to reach it, and returns its HRESULT. It
// needs an endpoint "ep" that is also the default for render and console. An object the call hands
// out goes to `out`, where the test checks that there is none.
HRESULT invokeCall(Call call, IMMDeviceEnumerator* enumerator,
                   was::ComRef<IUnknown>* out) {
    ComRef<IMMDevice> device;
    ComRef<IMMDeviceCollection> collection;
    ComRef<IPropertyStore> store;
    // The references above end with this function, so an object is passed on before that. It is
    // passed on even when hr is a failure, as that is the very case the caller wants to detect.
    auto keep = [out](IUnknown* object, HRESULT hr) {
        if (object) out->Share(object);
        return hr;
    };
    // The calls on the enumerator come first and return at once. Were GetDevice tested after the
    // shared lookup below, it would run twice and the test would find two records instead of one.
    switch (call) {
        case Call::IMMDeviceEnumerator_EnumAudioEndpoints: {
            HRESULT hr = enumerator->EnumAudioEndpoints(
                eRender, DEVICE_STATE_ACTIVE, collection.Put());
            return keep(collection.Get(), hr);
        }
        case Call::IMMDeviceEnumerator_GetDefaultAudioEndpoint: {
            HRESULT hr = enumerator->GetDefaultAudioEndpoint(
                eRender, eConsole, device.Put());
            return keep(device.Get(), hr);
        }
        case Call::IMMDeviceEnumerator_GetDevice: {
            HRESULT hr = enumerator->GetDevice(L"ep", device.Put());
            return keep(device.Get(), hr);
        }
        default:
            break;
    }
    // Set-up for the calls that need a device. Its result is not checked: the case that arms
    // GetDevice has returned above, so no fault is waiting for it here.
    enumerator->GetDevice(L"ep", device.Put());
    switch (call) {
        case Call::IMMDevice_OpenPropertyStore: {
            HRESULT hr = device->OpenPropertyStore(STGM_READ, store.Put());
            return keep(store.Get(), hr);
        }
        case Call::IMMDevice_GetId: {
            was::CoTaskMem<wchar_t> id;
            HRESULT hr = device->GetId(id.Put());
            // An id is a string and cannot travel through `out`, so that nothing was handed out is
            // checked on the spot.
            EXPECT_FALSE(id) << "an id handed out with a failure";
            return hr;
        }
        case Call::IPropertyStore_GetValue: {
            // Opening the store is only set-up here, since the armed fault belongs to GetValue.
            // The variant must still be empty after the failure.
            device->OpenPropertyStore(STGM_READ, store.Put());
            was::PropVariant value;
            HRESULT hr = store->GetValue(was::kFriendlyNameKey, value.Put());
            EXPECT_EQ(value.Get().vt, VT_EMPTY);
            return hr;
        }
        case Call::IMMDevice_Activate: {
            ComRef<IUnknown> client;
            HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL,
                                          nullptr, client.PutVoid());
            return keep(client.Get(), hr);
        }
        default:
            // Reached when a call is added to the parameter list without a case here. The failure
            // is recorded explicitly so that the outcome does not hang on how the returned code
            // compares with the armed one.
            ADD_FAILURE() << "no invocation for " << call;
            return E_UNEXPECTED;
    }
}

TEST_P(FakeEngineFaultTest, ArmedCallFailsWithTheChosenResult) {
    auto endpoint = engine.addEndpoint({.id = L"ep"});
    engine.setDefault(endpoint);
    ComRef<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(was::createDeviceEnumerator(CLSCTX_ALL, enumerator.Put()), S_OK);
    const HRESULT kChosen = static_cast<HRESULT>(0x8000FFFF);
    // Armed after the enumerator exists and just before the one invocation, so the first matching
    // call is the one made by invokeCall.
    engine.failOn(GetParam(), kChosen);
    ComRef<IUnknown> out;
    EXPECT_EQ(invokeCall(GetParam(), enumerator.Get(), &out), kChosen);
    EXPECT_FALSE(out);
    auto records = engine.calls(GetParam());
    // A single record shows that the set-up inside invokeCall did not use the armed call itself.
    // The injected mark then tells the armed fault from a failure the fake would have produced on
    // its own.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].injected);
    EXPECT_EQ(records[0].result, kChosen);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FakeEngineFaultTest,
    ::testing::Values(Call::IMMDeviceEnumerator_EnumAudioEndpoints,
                      Call::IMMDeviceEnumerator_GetDefaultAudioEndpoint,
                      Call::IMMDeviceEnumerator_GetDevice,
                      Call::IMMDevice_OpenPropertyStore, Call::IMMDevice_GetId,
                      Call::IMMDevice_Activate, Call::IPropertyStore_GetValue),
    [](const ::testing::TestParamInfo<Call>& info) {
        // Test names may hold only letters, digits and underscores, so colons are taken out: a
        // name of the form X::Y becomes XY. Two calls must not end up with the same text, as names
        // within a suite have to be unique.
        std::string name = fake::callName(info.param);
        std::string clean;
        for (char c : name)
            if (c != ':') clean += c;
        return clean;
    });

// The last two arguments of failOn are the first call to fail and how many fail in a row. The
// devices are fetched before any fault is armed, and the two endpoints take turns to show whose
// calls are counted.
TEST_F(FakeEngineTest, FaultFiresOnTheNthCallForItsTimesAndScope) {
    auto a = engine.addEndpoint({.id = L"a"});
    auto b = engine.addEndpoint({.id = L"b"});
    ComRef<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(was::createDeviceEnumerator(CLSCTX_ALL, enumerator.Put()), S_OK);
    ComRef<IMMDevice> deviceA, deviceB;
    ASSERT_EQ(enumerator->GetDevice(L"a", deviceA.Put()), S_OK);
    ASSERT_EQ(enumerator->GetDevice(L"b", deviceB.Put()), S_OK);

    // Engine-wide: calls 2 and 3 of GetState, whichever endpoint.
    engine.failOn(Call::IMMDevice_GetState, E_ACCESSDENIED, 2, 2);
    // Traced for start 2 and length 2: call 1 on a passes, call 2 on b and call 3 on a fail, call
    // 4 on a passes. The count runs across both endpoints.
    DWORD state;
    EXPECT_EQ(deviceA->GetState(&state), S_OK);
    EXPECT_EQ(deviceB->GetState(&state), E_ACCESSDENIED);
    EXPECT_EQ(deviceA->GetState(&state), E_ACCESSDENIED);
    EXPECT_EQ(deviceA->GetState(&state), S_OK);

    // Endpoint-scoped, counted on that endpoint only, from its 2nd call on.
    b->failOn(Call::IMMDevice_GetId, E_OUTOFMEMORY, 2,
              fake::FaultTable::kAlways);
    // Here only calls on b count. Its first passes and its second and third fail, while the two
    // calls on a in between neither fail nor move the count forward.
    was::CoTaskMem<wchar_t> id;
    EXPECT_EQ(deviceA->GetId(id.Put()), S_OK);
    EXPECT_EQ(deviceB->GetId(id.Put()), S_OK);
    EXPECT_EQ(deviceA->GetId(id.Put()), S_OK);
    EXPECT_EQ(deviceB->GetId(id.Put()), E_OUTOFMEMORY);
    EXPECT_EQ(deviceB->GetId(id.Put()), E_OUTOFMEMORY);
    // Failed calls are counted too: b has one success and two failures.
    EXPECT_EQ(b->callCount(Call::IMMDevice_GetId), 3);
    EXPECT_EQ(a->callCount(Call::IMMDevice_GetId), 2);

    // The engine and each endpoint hold faults of their own, so both are cleared. The one on b had
    // no end, and the success that follows shows that clearing is what stopped it.
    engine.clearFaults();
    b->clearFaults();
    EXPECT_EQ(deviceB->GetId(id.Put()), S_OK);
}

TEST_F(FakeEngineTest, CountsLiveObjectsAndReferencesBackToZero) {
    engine.addEndpoint({.id = L"ep"});
    {
        // This block ends the life of the references it declares, so the zero counts after it are
        // measured when none of them is left.
        ComRef<IMMDeviceEnumerator> enumerator;
        ASSERT_EQ(was::createDeviceEnumerator(CLSCTX_ALL, enumerator.Put()),
                  S_OK);
        ComRef<IMMDeviceCollection> collection;
        ASSERT_EQ(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE,
                                                 collection.Put()),
                  S_OK);
        ComRef<IMMDevice> device;
        ASSERT_EQ(collection->Item(0, device.Put()), S_OK);
        ComRef<IPropertyStore> store;
        ASSERT_EQ(device->OpenPropertyStore(STGM_READ, store.Put()), S_OK);
        // Enumerator, collection, device and store, each with a single reference, so objects and
        // references are equal at this point.
        EXPECT_EQ(engine.liveObjects(), 4);
        EXPECT_EQ(engine.references(), 4);

        // QueryInterface is honest: known interfaces add a reference.
        ComRef<IUnknown> unknown;
        // QueryInterface returns the same object again: the references go from 4 to 5 while the
        // number of objects stays.
        EXPECT_EQ(device->QueryInterface(__uuidof(IUnknown),
                                         unknown.PutVoid()),
                  S_OK);
        EXPECT_EQ(engine.references(), 5);
        ComRef<IMMDeviceEnumerator> notEnumerator;
        EXPECT_EQ(device->QueryInterface(__uuidof(IMMDeviceEnumerator),
                                         notEnumerator.PutVoid()),
                  E_NOINTERFACE);
        EXPECT_FALSE(notEnumerator);
        EXPECT_EQ(device->QueryInterface(__uuidof(IUnknown), nullptr),
                  E_POINTER);

        // The collection goes; the device it handed out stays.
        collection.Reset();
        EXPECT_EQ(engine.liveObjects(), 3);
        // The two references on the device are `device` and `unknown`. The report is searched for
        // a part of its text, since it also covers the enumerator and the store, which are alive
        // as well.
        EXPECT_NE(engine.leakReport().find("IMMDevice ep refs=2"),
                  std::string::npos)
            << engine.leakReport();
    }
    EXPECT_EQ(engine.liveObjects(), 0);
    EXPECT_EQ(engine.references(), 0);
    EXPECT_EQ(engine.leakReport(), "");
}

// A notification client of the test's own.
class RecordingClient : public IMMNotificationClient {
public:
    // Follows the COM contract: a known interface comes back with a reference added, and an
    // unknown one sets the out pointer to null before failing.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, __uuidof(IUnknown)) ||
            IsEqualIID(iid, __uuidof(IMMNotificationClient))) {
            AddRef();
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The counter is only a number to look at. Release does not delete at zero, because the
    // clients are local variables of the tests and end with their scope.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id,
                                                   DWORD state) override {
        note(id, state);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override {
        note(id, 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override {
        note(id, 0);
        return S_OK;
    }
    // Flow and role are dropped and only the id is noted, so a test that cares about them needs
    // more fields in Seen.
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole,
                                                     LPCWSTR id) override {
        note(id, 0);
        return S_OK;
    }
    // Of the property key only the pid is kept, so two keys that differ in their fmtid alone would
    // look the same in `seen`.
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id,
                                                     const PROPERTYKEY key)
        override {
        note(id, key.pid);
        return S_OK;
    }

    // One notification as the client received it. The thread is kept because who delivers the call
    // is part of what the tests check.
    struct Seen {
        std::wstring id;  // L"(null)" for a null id
        DWORD value;
        DWORD thread;
    };
    // Guards `seen` while note appends to it. The tests read `seen` without taking it, so they do
    // so only once the notifications they sent have been delivered.
    std::mutex mutex;
    std::vector<Seen> seen;
    // Starts at 1 for the test that owns the object, so a count still at 1 after registration
    // means the fake took no reference.
    std::atomic<ULONG> refs{1};
    // Runs inside every notification, after it is noted.
    std::function<void()> during;

private:
    // Shared by the five notifications. A null id is replaced by a text, because building a
    // std::wstring from a null pointer is undefined.
    void note(LPCWSTR id, DWORD value) {
        {
            // The inner block gives the mutex back before `during` runs, so a hook that blocks for
            // a while or calls into the enumerator does not do so with the lock held.
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back({id ? id : L"(null)", value, GetCurrentThreadId()});
        }
        // Checked first because calling an empty std::function throws.
        if (during) during();
    }
};

TEST_F(FakeEngineTest, DeliversNotificationsFromItsOwnThreadWithoutReference) {
    // Declared before the enumerator and therefore destroyed after it. As the fake holds no
    // reference, the client has to live at least until it is unregistered.
    RecordingClient client;
    ComRef<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(was::createDeviceEnumerator(CLSCTX_ALL, enumerator.Put()), S_OK);
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
    EXPECT_EQ(client.refs.load(), 1u);  // no reference taken
    EXPECT_EQ(engine.registeredClients(), 1);

    engine.notifyDeviceStateChanged(L"ep", DEVICE_STATE_DISABLED);
    // Returned only after the client did.
    ASSERT_EQ(client.seen.size(), 1u);
    EXPECT_EQ(client.seen[0].id, L"ep");
    EXPECT_EQ(client.seen[0].value, static_cast<DWORD>(DEVICE_STATE_DISABLED));
    // The call came from another thread than this one, and the engine's own record below names the
    // same thread as the client saw.
    EXPECT_NE(client.seen[0].thread, GetCurrentThreadId());
    auto records = engine.calls(Call::OnDeviceStateChanged);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].threadId, client.seen[0].thread);

    // Covers two variations at once: no default device, which reaches the client as a null id, and
    // delivery on the calling thread, which the thread id confirms.
    engine.notifyDefaultDeviceChanged(eRender, eCommunications, std::nullopt,
                                      fake::From::CallerThread);
    ASSERT_EQ(client.seen.size(), 2u);
    EXPECT_EQ(client.seen[1].id, L"(null)");
    EXPECT_EQ(client.seen[1].thread, GetCurrentThreadId());

    // These two return without waiting for the client, so `seen` may be read only after
    // waitForNotifications. Two entries from before and two from here make four.
    engine.notifyDeviceAdded(L"x", fake::From::EngineThreadNoWait);
    engine.notifyDeviceRemoved(L"y", fake::From::EngineThreadNoWait);
    engine.waitForNotifications();
    EXPECT_EQ(client.seen.size(), 4u);

    ASSERT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client),
              S_OK);
    // With no client left the notification reaches nobody, so the count stays at four.
    engine.notifyDeviceRemoved(L"ep");
    EXPECT_EQ(client.seen.size(), 4u);
    EXPECT_EQ(engine.registeredClients(), 0);
}

// As Windows: no client is called once its Unregister has returned, also
// when the notification began before (b, unregistered by a's call), and an
// Unregister waits for a call to its client in progress on another thread
// (a's, held until the Unregister is under way).
TEST_F(FakeEngineTest, NoCallAfterUnregisterAndUnregisterWaitsForACallInProgress) {
    RecordingClient a, b;
    ComRef<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(was::createDeviceEnumerator(CLSCTX_ALL, enumerator.Put()), S_OK);
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&a), S_OK);
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&b), S_OK);
    // Both events are manual-reset and start unsignalled: once set they stay set, so it does not
    // matter whether the waiting side arrives before or after the signal.
    was::Handle entered(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    was::Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> aReturned{false};
    // Runs on the engine's thread inside the call to a, which was registered first. It removes b
    // before b has had its turn in the same notification, tells the test so, and then keeps the
    // call open. The wait has a limit so that a failed test ends instead of hanging.
    a.during = [&] {
        EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&b), S_OK);
        SetEvent(entered.Get());
        WaitForSingleObject(release.Get(), test::kWaitLimitMs);
        // The last statement of the hook, so whoever reads false here knows that the call to a was
        // still in progress.
        aReturned = true;
    };
    // Must not wait for delivery: the hook stays in the call until this thread sets `release`, so
    // a waiting notify would hold up the very thread that has to let it go.
    engine.notifyDeviceAdded(L"x", fake::From::EngineThreadNoWait);
    ASSERT_EQ(WaitForSingleObject(entered.Get(), test::kWaitLimitMs), WAIT_OBJECT_0);

    // On a thread of its own, since this Unregister is expected to block until the call to a ends.
    // The flag is read straight after it returns and travels with the result, so later progress of
    // the hook cannot change the answer.
    auto unregistered = std::async(std::launch::async, [&] {
        const HRESULT hr = enumerator->UnregisterEndpointNotificationCallback(&a);
        return std::make_pair(hr, aReturned.load());
    });
    // Off the list: the Unregister now waits, or (wrongly) has returned.
    EXPECT_TRUE(test::pollUntil([&] { return engine.registeredClients() == 0; }));
    // Only now may the call end. Released any earlier, it could be over before the second
    // Unregister began, and then nothing would show that Unregister waits.
    SetEvent(release.Get());
    const auto [hr, returnedFirst] = unregistered.get();
    // The notification has to be finished before `b.seen` is looked at, otherwise a wrong call to
    // b might still be on its way.
    engine.waitForNotifications();
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(returnedFirst) << "Unregister returned during a call to its client";
    EXPECT_EQ(a.seen.size(), 1u);
    EXPECT_TRUE(b.seen.empty()) << "b was called after its Unregister returned";
    // One call in total, the one to a: b was registered when the notification was sent but is not
    // called.
    EXPECT_EQ(engine.callCount(Call::OnDeviceAdded), 1);
}

// The plug-in's own notification client, registered by a backend on the
// fake, turns a report from the engine's thread into a host event.
struct HostEvents {
    // Guards both vectors, which the callback fills while the test waits for them.
    std::mutex mutex;
    std::condition_variable changed;
    // Runs in step with `ids`: entry i of one belongs to entry i of the other, which holds because
    // both are appended under one lock.
    std::vector<std::pair<uint32_t, uint32_t>> events;  // kind, value
    std::vector<std::string> ids;
};

// The callback given to the backend; `context` is the HostEvents set as hostContext. The id is
// copied into a string, and a null one becomes an empty string.
void onDeviceEvent(void* context, uint32_t kind, const char* id,
                   uint32_t value) {
    auto* host = static_cast<HostEvents*>(context);
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        host->events.push_back({kind, value});
        host->ids.push_back(id ? id : "");
    }
    // After the lock has been given back, so a woken test does not have to wait for the mutex at
    // once.
    host->changed.notify_all();
}

TEST_F(FakeEngineTest, BackendOnTheFakeGetsNotificationsAndLeavesNothing) {
    engine.addEndpoint({.id = L"{0.0.0}.spk", .name = std::wstring(L"Spk")});
    // Outlives the backend, which is finalized further down in this function while `host` still
    // exists, so the pointer in hostContext stays valid as long as events can arrive.
    HostEvents host;
    // Zeroed, so that the callbacks not set here are null: this test listens to device events
    // only.
    SoundBackendCallbacks callbacks = {};
    callbacks.hostContext = &host;
    callbacks.deviceEventCallback = &onDeviceEvent;
    void* backend = nullptr;
    ASSERT_EQ(kvosoundbackend_initialize(&backend, &callbacks), 0);
    ASSERT_EQ(engine.registeredClients(), 1);

    engine.notifyDeviceStateChanged(L"{0.0.0}.spk", DEVICE_STATE_DISABLED);
    {
        std::unique_lock<std::mutex> lock(host.mutex);
        // The predicate is tested before the first wait, so an event that arrived before this line
        // is not missed, and spurious wake-ups are ignored. The time limit turns a lost event into
        // a failure instead of a hang.
        ASSERT_TRUE(host.changed.wait_for(lock, fake::kWaitTimeout,
                                          [&] { return !host.events.empty(); }));
        EXPECT_EQ(host.events[0], std::make_pair(4u, 4u));
        EXPECT_EQ(host.ids[0], "{0.0.0}.spk");
    }
    // Comes before the leak check because a running backend is still registered with the engine
    // and holds objects of it.
    EXPECT_EQ(kvosoundbackend_finalize(backend), 0);
    EXPECT_TRUE(fake::noLeaks(engine));
}

// ---------------------------------------------------------------- audio

ComRef<IAudioClient> activate(const std::wstring& id) {
    // The enumerator and the device give up their references on return, so the client handed back
    // has to live without them.
    ComRef<IMMDeviceEnumerator> enumerator;
    EXPECT_EQ(was::createDeviceEnumerator(CLSCTX_ALL, enumerator.Put()), S_OK);
    ComRef<IMMDevice> device;
    EXPECT_EQ(enumerator->GetDevice(id.c_str(), device.Put()), S_OK);
    ComRef<IAudioClient> client;
    // A failed lookup has been reported above but does not stop the function; the result is then
    // null, for the caller to check.
    if (device) {
        EXPECT_EQ(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                   client.PutVoid()),
                  S_OK);
    }
    return client;
}

// A stream initialized with this flag is driven by an event, so Start is refused until
// SetEventHandle has been called. Tests that pass other flags avoid that step.
constexpr DWORD kEventFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK;

// A shared-mode Initialize with no durations and no session.
HRESULT initializeShared(IAudioClient* client, const WAVEFORMATEX* format,
                         DWORD flags = kEventFlags) {
    return client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 0, 0, format, nullptr);
}

TEST_F(FakeEngineTest, CaptureStreamHandsOutQueuedPacketsOnTheTestsSignal) {
    auto mic = engine.addEndpoint({.id = L"mic", .flow = eCapture});
    // Mono at 16 bits makes 2 bytes a frame, the factor the capture loop below uses to turn frames
    // into bytes.
    mic->setMixFormat(fake::Format::pcm(1, 16000, 16));
    ComRef<IAudioClient> client = activate(L"mic");
    ASSERT_TRUE(client);

    was::CoTaskMem<WAVEFORMATEX> mix;
    ASSERT_EQ(client->GetMixFormat(mix.Put()), S_OK);
    EXPECT_EQ(fake::Format::copyOf(mix.Get()), fake::Format::pcm(1, 16000, 16));
    ASSERT_EQ(initializeShared(client.Get(), mix.Get()), S_OK);
    auto inits = mic->initializeCalls();
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].flags, kEventFlags);
    EXPECT_EQ(inits[0].threadId, GetCurrentThreadId());
    // Initialized for event callbacks but without a handle so far. The failed Start does no
    // lasting harm: the same client starts below once it has its event.
    EXPECT_EQ(client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);

    // Auto-reset: the wait that sees the signal also consumes it, so a single signal wakes the
    // loop once.
    was::Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_EQ(client->SetEventHandle(event.Get()), S_OK);
    ComRef<IAudioCaptureClient> capture;
    ASSERT_EQ(client->GetService(__uuidof(IAudioCaptureClient),
                                 capture.PutVoid()),
              S_OK);
    // The kind of service depends on the direction of the stream, so a capture stream refuses the
    // render client although it is initialized.
    ComRef<IAudioRenderClient> render;
    EXPECT_EQ(client->GetService(__uuidof(IAudioRenderClient),
                                 render.PutVoid()),
              AUDCLNT_E_WRONG_ENDPOINT_TYPE);
    ASSERT_EQ(client->Start(), S_OK);
    EXPECT_TRUE(mic->streams().at(0).running);

    // The first packet holds 4 bytes for 2 frames. The second has no bytes, is flagged silent and
    // announces 5 frames while it holds 3, so the test can tell what GetNextPacketSize says from
    // what GetBuffer delivers.
    mic->queuePacket({.frames = 2, .bytes = {1, 2, 3, 4}});
    mic->queuePacket({.frames = 3, .flags = AUDCLNT_BUFFERFLAGS_SILENT,
                      .announcedFrames = 5});

    // A loop of the plug-in's kind on its own thread: wait, drain, repeat.
    std::vector<std::vector<BYTE>> got;
    std::vector<UINT32> announced;
    std::vector<DWORD> flags;
    std::thread loop([&] {
        // A single wake-up for two packets: the inner loop must go on until the queue is empty,
        // because no second signal follows.
        for (int wakeups = 0; wakeups < 1; ++wakeups) {
            if (WaitForSingleObject(event.Get(), test::kWaitLimitMs) != WAIT_OBJECT_0) return;
            for (;;) {
                UINT32 next = 0;
                // A size of zero is the ordinary end of the drain; a failed call ends it as well.
                if (capture->GetNextPacketSize(&next) != S_OK || next == 0) break;
                announced.push_back(next);
                BYTE* data = nullptr;
                UINT32 frames = 0;
                DWORD packetFlags = 0;
                if (capture->GetBuffer(&data, &frames, &packetFlags, nullptr,
                                       nullptr) != S_OK)
                    break;
                // Copied before the release, after which the buffer no longer belongs to the
                // caller. The length comes from GetBuffer and not from the announced size, which
                // is larger for the second packet.
                got.emplace_back(data, data + frames * 2);
                flags.push_back(packetFlags);
                // The count from GetBuffer has to be returned, 3 for the second packet and not the
                // 5 announced.
                capture->ReleaseBuffer(frames);
            }
        }
    });
    EXPECT_EQ(mic->signalAudioEvent(), 1);
    // Waits for both packets to be taken, then the join makes the vectors, which the loop fills
    // without a lock, ready to be read here.
    EXPECT_TRUE(engine.waitForPacketsConsumed(mic));
    loop.join();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::vector<BYTE>({1, 2, 3, 4}));
    // 3 frames of 2 bytes, all zero: a packet queued without bytes is handed out as zeros.
    EXPECT_EQ(got[1], std::vector<BYTE>(6, 0));
    EXPECT_EQ(announced, std::vector<UINT32>({2, 5}));
    EXPECT_EQ(flags, std::vector<DWORD>({0, AUDCLNT_BUFFERFLAGS_SILENT}));
    EXPECT_EQ(mic->packetsConsumed(), 2);
    for (const auto& record : engine.calls(Call::IAudioCaptureClient_GetBuffer))
        EXPECT_NE(record.threadId, GetCurrentThreadId());

    // Nothing queued: an empty packet, and a release out of order.
    BYTE* data = nullptr;
    // Starts at a value other than 0, so the check below shows that the call wrote the zero
    // itself.
    UINT32 frames = 9;
    DWORD packetFlags = 0;
    EXPECT_EQ(capture->GetBuffer(&data, &frames, &packetFlags, nullptr, nullptr),
              AUDCLNT_S_BUFFER_EMPTY);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(capture->ReleaseBuffer(0), AUDCLNT_E_OUT_OF_ORDER);

    EXPECT_EQ(client->Stop(), S_OK);
    // S_FALSE is a success code that says the stream was stopped already, so code that tests only
    // for failure does not notice the second Stop.
    EXPECT_EQ(client->Stop(), S_FALSE);
    // Comes after Stop because a running stream cannot be reset.
    EXPECT_EQ(client->Reset(), S_OK);
}

TEST_F(FakeEngineTest, InitializeFollowsQueuedResultsThenAcceptedFormats) {
    auto spk = engine.addEndpoint({.id = L"spk"});
    const fake::Format mix = fake::Format::floatMix(8, 44100);
    const fake::Format pcm16 = fake::Format::extensible(8, 48000, 16,
                                                        fake::kSubtypePcm);
    const fake::Format closest = fake::Format::pcm(2, 44100, 16);
    spk->setMixFormat(mix);
    // One result for the next Initialize, whatever its format. The first attempt below uses the
    // one format that is accepted and still gets this error, so the queue comes before the format
    // check.
    spk->queueInitializeResults({E_ACCESSDENIED});
    spk->acceptFormats({closest});
    spk->setClosestMatch(closest);

    // Takes a new client for each attempt, since a client can be initialized successfully only
    // once, and releases it on return.
    auto initialize = [&](const fake::Format& format) {
        ComRef<IAudioClient> client = activate(L"spk");
        return initializeShared(client.Get(), format.get());
    };
    EXPECT_EQ(initialize(closest), E_ACCESSDENIED);  // queued result first
    // Once a list of accepted formats is set, even the mix format of the endpoint is refused
    // unless it is on that list.
    EXPECT_EQ(initialize(mix), AUDCLNT_E_UNSUPPORTED_FORMAT);
    EXPECT_EQ(initialize(pcm16), AUDCLNT_E_UNSUPPORTED_FORMAT);

    ComRef<IAudioClient> client = activate(L"spk");
    was::CoTaskMem<WAVEFORMATEX> proposed;
    // S_FALSE means the format is not supported but a near one is proposed. The proposal is then
    // used to initialize, the path a caller takes after its own format was refused.
    EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, pcm16.get(),
                                        proposed.Put()),
              S_FALSE);
    EXPECT_EQ(fake::Format::copyOf(proposed.Get()), closest);
    EXPECT_EQ(initializeShared(client.Get(), proposed.Get()), S_OK);
    EXPECT_EQ(initializeShared(client.Get(), proposed.Get()), AUDCLNT_E_ALREADY_INITIALIZED);

    auto inits = spk->initializeCalls();
    // Three attempts through the lambda and two on the last client make five, failed ones
    // included. Index 0 is the attempt with the queued error, so the formats checked next start at
    // 1.
    ASSERT_EQ(inits.size(), 5u);
    EXPECT_EQ(inits[1].format, mix);
    EXPECT_EQ(inits[2].format, pcm16);
    EXPECT_EQ(inits[3].result, S_OK);
    EXPECT_EQ(spk->formatQueries(), std::vector<fake::Format>({pcm16}));
    auto streams = spk->streams();
    // Streams are counted per client and not per attempt: the last two Initialize calls share one,
    // which gives four. It is at index 3 and holds the format that succeeded.
    ASSERT_EQ(streams.size(), 4u);
    EXPECT_TRUE(streams[0].released);
    EXPECT_EQ(streams[3].format, closest);
}

TEST_F(FakeEngineTest, LoopbackOnARenderEndpointGivesACaptureClient) {
    auto spk = engine.addEndpoint({.id = L"spk"});
    engine.addEndpoint({.id = L"mic", .flow = eCapture});
    was::CoTaskMem<WAVEFORMATEX> mix;

    // Loopback captures what a render endpoint plays, so the same flag on a microphone must be
    // refused.
    ComRef<IAudioClient> onMic = activate(L"mic");
    ASSERT_EQ(onMic->GetMixFormat(mix.Put()), S_OK);
    EXPECT_EQ(initializeShared(onMic.Get(), mix.Get(), AUDCLNT_STREAMFLAGS_LOOPBACK),
              AUDCLNT_E_WRONG_ENDPOINT_TYPE);

    ComRef<IAudioClient> loopback = activate(L"spk");
    ASSERT_EQ(initializeShared(loopback.Get(), mix.Get(), AUDCLNT_STREAMFLAGS_LOOPBACK), S_OK);
    // The stream was initialized without the event flag, so no handle is wanted. The pseudo handle
    // of the process merely serves as a value that is not null.
    EXPECT_EQ(loopback->SetEventHandle(GetCurrentProcess()),
              AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED);
    REFERENCE_TIME period = 0;
    EXPECT_EQ(loopback->GetDevicePeriod(&period, nullptr), S_OK);
    // REFERENCE_TIME counts units of 100 ns, so 100000 is 10 ms.
    EXPECT_EQ(period, 100000);
    ComRef<IAudioCaptureClient> capture;
    ASSERT_EQ(loopback->GetService(__uuidof(IAudioCaptureClient),
                                   capture.PutVoid()),
              S_OK);
    // The stream has not been started in this test; the queued packet is visible to the capture
    // client all the same.
    spk->queuePacket({.frames = 1});
    UINT32 next = 0;
    EXPECT_EQ(capture->GetNextPacketSize(&next), S_OK);
    EXPECT_EQ(next, 1u);

    // Wine 8 refuses the service: an endpoint fault stands in for it.
    spk->failOn(Call::IAudioClient_GetService, AUDCLNT_E_WRONG_ENDPOINT_TYPE);
    // Emptied so that the null check at the end is about the refused request and not about the
    // client obtained earlier.
    capture.Reset();
    EXPECT_EQ(loopback->GetService(__uuidof(IAudioCaptureClient),
                                   capture.PutVoid()),
              AUDCLNT_E_WRONG_ENDPOINT_TYPE);
    EXPECT_FALSE(capture);
}

TEST_F(FakeEngineTest, RenderClientRecordsEverySpanWithItsBytesAndFlags) {
    auto spk = engine.addEndpoint({.id = L"spk"});
    spk->setMixFormat(fake::Format::pcm(2, 48000, 16));  // 4 bytes a frame
    spk->setBufferFrames(8);
    // Queued values are handed out first, one per call, and then the fixed value takes over: three
    // reads give 8, 3 and 6.
    spk->queuePadding({8, 3});
    spk->setPadding(6);
    ComRef<IAudioClient> client = activate(L"spk");
    was::CoTaskMem<WAVEFORMATEX> mix;
    ASSERT_EQ(client->GetMixFormat(mix.Put()), S_OK);
    ASSERT_EQ(initializeShared(client.Get(), mix.Get()), S_OK);
    UINT32 frames = 0;
    ASSERT_EQ(client->GetBufferSize(&frames), S_OK);
    EXPECT_EQ(frames, 8u);
    UINT32 padding[3] = {};
    for (UINT32& value : padding) ASSERT_EQ(client->GetCurrentPadding(&value), S_OK);
    EXPECT_EQ(std::vector<UINT32>(padding, padding + 3),
              std::vector<UINT32>({8, 3, 6}));

    ComRef<IAudioRenderClient> render;
    ASSERT_EQ(client->GetService(__uuidof(IAudioRenderClient),
                                 render.PutVoid()),
              S_OK);
    BYTE* data = nullptr;
    // One frame more than the buffer of 8 holds. The padding does not enter into it: the player
    // below gets 3 frames while the padding stands at 6.
    EXPECT_EQ(render->GetBuffer(9, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    // On another thread so that the thread id in the span can be told from the test's own. If a
    // GetBuffer fails the player returns early, and the missing span shows in the wait below.
    std::thread player([&] {
        BYTE* buffer = nullptr;
        if (render->GetBuffer(2, &buffer) != S_OK) return;
        buffer[0] = 0x11;  // one byte written, seven left as they were
        render->ReleaseBuffer(2, 0);
        if (render->GetBuffer(3, &buffer) != S_OK) return;
        render->ReleaseBuffer(3, AUDCLNT_BUFFERFLAGS_SILENT);
    });
    ASSERT_TRUE(engine.waitForRenderSpans(spk, 2));
    player.join();

    auto spans = spk->renderSpans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].requested, 2u);
    EXPECT_EQ(spans[0].released, 2u);
    EXPECT_EQ(spans[0].flags, 0u);
    // 2 frames of 4 bytes. The buffer is filled with a marker before it is handed out, so the
    // record tells the byte that was written from the seven that were not.
    std::vector<BYTE> first(8, fake::Endpoint::kUnwrittenByte);
    first[0] = 0x11;
    EXPECT_EQ(spans[0].bytes, first);
    EXPECT_EQ(spans[1].flags, static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT));
    // 3 frames of 4 bytes, still the marker: the silent flag is recorded beside the bytes and does
    // not turn them into zeros.
    EXPECT_EQ(spans[1].bytes,
              std::vector<BYTE>(12, fake::Endpoint::kUnwrittenByte));
    EXPECT_NE(spans[1].threadId, GetCurrentThreadId());
    EXPECT_EQ(render->ReleaseBuffer(1, 0), AUDCLNT_E_OUT_OF_ORDER);
}

TEST_F(FakeEngineTest, AudioCallsFailOnTheirNthCallAndWaitsSeeThem) {
    auto mic = engine.addEndpoint({.id = L"mic", .flow = eCapture});
    mic->failOn(Call::IAudioClient_Start, AUDCLNT_E_DEVICE_INVALIDATED, 2);
    ComRef<IAudioClient> client = activate(L"mic");
    was::CoTaskMem<WAVEFORMATEX> mix;
    ASSERT_EQ(client->GetMixFormat(mix.Put()), S_OK);
    // Flags of 0 leave out event callbacks, so Start works without a handle and the armed fault is
    // the only reason for it to fail.
    ASSERT_EQ(initializeShared(client.Get(), mix.Get(), 0), S_OK);
    std::thread starter([&] {
        client->Start();
        client->Stop();
        client->Start();
    });
    // The failed second Start satisfies the wait too, since a call counts whether or not it
    // succeeds.
    EXPECT_TRUE(engine.waitForCall(Call::IAudioClient_Start, 2));
    starter.join();
    auto starts = engine.calls(Call::IAudioClient_Start);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].result, S_OK);
    EXPECT_EQ(starts[1].result, AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_TRUE(starts[1].injected);
    // The stream counts successful starts only: two calls were made, one of them started it.
    EXPECT_EQ(mic->streams().at(0).starts, 1);
    // A wait that cannot be met runs out instead of hanging.
    EXPECT_FALSE(engine.waitForCall(Call::IAudioClient_Reset, 1,
                                    std::chrono::milliseconds(50)));
}

// A benchmark's engine: nothing it records grows, while the hook still
// sees every call of the endpoint, with its argument, after the call.
TEST_F(FakeEngineTest, WithoutRecordsNothingGrowsAndTheHookSeesEachCall) {
    auto spk = engine.addEndpoint({.id = L"spk"});
    spk->setBufferFrames(8);
    spk->queuePadding({3});
    spk->setPadding(8);
    std::vector<std::pair<Call, uint64_t>> seen;
    // The hook adds to `seen` by reference and stays installed until the end, also while records
    // are switched off. Calls and arguments are collected in order.
    spk->afterEachCall([&](const fake::CallRecord& record) {
        seen.emplace_back(record.call, record.argument);
    });
    // Switched off before the first call on the endpoint, so the empty lists checked later cannot
    // hold anything from the set-up.
    engine.keepRecords(false);
    {
        ComRef<IAudioClient> client = activate(L"spk");
        was::CoTaskMem<WAVEFORMATEX> mix;
        ASSERT_EQ(client->GetMixFormat(mix.Put()), S_OK);
        ASSERT_EQ(initializeShared(client.Get(), mix.Get()), S_OK);
        ComRef<IAudioRenderClient> render;
        ASSERT_EQ(client->GetService(__uuidof(IAudioRenderClient),
                                     render.PutVoid()),
                  S_OK);
        UINT32 padding[2] = {};
        for (UINT32& value : padding)
            ASSERT_EQ(client->GetCurrentPadding(&value), S_OK);
        BYTE* data = nullptr;
        ASSERT_EQ(render->GetBuffer(5, &data), S_OK);
        ASSERT_EQ(render->ReleaseBuffer(5, 0), S_OK);
        // A stream in use is still listed without records; it drops out once its client is
        // released at the end of this block.
        EXPECT_EQ(spk->streams().size(), 1u);
    }
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_TRUE(spk->renderSpans().empty());
    EXPECT_TRUE(spk->initializeCalls().empty());
    EXPECT_TRUE(spk->streams().empty());  // the released client's is gone
    // The endpoint's call counter goes on without records, as it is a number and takes no more
    // room with each call.
    EXPECT_EQ(spk->callCount(Call::IAudioClient_GetCurrentPadding), 2);
    // The argument depends on the call: the class context for Activate, the flags for Initialize,
    // the padding returned for GetCurrentPadding and the frames for the two buffer calls. The
    // creation of the enumerator is missing because it is not a call on this endpoint.
    const std::vector<std::pair<Call, uint64_t>> expected = {
        {Call::IMMDeviceEnumerator_GetDevice, 0},
        {Call::IMMDevice_Activate, CLSCTX_ALL},
        {Call::IAudioClient_GetMixFormat, 0},
        {Call::IAudioClient_Initialize, kEventFlags},
        {Call::IAudioClient_GetService, 0},
        {Call::IAudioClient_GetCurrentPadding, 3},
        {Call::IAudioClient_GetCurrentPadding, 8},
        {Call::IAudioRenderClient_GetBuffer, 5},
        {Call::IAudioRenderClient_ReleaseBuffer, 5},
    };
    EXPECT_EQ(seen, expected);

    // Kept again from here on: the hook and the records see the same call.
    engine.keepRecords(true);
    ComRef<IAudioClient> client = activate(L"spk");
    was::CoTaskMem<WAVEFORMATEX> mix;
    ASSERT_EQ(client->GetMixFormat(mix.Put()), S_OK);
    // GetMixFormat has been called twice by now, but the engine's count covers only the call made
    // with records on.
    EXPECT_EQ(engine.callCount(Call::IAudioClient_GetMixFormat), 1);
    EXPECT_EQ(seen.back().first, Call::IAudioClient_GetMixFormat);
}

}  // namespace

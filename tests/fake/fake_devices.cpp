// The fake enumerator, endpoint collection, endpoint and property store.
#include <cstring>
#include <utility>

#include "fake/fake_state.h"

namespace fake::detail {

namespace {

// Copies text into memory that the receiver frees with CoTaskMemFree, as COM expects of returned
// strings. The extra character is the terminator: "abc" takes 4 characters, 8 bytes with the
// 2-byte wchar_t of Windows. Returns null when the allocation fails.
wchar_t* copyToTaskMem(const std::wstring& text) {
    size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    if (copy) std::memcpy(copy, text.c_str(), bytes);
    return copy;
}

// Fills an empty PROPVARIANT as the store hands a value out.
HRESULT toPropVariant(const PropertyValue& value, PROPVARIANT* out) {
    // Leaves VT_EMPTY in place, which is also the result for a value that is neither text nor
    // number.
    PropVariantInit(out);
    if (const auto* text = std::get_if<std::wstring>(&value)) {
        // The type is set after the allocation has succeeded. On failure the variant is still
        // VT_EMPTY, so PropVariantClear will not treat the null pointer as a string.
        out->pwszVal = copyToTaskMem(*text);
        if (!out->pwszVal) return E_OUTOFMEMORY;
        out->vt = VT_LPWSTR;
    } else if (const auto* number = std::get_if<UINT32>(&value)) {
        out->vt = VT_UI4;
        out->ulVal = *number;
    }
    return S_OK;
}

// Picks the row of the defaults table. Anything but eCapture lands on 0, so callers must refuse
// eAll beforehand, as GetDefaultAudioEndpoint does.
int flowIndex(EDataFlow flow) { return flow == eCapture ? 1 : 0; }

// ---------------------------------------------------------------- store

class FakePropertyStore : public ComObject<IPropertyStore> {
public:
    // Holds no properties of its own: reads and writes go straight to the endpoint, so stores
    // opened on the same endpoint see each other's changes.
    FakePropertyStore(std::shared_ptr<State> state,
                      std::shared_ptr<Endpoint> endpoint, DWORD access)
        : ComObject(std::move(state), "IPropertyStore", std::move(endpoint)),
          access_(access) {}

    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
        CallGuard call(state(), Call::IPropertyStore_GetCount, endpoint());
        if (!count) return call.finish(E_POINTER);
        *count = 0;
        if (call.injected()) return call.result();
        *count = static_cast<DWORD>(endpoint()->properties().size());
        return call.finish(S_OK);
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override {
        CallGuard call(state(), Call::IPropertyStore_GetAt, endpoint(), index);
        if (!key) return call.finish(E_POINTER);
        if (call.injected()) return call.result();
        // A local copy, so the range check and the read use the same list even if a property is
        // added in between.
        auto properties = endpoint()->properties();
        if (index >= properties.size()) return call.finish(E_INVALIDARG);
        *key = properties[index].first;
        return call.finish(S_OK);
    }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key,
                                       PROPVARIANT* value) override {
        CallGuard call(state(), Call::IPropertyStore_GetValue, endpoint(),
                       key.pid);
        if (!value) return call.finish(E_POINTER);
        // Done before the injected fault returns, so the caller can pass the variant to
        // PropVariantClear after a failure as well.
        PropVariantInit(value);
        if (call.injected()) return call.result();
        // A missing property is S_OK with VT_EMPTY, as on Windows.
        return call.finish(toPropVariant(endpoint()->property(key), value));
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key,
                                       REFPROPVARIANT value) override {
        CallGuard call(state(), Call::IPropertyStore_SetValue, endpoint(),
                       key.pid);
        if (call.injected()) return call.result();
        // STGM_READ is 0 and cannot be tested as a bit, so the check looks for either write mode
        // instead. A store opened with STGM_READ gives 0 here and is refused.
        if ((access_ & (STGM_WRITE | STGM_READWRITE)) == 0)
            return call.finish(STG_E_ACCESSDENIED);
        // Text and UINT32 are the two types kept. Any other type, or a null string, stores an
        // empty value, which GetValue later hands out as VT_EMPTY.
        if (value.vt == VT_LPWSTR && value.pwszVal)
            endpoint()->setProperty(key, std::wstring(value.pwszVal));
        else if (value.vt == VT_UI4)
            endpoint()->setProperty(key, static_cast<UINT32>(value.ulVal));
        else
            endpoint()->setProperty(key, std::monostate{});
        return call.finish(S_OK);
    }
    // Nothing is left to write, because SetValue changes the endpoint at once. The call is still
    // logged and can be made to fail.
    HRESULT STDMETHODCALLTYPE Commit() override {
        CallGuard call(state(), Call::IPropertyStore_Commit, endpoint());
        if (call.injected()) return call.result();
        return call.finish(S_OK);
    }

private:
    const DWORD access_;
};

// ---------------------------------------------------------------- device

class FakeDevice : public ComObject<IMMDevice> {
public:
    FakeDevice(std::shared_ptr<State> state, std::shared_ptr<Endpoint> endpoint)
        : ComObject(std::move(state), "IMMDevice", std::move(endpoint)) {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD classContext,
                                       PROPVARIANT* parameters,
                                       void** out) override {
        (void)parameters;
        CallGuard call(state(), Call::IMMDevice_Activate, endpoint(),
                       classContext);
        if (!out) return call.finish(E_POINTER);
        *out = nullptr;
        if (call.injected()) return call.result();
        // The interface is checked before the device state, so asking for an unknown one gives
        // E_NOINTERFACE on an inactive endpoint too.
        if (!IsEqualIID(iid, __uuidof(IAudioClient)))
            return call.finish(E_NOINTERFACE);
        // Checked at activation; clients that were made earlier keep working on the endpoint as
        // far as this test goes.
        if (endpoint()->state() != DEVICE_STATE_ACTIVE)
            return call.finish(AUDCLNT_E_DEVICE_INVALIDATED);
        return call.finish(
            activateAudioClient(sharedState(), sharedEndpoint(), out));
    }
    // Opening succeeds with any access mode. The mode is handed to the store, where SetValue
    // enforces it.
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(
        DWORD access, IPropertyStore** store) override {
        CallGuard call(state(), Call::IMMDevice_OpenPropertyStore, endpoint(),
                       access);
        if (!store) return call.finish(E_POINTER);
        *store = nullptr;
        if (call.injected()) return call.result();
        *store = new FakePropertyStore(sharedState(), sharedEndpoint(), access);
        return call.finish(S_OK);
    }
    // The caller frees the returned string with CoTaskMemFree.
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
        CallGuard call(state(), Call::IMMDevice_GetId, endpoint());
        if (!id) return call.finish(E_POINTER);
        *id = nullptr;
        if (call.injected()) return call.result();
        *id = copyToTaskMem(endpoint()->id());
        return call.finish(*id ? S_OK : E_OUTOFMEMORY);
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* stateOut) override {
        CallGuard call(state(), Call::IMMDevice_GetState, endpoint());
        if (!stateOut) return call.finish(E_POINTER);
        *stateOut = 0;
        if (call.injected()) return call.result();
        *stateOut = endpoint()->state();
        return call.finish(S_OK);
    }
};

// ---------------------------------------------------------------- collection

class FakeCollection : public ComObject<IMMDeviceCollection> {
public:
    // Takes a fixed list, so count and order stay the same while endpoints are added or change
    // state. The shared pointers keep the listed endpoints alive. The base gets no endpoint, as a
    // collection belongs to none.
    FakeCollection(std::shared_ptr<State> state,
                   std::vector<std::shared_ptr<Endpoint>> endpoints)
        : ComObject(std::move(state), "IMMDeviceCollection", nullptr),
          endpoints_(std::move(endpoints)) {}

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
        CallGuard call(state(), Call::IMMDeviceCollection_GetCount, nullptr);
        if (!count) return call.finish(E_POINTER);
        *count = 0;
        if (call.injected()) return call.result();
        *count = static_cast<UINT>(endpoints_.size());
        return call.finish(S_OK);
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
        // Looked up before the guard is built, so the call can be tied to the endpoint it asks
        // for. An index out of range gives null here and is refused after the pointer and fault
        // checks.
        Endpoint* endpoint =
            index < endpoints_.size() ? endpoints_[index].get() : nullptr;
        CallGuard call(state(), Call::IMMDeviceCollection_Item, endpoint,
                       index);
        if (!device) return call.finish(E_POINTER);
        *device = nullptr;
        if (call.injected()) return call.result();
        if (!endpoint) return call.finish(E_INVALIDARG);
        *device = newDevice(sharedState(), endpoints_[index]);
        return call.finish(S_OK);
    }

private:
    // The endpoints that matched when the collection was made.
    const std::vector<std::shared_ptr<Endpoint>> endpoints_;
};

// ---------------------------------------------------------------- enumerator

class FakeEnumerator : public ComObject<IMMDeviceEnumerator> {
public:
    explicit FakeEnumerator(std::shared_ptr<State> state)
        : ComObject(std::move(state), "IMMDeviceEnumerator", nullptr) {}

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(
        EDataFlow flow, DWORD stateMask,
        IMMDeviceCollection** devices) override {
        CallGuard call(state(), Call::IMMDeviceEnumerator_EnumAudioEndpoints,
                       nullptr, stateMask, static_cast<uint64_t>(flow));
        if (!devices) return call.finish(E_POINTER);
        *devices = nullptr;
        if (call.injected()) return call.result();
        if (flow != eRender && flow != eCapture && flow != eAll)
            return call.finish(E_INVALIDARG);
        // At least one state bit is needed and no unknown one may be set. DEVICE_STATE_ACTIVE |
        // DEVICE_STATE_UNPLUGGED is 1 | 8 = 9 and passes; 0 and 0x10 fail.
        if (stateMask == 0 || (stateMask & ~DEVICE_STATEMASK_ALL) != 0)
            return call.finish(E_INVALIDARG);
        std::vector<std::shared_ptr<Endpoint>> matching;
        {
            // Filters into a separate list under the lock and builds the collection after it. The
            // endpoint's flow() and state() run with this mutex held, so they must not take it.
            std::lock_guard<std::mutex> lock(state().mutex);
            for (const auto& endpoint : state().endpoints)
                if ((flow == eAll || endpoint->flow() == flow) &&
                    (endpoint->state() & stateMask) != 0)
                    matching.push_back(endpoint);
        }
        *devices = new FakeCollection(sharedState(), std::move(matching));
        return call.finish(S_OK);
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(
        EDataFlow flow, ERole role, IMMDevice** endpointOut) override {
        CallGuard call(state(),
                       Call::IMMDeviceEnumerator_GetDefaultAudioEndpoint,
                       nullptr, static_cast<uint64_t>(role),
                       static_cast<uint64_t>(flow));
        if (!endpointOut) return call.finish(E_POINTER);
        *endpointOut = nullptr;
        if (call.injected()) return call.result();
        // Keeps both table indexes in range: eAll has no default device, and the role is used
        // directly as the column.
        if ((flow != eRender && flow != eCapture) || role < eConsole ||
            role > eCommunications)
            return call.finish(E_INVALIDARG);
        // Copied under the lock so that the endpoint can be queried and wrapped after the lock is
        // released.
        DefaultSlot slot;
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            slot = state().defaults[flowIndex(flow)][role];
        }
        // An empty slot carries its own result, so a test can choose how the lack of a default
        // device is reported.
        if (!slot.endpoint) return call.finish(slot.hr);
        // A default device that is no longer active counts as missing, with the same code
        // GetDevice returns for an unknown id.
        if (slot.endpoint->state() != DEVICE_STATE_ACTIVE)
            return call.finish(static_cast<HRESULT>(0x80070490));
        *endpointOut = newDevice(sharedState(), slot.endpoint);
        return call.finish(S_OK);
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id,
                                        IMMDevice** device) override {
        // Resolved before the guard so that the call is tied to the endpoint. A null id skips the
        // search and is refused further down, after the `device` and fault checks.
        std::shared_ptr<Endpoint> endpoint =
            id ? state().findEndpoint(id) : nullptr;
        CallGuard call(state(), Call::IMMDeviceEnumerator_GetDevice,
                       endpoint.get());
        if (!device) return call.finish(E_POINTER);
        *device = nullptr;
        if (call.injected()) return call.result();
        if (!id) return call.finish(E_POINTER);
        if (!endpoint) return call.finish(static_cast<HRESULT>(0x80070490));
        *device = newDevice(sharedState(), std::move(endpoint));
        return call.finish(S_OK);
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(
        IMMNotificationClient* client) override {
        CallGuard call(
            state(),
            Call::IMMDeviceEnumerator_RegisterEndpointNotificationCallback,
            nullptr);
        if (call.injected()) return call.result();
        if (!client) return call.finish(E_POINTER);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            // Stores the plain pointer without a reference, so the client must unregister before
            // it goes away unless keepClients is set. Duplicates are not filtered: a client
            // registered twice needs two calls to unregister.
            state().registrations.push_back({client, this});
            // The extra reference keeps the client alive in keptClients even after the plug-in has
            // unregistered and released it.
            if (state().keepClients) {
                client->AddRef();
                state().keptClients.push_back(client);
            }
            // The swap empties the stored hook, so it runs for one registration. It is called
            // after the lock ends and may therefore use methods that take the state's mutex.
            hook.swap(state().registerHook);
        }
        if (hook) hook();
        return call.finish(S_OK);
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(
        IMMNotificationClient* client) override {
        CallGuard call(
            state(),
            Call::IMMDeviceEnumerator_UnregisterEndpointNotificationCallback,
            nullptr);
        if (call.injected()) return call.result();
        if (!client) return call.finish(E_POINTER);
        // A unique_lock, because the wait below takes the lock itself as an argument. finish runs
        // with this mutex held on the paths below and must not take it.
        std::unique_lock<std::mutex> lock(state().mutex);
        auto& list = state().registrations;
        for (auto it = list.begin(); it != list.end(); ++it) {
            // Matches the client alone, not the enumerator it was registered through, and removes
            // the first entry found.
            if (it->client == client) {
                // The iterator is invalid from here on, and the loop ends by returning. With the
                // entry gone before the wait, the list no longer offers this registration to new
                // notifications.
                list.erase(it);
                // Returns only once no notification to the client is under
                // way: the caller may release it then.
                state().waitForNotificationsTo(lock, client);
                return call.finish(S_OK);
            }
        }
        return call.finish(static_cast<HRESULT>(0x80070490));
    }
};

}  // namespace

// The entry point for code outside: the classes above are local to this file, so callers see the
// plain COM interface.
IMMDeviceEnumerator* newEnumerator(std::shared_ptr<State> state) {
    return new FakeEnumerator(std::move(state));
}

// Wraps the endpoint in a new object on each call. Two lookups of one endpoint give different
// IMMDevice pointers that share the same state.
IMMDevice* newDevice(std::shared_ptr<State> state,
                     std::shared_ptr<Endpoint> endpoint) {
    return new FakeDevice(std::move(state), std::move(endpoint));
}

}  // namespace fake::detail

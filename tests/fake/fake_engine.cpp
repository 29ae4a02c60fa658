#include "fake/fake_engine.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <utility>

#include "core/platform.h"
#include "fake/fake_state.h"

namespace fake {

// ---------------------------------------------------------------- calls

const char* callName(Call call) {
    // The cases expand from the same list as the enumerators, so a new entry gets its name here
    // without an edit. Count and out-of-range values fall through to "?".
    switch (call) {
#define FAKE_ENGINE_NAME(name, text) \
    case Call::name:                 \
        return text;
        FAKE_ENGINE_CALLS(FAKE_ENGINE_NAME)
#undef FAKE_ENGINE_NAME
        case Call::Count:
            break;
    }
    return "?";
}

std::ostream& operator<<(std::ostream& out, Call call) {
    return out << callName(call);
}

// Stores the present count as the fault's baseline, so earlier calls do not use up nth. An nth
// below 1 is treated as 1, and a times of 0 gives a fault that does not fire.
void FaultTable::add(Call call, HRESULT hr, int nth, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back({call, hr, nth < 1 ? 1 : nth, times,
                       counts_[static_cast<int>(call)]});
}

// Disarms the faults but leaves the counts alone, so count() still covers the calls made before.
void FaultTable::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

// Counts the call even when nothing fires, and leaves *hr untouched in that case. Where several
// faults match, the one armed first wins.
bool FaultTable::hit(Call call, HRESULT* hr) {
    std::lock_guard<std::mutex> lock(mutex_);
    int total = ++counts_[static_cast<int>(call)];
    for (const Fault& fault : faults_) {
        // Example: armed after 3 calls with nth 2 and times 1, so armedAt is 3. The 5th call gives
        // n = 2 and fires; the 6th gives n = 3, which reaches 2 + 1, and passes.
        int n = total - fault.armedAt;
        if (fault.call != call || n < fault.nth) continue;
        if (fault.times != kAlways && n >= fault.nth + fault.times) continue;
        *hr = fault.hr;
        return true;
    }
    return false;
}

int FaultTable::count(Call call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[static_cast<int>(call)];
}

namespace detail {

// ---------------------------------------------------------------- state

std::shared_ptr<Endpoint> State::findEndpoint(const wchar_t* id) const {
    // The returned shared_ptr keeps the endpoint usable even if removeEndpoint drops it from the
    // list right afterwards.
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& endpoint : endpoints)
        if (endpoint->id() == id) return endpoint;
    return nullptr;
}

void State::record(CallRecord entry) {
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        records.push_back(std::move(entry));
        // Advanced under the same lock as the append, so a waiter in waitUntil cannot miss a
        // record added while its condition runs.
        ++generation;
    }
    recordCv.notify_all();
}

// Wakes the waiters for a change that leaves no call record.
void State::changed() {
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        ++generation;
    }
    recordCv.notify_all();
}

bool State::beginNotification(IMMNotificationClient* client) {
    // The check and the entry in notifying happen under one lock. An unregistration therefore
    // comes either before the check, and the client is skipped, or after the entry, and can wait
    // for it.
    std::lock_guard<std::mutex> lock(mutex);
    const bool registered =
        std::any_of(registrations.begin(), registrations.end(),
                    [client](const Registration& r) { return r.client == client; });
    if (!registered &&
        std::find(keptClients.begin(), keptClients.end(), client) == keptClients.end())
        return false;
    notifying.push_back({client, GetCurrentThreadId()});
    return true;
}

void State::endNotification(IMMNotificationClient* client) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        const Notifying entry{client, GetCurrentThreadId()};
        // Must follow a successful beginNotification for the same client on the same thread: erase
        // needs an entry to exist. Only one entry goes, so deliveries to this client on other
        // threads stay listed.
        notifying.erase(std::find(notifying.begin(), notifying.end(), entry));
    }
    notificationEnded.notify_all();
}

// The caller passes the lock it holds on the state's mutex. The wait releases it while blocked,
// which is what lets endNotification remove its entry.
void State::waitForNotificationsTo(std::unique_lock<std::mutex>& lock,
                                   IMMNotificationClient* client) {
    // A call on this thread is the caller itself: Windows' rule is that a
    // client does not unregister from inside its own notification.
    const DWORD self = GetCurrentThreadId();
    notificationEnded.wait(lock, [&] {
        return std::none_of(notifying.begin(), notifying.end(), [&](const Notifying& n) {
            return n.client == client && n.threadId != self;
        });
    });
}

void State::objectCreated(const void* object, LiveObject entry) {
    std::lock_guard<std::mutex> lock(objectMutex);
    // Assignment replaces an entry left under the same address, which the allocator may hand out
    // again.
    objects[object] = std::move(entry);
}

void State::objectDestroyed(const void* object) {
    {
        std::lock_guard<std::mutex> lock(objectMutex);
        objects.erase(object);
    }
    // A wait on "no objects left" re-evaluates.
    changed();
}

// Decides the outcome on entry: a fault that fires sets injected and its HRESULT before the fake
// method does any work.
CallGuard::CallGuard(State& state, Call call, Endpoint* endpoint,
                     uint64_t argument, uint64_t argument2)
    : state_(state),
      endpoint_(endpoint),
      keep_(state.keepRecords.load(std::memory_order_relaxed)) {
    record_.call = call;
    if (endpoint && keep_) record_.endpointId = endpoint->id();
    record_.threadId = GetCurrentThreadId();
    record_.result = S_OK;
    record_.argument = argument;
    record_.argument2 = argument2;
    // Both scopes count the call; the engine-wide fault wins.
    HRESULT hr = S_OK;
    bool engineHit = state.faults.hit(call, &hr);
    HRESULT endpointHr = S_OK;
    // Evaluated separately from the engine's hit, because joining the two with || would skip the
    // endpoint's count whenever the engine's fault fires.
    bool endpointHit = endpoint && endpoint->faults().hit(call, &endpointHr);
    if (engineHit || endpointHit) {
        record_.injected = true;
        record_.result = engineHit ? hr : endpointHr;
    }
}

CallGuard::~CallGuard() {
    if (endpoint_) {
        // The hook runs before the record is published, so a thread woken by the record finds the
        // hook's effects in place. It also needs record_ before the move empties it.
        if (const auto& hook = endpoint_->callHook()) hook(record_);
    }
    if (keep_) state_.record(std::move(record_));
}

// ---------------------------------------------------------------- factory

namespace {

std::mutex gCurrentMutex;
// The installed factory is a plain function with no engine argument, so it finds its state here.
std::shared_ptr<State> gCurrent;

HRESULT createEnumerator(DWORD classContext, IMMDeviceEnumerator** out) {
    std::shared_ptr<State> state;
    {
        std::lock_guard<std::mutex> lock(gCurrentMutex);
        // The copy keeps the state alive for the rest of the call even if the engine is destroyed
        // on another thread meanwhile.
        state = gCurrent;
    }
    if (!out) return E_POINTER;
    *out = nullptr;
    // Neither this return nor the E_POINTER one above reaches a CallGuard, so such calls are not
    // counted, recorded or open to faults.
    if (!state) return REGDB_E_CLASSNOTREG;
    CallGuard call(*state, Call::CreateEnumerator, nullptr, classContext);
    if (call.injected()) return call.result();
    *out = newEnumerator(state);
    return call.finish(S_OK);
}

// Selects the first index of the defaults table: 1 for capture, 0 for render and any other value.
int flowIndex(EDataFlow flow) { return flow == eCapture ? 1 : 0; }

}  // namespace

}  // namespace detail

// ---------------------------------------------------------------- engine

HRESULT Engine::createEnumerator(IMMDeviceEnumerator** out) {
    return detail::createEnumerator(CLSCTX_ALL, out);
}

Engine::Engine() : state_(std::make_shared<detail::State>()) {
    // State and factory change under one lock, here and in the destructor. An engine built while
    // another exists takes over as the current one.
    std::lock_guard<std::mutex> lock(detail::gCurrentMutex);
    detail::gCurrent = state_;
    was::setEnumeratorFactory(&detail::createEnumerator);
}

Engine::~Engine() {
    // Joins outstanding delivery threads first: destroying a std::thread that is still joinable
    // would terminate the process.
    releaseKeptClients();
    std::lock_guard<std::mutex> lock(detail::gCurrentMutex);
    // False when a later engine has taken over; its factory and state must then stay installed.
    if (detail::gCurrent == state_) {
        was::setEnumeratorFactory(nullptr);
        detail::gCurrent.reset();
    }
    // Objects the plug-in leaked keep the state alive; they stay usable.
}

std::shared_ptr<Endpoint> Engine::addEndpoint(EndpointConfig config) {
    auto endpoint = std::make_shared<Endpoint>(std::move(config));
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->endpoints.push_back(endpoint);
    return endpoint;
}

// Also empties the default slots that point at the endpoint. Clients are not told; that takes a
// separate notifyDeviceRemoved. Other holders of the shared_ptr can go on using the endpoint.
void Engine::removeEndpoint(const std::shared_ptr<Endpoint>& endpoint) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& list = state_->endpoints;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == endpoint) {
            list.erase(it);
            break;
        }
    }
    for (auto& flow : state_->defaults)
        for (auto& slot : flow)
            if (slot.endpoint == endpoint) slot = {};
}

// Sets all three roles for the endpoint's own flow, which needs a non-null endpoint. Each role
// takes the lock separately, so another thread can observe a partly finished change.
void Engine::setDefault(const std::shared_ptr<Endpoint>& endpoint) {
    for (ERole role : {eConsole, eMultimedia, eCommunications})
        setDefault(endpoint->flow(), role, endpoint);
}

void Engine::setDefault(EDataFlow flow, ERole role,
                        const std::shared_ptr<Endpoint>& endpoint) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->defaults[detail::flowIndex(flow)][role] = {endpoint, S_OK};
}

// Stores an empty endpoint together with the HRESULT that goes with its absence.
void Engine::setNoDefault(EDataFlow flow, ERole role, HRESULT hr) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->defaults[detail::flowIndex(flow)][role] = {nullptr, hr};
}

void Engine::failOn(Call call, HRESULT hr, int nth, int times) {
    state_->faults.add(call, hr, nth, times);
}

void Engine::clearFaults() { state_->faults.clear(); }

// While off, a guarded call leaves no record and wakes no waiter, though faults still count it.
// Notifications are recorded regardless.
void Engine::keepRecords(bool keep) { state_->keepRecords.store(keep); }

// ---------------------------------------------------------------- notifications

void Engine::deliver(Call call, const std::wstring& id,
                     std::function<void(IMMNotificationClient*)> method,
                     uint64_t argument, uint64_t argument2, From from) {
    // The closure owns the state and copies of its arguments, because with EngineThreadNoWait it
    // runs on after this method returns.
    std::shared_ptr<detail::State> state = state_;
    auto run = [state, call, id, method, argument, argument2] {
        std::vector<IMMNotificationClient*> clients;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            for (const auto& registration : state->registrations)
                clients.push_back(registration.client);
            // A client that is both registered and kept is called for its registration only, not a
            // second time as a kept one.
            for (IMMNotificationClient* kept : state->keptClients)
                if (std::find(clients.begin(), clients.end(), kept) == clients.end())
                    clients.push_back(kept);
        }
        for (IMMNotificationClient* client : clients) {
            // As on Windows: a client unregistered since the list was taken
            // is not called (the engine holds no reference on it), and its
            // Unregister waits for a call already under way.
            if (!state->beginNotification(client)) continue;
            method(client);
            state->endNotification(client);
            // Recorded after the method has returned and its entry is gone, so a test that sees
            // the record knows the client is finished. The thread id is that of the delivering
            // thread.
            state->record({call, id, GetCurrentThreadId(), S_OK, argument, argument2, false});
        }
    };
    switch (from) {
        case From::CallerThread:
            run();
            break;
        case From::EngineThread:
            // The caller blocks until the clients return, so it must not hold a lock that a client
            // needs.
            std::thread(run).join();
            break;
        case From::EngineThreadNoWait: {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->notifiers.emplace_back(run);
            break;
        }
    }
}

// Only tells the clients; the state of the endpoint itself is not changed here.
void Engine::notifyDeviceStateChanged(const std::wstring& id, DWORD state,
                                      From from) {
    deliver(
        Call::OnDeviceStateChanged, id,
        [id, state](IMMNotificationClient* client) {
            client->OnDeviceStateChanged(id.c_str(), state);
        },
        state, 0, from);
}

void Engine::notifyDeviceAdded(const std::wstring& id, From from) {
    deliver(
        Call::OnDeviceAdded, id,
        [id](IMMNotificationClient* client) {
            client->OnDeviceAdded(id.c_str());
        },
        0, 0, from);
}

void Engine::notifyDeviceRemoved(const std::wstring& id, From from) {
    deliver(
        Call::OnDeviceRemoved, id,
        [id](IMMNotificationClient* client) {
            client->OnDeviceRemoved(id.c_str());
        },
        0, 0, from);
}

// Without an id the client receives a null pointer, while the record holds an empty string.
void Engine::notifyDefaultDeviceChanged(EDataFlow flow, ERole role,
                                        std::optional<std::wstring> id,
                                        From from) {
    deliver(
        Call::OnDefaultDeviceChanged, id.value_or(std::wstring()),
        [flow, role, id](IMMNotificationClient* client) {
            client->OnDefaultDeviceChanged(flow, role,
                                           id ? id->c_str() : nullptr);
        },
        static_cast<uint64_t>(flow), static_cast<uint64_t>(role), from);
}

void Engine::notifyPropertyValueChanged(const std::wstring& id,
                                        const PROPERTYKEY& key, From from) {
    deliver(
        Call::OnPropertyValueChanged, id,
        [id, key](IMMNotificationClient* client) {
            client->OnPropertyValueChanged(id.c_str(), key);
        },
        key.pid, 0, from);
}

void Engine::waitForNotifications() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Taken out under the lock but joined without it, since the running deliveries need the
        // same mutex to finish. Must not be called from inside a delivery on one of these threads,
        // which would have to join itself.
        threads.swap(state_->notifiers);
    }
    for (auto& thread : threads) thread.join();
}

void Engine::keepNotificationClients() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->keepClients = true;
}

void Engine::releaseKeptClients() {
    // A delivery still under way may be using a kept client, so it has to end before the
    // references are dropped.
    waitForNotifications();
    std::vector<IMMNotificationClient*> kept;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        kept.swap(state_->keptClients);
    }
    // Each kept entry owns one reference. Release runs outside the lock because the last one may
    // destroy the client, whose code could call back into the engine.
    for (IMMNotificationClient* client : kept) client->Release();
}

void Engine::onRegister(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registerHook = std::move(hook);
}

// Drops the registrations without a Release, as the engine holds no reference through them. Kept
// clients remain and are still notified.
void Engine::forgetRegistrations() {
    waitForNotifications();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registrations.clear();
}

int Engine::registeredClients() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<int>(state_->registrations.size());
}

// ---------------------------------------------------------------- records

std::vector<CallRecord> Engine::calls() const {
    std::lock_guard<std::mutex> lock(state_->recordMutex);
    return state_->records;
}

std::vector<CallRecord> Engine::calls(Call call) const {
    std::vector<CallRecord> found;
    std::lock_guard<std::mutex> lock(state_->recordMutex);
    for (const auto& record : state_->records)
        if (record.call == call) found.push_back(record);
    return found;
}

// Counts records, so calls made while keepRecords was off are missing from the result.
int Engine::callCount(Call call) const {
    return static_cast<int>(calls(call).size());
}

// Gives the thread of the earliest matching record, or 0 when there is none.
DWORD Engine::threadOf(const std::shared_ptr<Endpoint>& endpoint, Call call) const {
    std::lock_guard<std::mutex> lock(state_->recordMutex);
    for (const auto& record : state_->records)
        if (record.call == call && record.endpointId == endpoint->id()) return record.threadId;
    return 0;
}

// Records already present count too: after two calls, waiting for one more needs a count of 3.
bool Engine::waitForCall(Call call, int count,
                         std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->recordMutex);
    return state_->recordCv.wait_for(lock, timeout, [&] {
        int seen = 0;
        for (const auto& record : state_->records)
            if (record.call == call) ++seen;
        return seen >= count;
    });
}

bool Engine::waitUntil(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout) {
    // The condition runs without the record lock, so that it may use any
    // method of the engine; a change between two evaluations is seen by
    // its generation.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(state_->recordMutex);
    for (;;) {
        // Read before the condition runs. If something changes during the evaluation, generation
        // already differs from seen and the wait below returns at once.
        uint64_t seen = state_->generation;
        lock.unlock();
        if (condition()) return true;
        lock.lock();
        if (!state_->recordCv.wait_until(lock, deadline, [&] {
                return state_->generation != seen;
            })) {
            lock.unlock();
            // One last evaluation after the deadline, which also catches a change that did not
            // advance generation.
            return condition();
        }
    }
}

bool Engine::waitForRenderSpans(const std::shared_ptr<Endpoint>& endpoint,
                                size_t count,
                                std::chrono::milliseconds timeout) {
    return waitUntil(
        [&] { return endpoint->renderSpans().size() >= count; }, timeout);
}

// Returns true at once if nothing is pending, so the packets must be queued before the wait.
bool Engine::waitForPacketsConsumed(const std::shared_ptr<Endpoint>& endpoint,
                                    std::chrono::milliseconds timeout) {
    return waitUntil([&] { return endpoint->pendingPackets() == 0; },
                     timeout);
}

// ---------------------------------------------------------------- leaks

int Engine::liveObjects() const {
    std::lock_guard<std::mutex> lock(state_->objectMutex);
    return static_cast<int>(state_->objects.size());
}

// Sums the reference counts, where liveObjects counts objects: one object held three times gives 3
// here and 1 there.
long Engine::references() const {
    std::lock_guard<std::mutex> lock(state_->objectMutex);
    long total = 0;
    for (const auto& [object, entry] : state_->objects)
        total += static_cast<long>(entry.refs->load());
    return total;
}

// One line per live object, plus one if clients are still registered; an empty string means
// neither was found. Characters of an id outside ASCII are written as '?'.
std::string Engine::leakReport() const {
    std::ostringstream out;
    {
        std::lock_guard<std::mutex> lock(state_->objectMutex);
        for (const auto& [object, entry] : state_->objects) {
            out << entry.kind;
            if (!entry.endpointId.empty()) {
                out << " ";
                for (wchar_t c : entry.endpointId)
                    out << (c < 128 ? static_cast<char>(c) : '?');
            }
            out << " refs=" << entry.refs->load() << "\n";
        }
    }
    // Called after objectMutex is released, so the two mutexes are not held together.
    int clients = registeredClients();
    if (clients) out << clients << " notification client(s) still registered\n";
    return out.str();
}

}  // namespace fake

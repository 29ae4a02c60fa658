// Default-device changes on Wine's real WASAPI. Wine watches the user's
// defaults in HKCU\Software\Wine\Drivers\winepulse.drv (what winecfg's
// audio tab writes) and reports a changed value to every registered
// notification client as a new default endpoint with the value as its id:
// DefaultVoiceOutput and DefaultVoiceInput for the communications role,
// DefaultOutput and DefaultInput for the console role. The tests write
// those values themselves and check what reaches the host:
//
//   - a communications change gives DefaultDeviceChanged (1) with the
//     endpoint's id as enumDevices lists it and openDevice takes it, and
//     the value 1 for render, 2 for capture, in each direction; a console
//     change gives nothing;
//   - finalize while changes keep coming returns, and its backend's host
//     gets no event after that.
//
// The values the tests found are put back afterwards.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/e2e_watchdog.h"
#include "raii/raii.h"

namespace {

using e2e::StreamFormat;

constexpr wchar_t kDriverKey[] = L"Software\\Wine\\Drivers\\winepulse.drv";
constexpr wchar_t kVoiceOutput[] = L"DefaultVoiceOutput";
constexpr wchar_t kVoiceInput[] = L"DefaultVoiceInput";
constexpr wchar_t kOutput[] = L"DefaultOutput";
constexpr wchar_t kInput[] = L"DefaultInput";
// A value of the same key that Wine does not read.
constexpr wchar_t kNudge[] = L"WasTestNudge";
constexpr auto kLimit = std::chrono::seconds(20);

std::wstring widen(const std::string& text) {
    std::wstring wide;
    for (char c : text) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return wide;
}

bool setDefault(const wchar_t* value, const std::string& id) {
    const std::wstring wide = widen(id);
    return RegSetKeyValueW(HKEY_CURRENT_USER, kDriverKey, value, REG_SZ,
                           wide.c_str(),
                           static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
}

// Changes the key without changing a default: Wine looks at every value
// again. (Writing a value as it is does not count as a change.)
bool nudge() {
    static DWORD count = 0;
    ++count;
    return RegSetKeyValueW(HKEY_CURRENT_USER, kDriverKey, kNudge, REG_DWORD, &count,
                           sizeof count) == ERROR_SUCCESS;
}

// The four defaults as they were; put back (or deleted, where there was
// none) when it goes.
class DefaultsKept {
public:
    DefaultsKept() {
        for (Saved& saved : saved_) {
            wchar_t text[512];
            DWORD bytes = sizeof text;
            saved.present = RegGetValueW(HKEY_CURRENT_USER, kDriverKey, saved.value,
                                         RRF_RT_REG_SZ, nullptr, text,
                                         &bytes) == ERROR_SUCCESS;
            if (saved.present) saved.text = text;
        }
    }
    ~DefaultsKept() { restore(); }
    DefaultsKept(const DefaultsKept&) = delete;
    DefaultsKept& operator=(const DefaultsKept&) = delete;

    void restore() {
        for (const Saved& saved : saved_) {
            if (saved.present)
                RegSetKeyValueW(HKEY_CURRENT_USER, kDriverKey, saved.value, REG_SZ,
                                saved.text.c_str(),
                                static_cast<DWORD>((saved.text.size() + 1) *
                                                   sizeof(wchar_t)));
            else
                RegDeleteKeyValueW(HKEY_CURRENT_USER, kDriverKey, saved.value);
        }
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kDriverKey, kNudge);
    }

private:
    struct Saved {
        const wchar_t* value;
        bool present = false;
        std::wstring text;
    };
    Saved saved_[4] = {{kVoiceOutput, false, {}}, {kVoiceInput, false, {}},
                       {kOutput, false, {}}, {kInput, false, {}}};
};

struct Event {
    uint32_t kind;
    std::string id;
    uint32_t value;
    bool operator==(const Event&) const = default;
};

std::string describe(const std::vector<Event>& events) {
    std::string text;
    for (const Event& e : events)
        text += " (" + std::to_string(e.kind) + ", " + e.id + ", " +
                std::to_string(e.value) + ")";
    return text.empty() ? " none" : text;
}

// The events one backend's host got. With `enumDevices` set it lists the
// endpoints of the event's flow at each, as a host that refreshes its
// device list does, which makes it slower than a storm of changes.
struct Host {
    void* backend = nullptr;
    PFN_kvosoundbackend_enumDevices enumDevices = nullptr;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Event> events;

    size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return events.size();
    }
    template <class Duration = decltype(kLimit)>
    bool waitFor(size_t count, Duration limit = kLimit) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return events.size() >= count; });
    }
    // True once the last event is about `id`.
    template <class Duration>
    bool waitForLast(const std::string& id, Duration limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, limit,
                                [&] { return !events.empty() && events.back().id == id; });
    }
    std::vector<Event> copy() {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
};

void onEvent(void* context, uint32_t kind, const char* id, uint32_t value) {
    auto* host = static_cast<Host*>(context);
    if (host->enumDevices) {
        std::vector<SoundDeviceInfo> endpoints;
        host->enumDevices(host->backend, static_cast<DeviceDirection>(value),
                          e2e::collect, &endpoints);
    }
    {
        std::lock_guard<std::mutex> guard(host->mutex);
        host->events.push_back({kind, id ? id : "(null)", value});
    }
    host->arrived.notify_all();
}

class DefaultChanges : public e2e::PluginTest {
protected:
    void SetUp() override {
        e2e::PluginTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Values left from elsewhere go before any backend listens.
        for (const wchar_t* value : {kVoiceOutput, kVoiceInput, kOutput, kInput})
            RegDeleteKeyValueW(HKEY_CURRENT_USER, kDriverKey, value);
        ASSERT_NO_FATAL_FAILURE(begin(&host_, &backend_));
        speakers_ = endpointId(DEVICE_DIRECTION_PLAYBACK, e2e::kSpeakers);
        headset_ = endpointId(DEVICE_DIRECTION_PLAYBACK, e2e::kHeadset);
        mic_ = endpointId(DEVICE_DIRECTION_CAPTURE, e2e::kMicrophone);
        monitor_ = endpointId(DEVICE_DIRECTION_CAPTURE, e2e::monitorOf(e2e::kSpeakers));
        for (const std::string* id : {&speakers_, &headset_, &mic_, &monitor_})
            ASSERT_NE(*id, "");
    }
    void TearDown() override {
        if (backend_) finalizeWithin(&backend_);
    }

    void begin(Host* host, void** backend) {
        SoundBackendCallbacks& callbacks = host == &host_ ? callbacks_ : otherCallbacks_;
        callbacks.hostContext = host;
        callbacks.deviceEventCallback = onEvent;
        ASSERT_EQ(plugin_.initialize(backend, &callbacks), BACKEND_OK);
        host->backend = *backend;
    }
    // Finalizes under the watchdog; how long it took.
    ULONGLONG finalizeWithin(void** backend) {
        int32_t result = BACKEND_UNKNOWN;
        const ULONGLONG start = GetTickCount64();
        e2e::returnsWithin("finalize", [&] { result = plugin_.finalize(*backend); });
        *backend = nullptr;
        EXPECT_EQ(result, BACKEND_OK);
        return GetTickCount64() - start;
    }

    // Writes `value` and waits until the host has had `count` events.
    // Wine now and then misses a write that comes while it reports the one
    // before: the key is changed each second until the report comes.
    bool changeTo(const wchar_t* value, const std::string& id, size_t count) {
        if (!setDefault(value, id)) return false;
        const ULONGLONG end = GetTickCount64() + 1000 * kLimit.count();
        while (!host_.waitFor(count, std::chrono::seconds(1))) {
            if (GetTickCount64() >= end || !nudge()) return false;
        }
        return true;
    }

    // True when `id` opens (and then closes) as an endpoint of `direction`.
    bool opens(DeviceDirection direction, const std::string& id) {
        StreamFormat format;
        EXPECT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
        const int32_t result = open(direction, id, 1, &format);
        if (result == BACKEND_OK) expectClosed(direction, id, 1);
        EXPECT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
        EXPECT_EQ(plugin_.waitForClosedDevices(backend_), BACKEND_OK);
        return result == BACKEND_OK;
    }

    DefaultsKept kept_;
    Host host_;
    // Two render and two capture endpoints.
    std::string speakers_, headset_, mic_, monitor_;
    SoundBackendCallbacks otherCallbacks_{};
};

// Each flow's communications default moves from one endpoint to another
// with a console change between, and render's once more at the end. Each
// communications change is waited for before the next value is written
// (quick successive writes may come as one report), and every console
// write is followed by one, so a console report, had there been one,
// would be among the events.
TEST_F(DefaultChanges, CommunicationsChangesReachTheHostConsoleOnesDoNot) {
    struct Step {
        const wchar_t* value;
        const std::string& id;
        DeviceDirection direction;  // 0: a console value, no event
    };
    // While a flow has no communications value, its communications default
    // follows the console one (a console change is then a communications
    // change too): capture's first value is a communications one, and
    // render has one from the warm-up below.
    const Step steps[] = {
        {kVoiceOutput, speakers_, DEVICE_DIRECTION_PLAYBACK},
        {kOutput, headset_, 0},
        {kVoiceOutput, headset_, DEVICE_DIRECTION_PLAYBACK},
        {kVoiceInput, mic_, DEVICE_DIRECTION_CAPTURE},
        {kInput, monitor_, 0},
        {kVoiceInput, monitor_, DEVICE_DIRECTION_CAPTURE},
        {kVoiceOutput, speakers_, DEVICE_DIRECTION_PLAYBACK},
    };
    // The first write after the backend registered often gives no report,
    // on both Wines (Wine's watching thread, started by the registration,
    // may take it for the value it began with). Render's value is changed
    // until the report of the last change comes, and left at Headset.
    const std::string* warmUp[] = {&speakers_, &headset_};
    size_t written = 0;
    const ULONGLONG end = GetTickCount64() + 1000 * kLimit.count();
    bool reported = false;
    while (!reported && GetTickCount64() < end) {
        const std::string& id = *warmUp[written++ % 2];
        ASSERT_TRUE(setDefault(kVoiceOutput, id));
        reported = host_.waitForLast(id, std::chrono::seconds(1));
    }
    ASSERT_TRUE(reported) << "no report of any change; events:" << describe(host_.copy());
    if (written % 2) {
        ASSERT_TRUE(changeTo(kVoiceOutput, headset_, host_.count() + 1));
    }
    const size_t before = host_.count();

    std::vector<Event> expected;
    for (const Step& step : steps) {
        if (!step.direction) {
            ASSERT_TRUE(setDefault(step.value, step.id));
            continue;
        }
        expected.push_back({DEVICE_EVENT_DEFAULT_DEVICE_CHANGED, step.id,
                            static_cast<uint32_t>(step.direction)});
        ASSERT_TRUE(changeTo(step.value, step.id, before + expected.size()))
            << "waiting for" << describe({expected.back()}) << "; events:"
            << describe(host_.copy());
    }
    std::vector<Event> events = host_.copy();
    events.erase(events.begin(), events.begin() + static_cast<ptrdiff_t>(before));
    EXPECT_EQ(events, expected) << "events:" << describe(events);
    // The ids are the endpoints' as openDevice takes them.
    for (const Event& event : events)
        EXPECT_TRUE(opens(static_cast<DeviceDirection>(event.value), event.id))
            << event.id;
}

// Another thread writes communications defaults without pause, at most a
// bounded number of writes ahead of what the host has been told (so that
// what is queued stays bounded while the storm itself never ends; with no
// event for 100 ms it writes on: writes that came as one report may have
// ended where the last report was). The host lists the endpoints at each
// event. Finalize returns; afterwards a second backend still gets reports
// of the storm, the first one's host none.
TEST_F(DefaultChanges, FinalizeWhileChangesKeepComing) {
    host_.enumDevices = plugin_.enumDevices;

    Host other;  // the second backend's, once the first has gone
    constexpr uint64_t kAhead = 50;
    struct Storm {
        const std::string* ids[4];
        // The host whose events pace the writer, and the writes made
        // before it did.
        std::atomic<Host*> pacer;
        std::atomic<uint64_t> base{0};
        std::atomic<bool> stop{false};
        // All writes, and those made after 100 ms without an event.
        std::atomic<uint64_t> writes{0}, unpaced{0};
        static DWORD WINAPI run(void* self) {
            auto* storm = static_cast<Storm*>(self);
            while (!storm->stop) {
                Host* pacer = storm->pacer;
                if (storm->writes >= storm->base + pacer->count() + kAhead) {
                    std::unique_lock<std::mutex> lock(pacer->mutex);
                    const size_t seen = pacer->events.size();
                    if (!pacer->arrived.wait_for(lock, std::chrono::milliseconds(100), [&] {
                            return pacer->events.size() > seen;
                        }))
                        ++storm->unpaced;
                }
                const uint64_t n = storm->writes++;
                const bool render = n % 2 == 0;
                setDefault(render ? kVoiceOutput : kVoiceInput,
                           *storm->ids[(render ? 0 : 2) + (n / 2) % 2]);
            }
            return 0;
        }
    } storm{{&speakers_, &headset_, &mic_, &monitor_}, {&host_}};
    was::Handle writer(CreateThread(nullptr, 0, &Storm::run, &storm, 0, nullptr));
    ASSERT_TRUE(writer);
    struct StopsFirst {
        Storm* storm;
        HANDLE thread;
        ~StopsFirst() {
            storm->stop = true;
            WaitForSingleObject(thread, e2e::kWatchdogMs);
        }
    } stops{&storm, writer.Get()};

    EXPECT_TRUE(host_.waitFor(20)) << "events:" << host_.count();
    const size_t beforeFinalize = host_.count();
    const ULONGLONG finalizeMs = finalizeWithin(&backend_);
    const size_t atFinalize = host_.count();
    const uint64_t writesAtFinalize = storm.writes;

    // The storm goes on, paced by a second backend's host.
    void* otherBackend = nullptr;
    ASSERT_NO_FATAL_FAILURE(begin(&other, &otherBackend));
    storm.base = storm.writes.load();
    storm.pacer = &other;
    EXPECT_TRUE(other.waitFor(5)) << "the second backend's events:" << other.count();
    finalizeWithin(&otherBackend);
    std::printf("default changes: %llu writes (%llu unpaced); the first backend's "
                "finalize took %llu ms, %zu events before it and %zu during it; "
                "the second backend got %zu events\n",
                static_cast<unsigned long long>(storm.writes.load()),
                static_cast<unsigned long long>(storm.unpaced.load()), finalizeMs,
                beforeFinalize, atFinalize - beforeFinalize, other.count());
    EXPECT_EQ(host_.count(), atFinalize) << "events after finalize returned";
    // Delivered while finalize ran: what was queued when it asked the event
    // thread to stop, which the storm's lead over the host bounds, and what
    // came in the moment before that (given as much again).
    EXPECT_LE(atFinalize - beforeFinalize, 2 * kAhead + storm.unpaced);
    EXPECT_GT(storm.writes, writesAtFinalize);
}

}  // namespace

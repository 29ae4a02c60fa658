// Endpoint notifications become device events, delivered on the backend's
// event thread in arrival order with no plug-in lock held.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/property_keys.h"
#include "discovery/device_events.h"
#include "fake/fake_fixture.h"
#include "sound_backend.h"
#include "support/capture_stream.h"
#include "support/host_recorder.h"
#include "support/test_hooks.h"

namespace {

const std::wstring kSentinel = L"sentinel";

class Notifications : public fake::EngineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(kvosoundbackend_initialize(&backend, &host.callbacks()), 0);
        ASSERT_EQ(engine.registeredClients(), 1);
    }
    void TearDown() override {
        if (backend) {
            EXPECT_EQ(kvosoundbackend_finalize(backend), 0);
        }
        EngineTest::TearDown();
    }
    // The events delivered since the previous call (or the start), up to a
    // sentinel sent now: the queue is first in, first out, so they are
    // exactly the events queued in between.
    std::vector<test::DeviceEvent> eventsBeforeSentinel() {
        engine.notifyDeviceAdded(kSentinel);
        for (;;) {
            std::vector<test::DeviceEvent> events = host.events();
            for (size_t i = consumed_; i < events.size(); ++i)
                if (events[i].id == "sentinel") {
                    std::vector<test::DeviceEvent> fresh(
                        events.begin() + static_cast<std::ptrdiff_t>(consumed_),
                        events.begin() + static_cast<std::ptrdiff_t>(i));
                    consumed_ = i + 1;
                    return fresh;
                }
            if (!host.waitForEvents(events.size() + 1)) {
                ADD_FAILURE() << "the sentinel event never arrived";
                return {};
            }
        }
    }

    test::HostRecorder host;
    void* backend = nullptr;

private:
    size_t consumed_ = 0;  // events up to and including the last sentinel
};

struct NotificationCase {
    const char* what;
    std::function<void(fake::Engine&)> send;
    std::optional<test::DeviceEvent> expected;
};

const PROPERTYKEY kOtherKey = {{0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 0};

TEST_F(Notifications, EachReportGivesItsKindAndValueOrNothing) {
    const NotificationCase cases[] = {
        {"active", [](fake::Engine& e) { e.notifyDeviceStateChanged(L"ep", DEVICE_STATE_ACTIVE); },
         test::DeviceEvent{4, "ep", 1, 0}},
        {"disabled", [](fake::Engine& e) { e.notifyDeviceStateChanged(L"ep", DEVICE_STATE_DISABLED); },
         test::DeviceEvent{4, "ep", 4, 0}},
        {"not present", [](fake::Engine& e) { e.notifyDeviceStateChanged(L"ep", DEVICE_STATE_NOTPRESENT); },
         test::DeviceEvent{4, "ep", 4, 0}},
        {"unplugged", [](fake::Engine& e) { e.notifyDeviceStateChanged(L"ep", DEVICE_STATE_UNPLUGGED); },
         test::DeviceEvent{4, "ep", 2, 0}},
        {"added", [](fake::Engine& e) { e.notifyDeviceAdded(L"new"); },
         test::DeviceEvent{2, "new", 0, 0}},
        {"removed", [](fake::Engine& e) { e.notifyDeviceRemoved(L"old"); },
         test::DeviceEvent{3, "old", 0, 0}},
        {"render comms default", [](fake::Engine& e) { e.notifyDefaultDeviceChanged(eRender, eCommunications, L"r"); },
         test::DeviceEvent{1, "r", 1, 0}},
        {"capture comms default", [](fake::Engine& e) { e.notifyDefaultDeviceChanged(eCapture, eCommunications, L"c"); },
         test::DeviceEvent{1, "c", 2, 0}},
        {"console default", [](fake::Engine& e) { e.notifyDefaultDeviceChanged(eRender, eConsole, L"r"); },
         std::nullopt},
        {"multimedia default", [](fake::Engine& e) { e.notifyDefaultDeviceChanged(eCapture, eMultimedia, L"c"); },
         std::nullopt},
        {"default without endpoint", [](fake::Engine& e) { e.notifyDefaultDeviceChanged(eRender, eCommunications, std::nullopt); },
         std::nullopt},
        {"device format", [](fake::Engine& e) { e.notifyPropertyValueChanged(L"ep", was::kDeviceFormatKey); },
         test::DeviceEvent{4, "ep", 8, 0}},
        {"other property", [](fake::Engine& e) { e.notifyPropertyValueChanged(L"ep", kOtherKey); },
         std::nullopt},
        {"id of 254 bytes", [](fake::Engine& e) { e.notifyDeviceAdded(std::wstring(254, L'i')); },
         test::DeviceEvent{2, std::string(254, 'i'), 0, 0}},
        {"id of 255 bytes", [](fake::Engine& e) { e.notifyDeviceAdded(std::wstring(255, L'i')); },
         std::nullopt},
    };
    for (const NotificationCase& c : cases) {
        SCOPED_TRACE(c.what);
        c.send(engine);
        std::vector<test::DeviceEvent> fresh = eventsBeforeSentinel();
        if (c.expected) {
            ASSERT_EQ(fresh.size(), 1u);
            EXPECT_EQ(fresh[0], *c.expected);
        } else {
            EXPECT_TRUE(fresh.empty());
        }
    }
}

TEST_F(Notifications, UnknownStateAndFlowAreReportedOnStandardError) {
    test::CaptureStream err(stderr);
    engine.notifyDeviceStateChanged(L"ep", 0x10);
    engine.notifyDefaultDeviceChanged(static_cast<EDataFlow>(7), eCommunications, L"ep");
    EXPECT_TRUE(eventsBeforeSentinel().empty());
    EXPECT_EQ(err.text(), "Unknown state\nUnknown flow\n");
}

TEST_F(Notifications, DeliveredInOrderOnTheEventThreadOnlyOnce) {
    std::vector<test::DeviceEvent> expected;
    for (int i = 0; i < 20; ++i) {
        std::wstring id = L"ep" + std::to_wstring(i);
        engine.notifyDeviceAdded(id, fake::From::CallerThread);
        expected.push_back({2, "ep" + std::to_string(i), 0, 0});
    }
    std::vector<test::DeviceEvent> events = eventsBeforeSentinel();
    EXPECT_EQ(events, expected);
    for (const test::DeviceEvent& e : events) EXPECT_NE(e.threadId, GetCurrentThreadId());
    // All from one thread, and not the one that reported them.
    for (const test::DeviceEvent& e : events) EXPECT_EQ(e.threadId, events[0].threadId);
}

TEST_F(Notifications, HostMayCallEntryPointsFromTheEventCallback) {
    std::atomic<int> results{0};
    void* const b = backend;
    host.onEachEvent([&](const test::DeviceEvent& event) {
        if (event.id != "call") return;
        int bad = 0;
        bad += kvosoundbackend_lockDSP(b) != 0;
        uint32_t x;
        bad += kvosoundbackend_openDevice(b, 3, "x", 1, &x, &x, &x, &x) != -5;
        bad += kvosoundbackend_unlockDSP(b) != 0;
        SoundDeviceInfo info;
        bad += kvosoundbackend_getDefaultDevice(b, 2, &info) != -107;
        bad += kvosoundbackend_waitForClosedDevices(b) != 0;
        results.store(bad == 0 ? 1 : -1);
    });
    engine.notifyDeviceAdded(L"call");
    eventsBeforeSentinel();
    EXPECT_EQ(results.load(), 1);
}

TEST_F(Notifications, NothingIsDeliveredAfterFinalizeReturns) {
    std::atomic<bool> finalized{false};
    std::atomic<int> late{0};
    host.onEachEvent([&](const test::DeviceEvent&) {
        if (finalized.load()) ++late;
    });
    for (int i = 0; i < 50; ++i)
        engine.notifyDeviceAdded(L"ep" + std::to_wstring(i), fake::From::CallerThread);
    EXPECT_EQ(kvosoundbackend_finalize(backend), 0);
    finalized.store(true);
    backend = nullptr;
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(engine.registeredClients(), 0);
}

TEST_F(Notifications, ReportsAfterFinalizeAreDroppedByTheDetachedClient) {
    // Windows may keep the client alive after the backend is gone and go on
    // calling it: it converts ids and drops every report.
    engine.keepNotificationClients();
    void* kept = nullptr;
    ASSERT_EQ(kvosoundbackend_initialize(&kept, &host.callbacks()), 0);
    EXPECT_EQ(kvosoundbackend_finalize(kept), 0);
    EXPECT_EQ(engine.registeredClients(), 1);  // the fixture's backend
    size_t before = host.events().size();
    engine.notifyDeviceAdded(L"late");
    engine.notifyDeviceRemoved(L"late");
    engine.notifyDeviceStateChanged(L"late", DEVICE_STATE_DISABLED);
    engine.notifyDefaultDeviceChanged(eRender, eCommunications, L"late");
    engine.notifyPropertyValueChanged(L"late", was::kDeviceFormatKey);
    // The fixture's backend got all five; the finalised one's client none.
    std::vector<test::DeviceEvent> events = eventsBeforeSentinel();
    EXPECT_EQ(events.size(), 5u);
    EXPECT_EQ(host.events().size(), before + 6);
    // Its last reference gone, the client is destroyed with nothing left.
    engine.releaseKeptClients();
}

// finalize while the event thread is in the middle of a batch: the batch
// arrives to its end, in order, finalize returns, nothing comes after.
TEST_F(Notifications, FinalizeDuringABatchLetsItFinish) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    host.onEachEvent([&](const test::DeviceEvent& event) {
        if (event.id == "first") WaitForSingleObject(release, INFINITE);
    });
    engine.notifyDeviceAdded(L"first", fake::From::CallerThread);
    ASSERT_TRUE(host.waitForEvents(1));
    std::vector<test::DeviceEvent> expected = {{2, "first", 0, 0}};
    for (int i = 0; i < 3; ++i) {
        engine.notifyDeviceAdded(L"rest" + std::to_wstring(i), fake::From::CallerThread);
        expected.push_back({2, "rest" + std::to_string(i), 0, 0});
    }
    std::atomic<int32_t> finalized{1};
    std::thread finalizer([&] { finalized = kvosoundbackend_finalize(backend); });
    SetEvent(release);
    finalizer.join();
    backend = nullptr;
    EXPECT_EQ(finalized.load(), 0);
    EXPECT_EQ(host.events(), expected);
    CloseHandle(release);
}

// The same at the event queue itself, where the stop can be timed exactly:
// requested while the host holds the first event of a batch, the thread
// delivers what was queued then and ends; what comes after the stop (a
// storm goes on) is never delivered.
TEST(EventThread, AStopDuringABatchDeliversWhatWasQueuedThenEnds) {
    test::HostRecorder host;
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    host.onEachEvent([&](const test::DeviceEvent& event) {
        if (event.id == "first") WaitForSingleObject(release, INFINITE);
    });
    {
        was::DeviceEventQueue queue;
        ASSERT_TRUE(queue.prepare(&host.callbacks()));
        ASSERT_TRUE(queue.startThread());
        queue.push(2, "first", 0);
        ASSERT_TRUE(host.waitForEvents(1));
        std::vector<test::DeviceEvent> expected = {{2, "first", 0, 0}};
        for (int i = 0; i < 3; ++i) {
            std::string id = "rest" + std::to_string(i);
            queue.push(4, id.c_str(), 1);
            expected.push_back({4, id, 1, 0});
        }
        queue.requestStop();
        queue.push(2, "after the stop", 0);
        SetEvent(release);
        queue.join();
        EXPECT_EQ(host.events(), expected);
        // The thread has ended: what comes now stays queued until freed.
        queue.push(2, "late", 0);
        EXPECT_EQ(queue.pendingCount(), 2u);
        EXPECT_EQ(host.events().size(), expected.size());
    }
    CloseHandle(release);
}

// Between two events the thread sleeps: one push, one wake (the wake
// event is auto-reset). A quiet half second after the first delivery
// brings no other wake, however the thread is scheduled; one that kept
// waking would spin on a core.
TEST(EventThread, SleepsBetweenEvents) {
    test::HostRecorder host;
    std::atomic<int> wakes{0};
    was::Handle extraWake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    test::ScopedHook hook(was::HookPoint::EventThreadWoke, [&] {
        if (++wakes > 1) SetEvent(extraWake.Get());
    });
    was::DeviceEventQueue queue;
    ASSERT_TRUE(queue.prepare(&host.callbacks()));
    ASSERT_TRUE(queue.startThread());
    queue.push(2, "first", 0);
    ASSERT_TRUE(host.waitForEvents(1));
    EXPECT_EQ(WaitForSingleObject(extraWake.Get(), 500), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(wakes.load(), 1);
    queue.push(2, "second", 0);
    ASSERT_TRUE(host.waitForEvents(2));
    EXPECT_EQ(wakes.load(), 2);
    queue.requestStop();
    queue.join();
}

// Windows may report a change as soon as the client is registered, before
// initialize has returned or the event thread runs: the report is queued
// and delivered once it does.
TEST(NotificationsAtRegistration, AReportDuringTheRegistrationIsDelivered) {
    fake::Engine engine;
    test::HostRecorder host;
    engine.onRegister([&] {
        engine.notifyDeviceStateChanged(L"ep", DEVICE_STATE_UNPLUGGED);
    });
    void* backend = nullptr;
    ASSERT_EQ(kvosoundbackend_initialize(&backend, &host.callbacks()), 0);
    ASSERT_EQ(engine.callCount(fake::Call::OnDeviceStateChanged), 1);
    EXPECT_TRUE(host.waitForEvents(1));
    EXPECT_EQ(host.events(),
              (std::vector<test::DeviceEvent>{
                  {DEVICE_EVENT_DEVICE_STATE_CHANGED, "ep",
                   DEVICE_STATE_VALUE_UNPLUGGED, 0}}));
    EXPECT_EQ(kvosoundbackend_finalize(backend), 0);
    EXPECT_TRUE(fake::noLeaks(engine));
}

TEST(NotificationsWithoutCallback, NoEventCallbackQueuesNothing) {
    fake::Engine engine;
    SoundBackendCallbacks callbacks = {};
    void* backend = nullptr;
    ASSERT_EQ(kvosoundbackend_initialize(&backend, &callbacks), 0);
    engine.notifyDeviceAdded(L"ep");
    engine.notifyDeviceStateChanged(L"ep", DEVICE_STATE_ACTIVE);
    EXPECT_EQ(kvosoundbackend_finalize(backend), 0);
    EXPECT_TRUE(fake::noLeaks(engine));
}

}  // namespace

// Endpoint notifications become device events, delivered on the backend's
// event thread in arrival order with no plug-in lock held.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/property_keys.h"
#include "fake/fake_fixture.h"
#include "plugin/sound_backend.h"
#include "support/capture_stream.h"
#include "support/host_recorder.h"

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
    // Every event queued before the sentinel has been delivered once the
    // sentinel's has: the queue is first in, first out.
    std::vector<test::DeviceEvent> eventsBeforeSentinel() {
        engine.notifyDeviceAdded(kSentinel);
        size_t seen = 0;
        for (;;) {
            std::vector<test::DeviceEvent> events = host.events();
            for (size_t i = seen; i < events.size(); ++i)
                if (events[i].id == "sentinel") {
                    events.resize(i);
                    return events;
                }
            seen = events.size();
            if (!host.waitForEvents(seen + 1)) {
                ADD_FAILURE() << "the sentinel event never arrived";
                return events;
            }
        }
    }

    test::HostRecorder host;
    void* backend = nullptr;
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
        size_t before = host.events().size();
        c.send(engine);
        std::vector<test::DeviceEvent> events = eventsBeforeSentinel();
        events.erase(events.begin(), events.begin() + static_cast<long>(before));
        // Drop the sentinels of earlier cases.
        std::vector<test::DeviceEvent> fresh;
        for (const test::DeviceEvent& e : events)
            if (e.id != "sentinel") fresh.push_back(e);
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
    // Windows may keep the client alive after the backend is gone; a test
    // of that needs a reference of its own, which the fake does not take.
    EXPECT_EQ(kvosoundbackend_finalize(backend), 0);
    backend = nullptr;
    EXPECT_EQ(engine.registeredClients(), 0);
    engine.notifyDeviceAdded(L"late");
    EXPECT_TRUE(host.events().empty());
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

// The notification client on its own, called as Windows calls it, in
// front of a backend whose pushEvent the test controls: detach waits for a
// report still inside pushEvent, and no exception leaves a method.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "backend/backend.h"
#include "behaviour/forwarding_services.h"
#include "core/property_keys.h"
#include "core/raii.h"
#include "discovery/notification_client.h"
#include "fake/fake_fixture.h"
#include "support/host_recorder.h"
#include "support/param_name.h"

namespace {

// A backend whose pushEvent runs the test's code instead.
class PushServices final : public test::ForwardingServices {
public:
    using ForwardingServices::ForwardingServices;
    void pushEvent(uint32_t, const char*, uint32_t) override { onPush(); }

    std::function<void()> onPush;
};

// Each method, with arguments that make it push a report.
struct Report {
    const char* name;
    HRESULT (*send)(IMMNotificationClient* client);
};
void PrintTo(const Report& report, std::ostream* out) { *out << report.name; }

const Report kReports[] = {
    {"DeviceAdded", [](IMMNotificationClient* c) { return c->OnDeviceAdded(L"ep"); }},
    {"DeviceRemoved", [](IMMNotificationClient* c) { return c->OnDeviceRemoved(L"ep"); }},
    {"DeviceStateChanged",
     [](IMMNotificationClient* c) {
         return c->OnDeviceStateChanged(L"ep", DEVICE_STATE_UNPLUGGED);
     }},
    {"DefaultDeviceChanged",
     [](IMMNotificationClient* c) {
         return c->OnDefaultDeviceChanged(eCapture, eCommunications, L"ep");
     }},
    {"PropertyValueChanged",
     [](IMMNotificationClient* c) {
         return c->OnPropertyValueChanged(L"ep", was::kDeviceFormatKey);
     }},
};

class NotificationClient : public fake::EngineTest,
                           public ::testing::WithParamInterface<Report> {
protected:
    void SetUp() override {
        backend = std::make_unique<was::WAS>(&host.callbacks());
        ASSERT_TRUE(backend->usable());
        services = std::make_unique<PushServices>(*backend);
        client = new was::CMMNotificationClient(services.get());
    }
    void TearDown() override {
        if (client) client->Release();
        services.reset();
        backend.reset();
        EngineTest::TearDown();
    }

    test::HostRecorder host;
    std::unique_ptr<was::WAS> backend;
    std::unique_ptr<PushServices> services;
    was::CMMNotificationClient* client = nullptr;
};

// detach, called while a report is inside pushEvent, returns only after
// it: the backend may free its queue as soon as detach has returned.
TEST_P(NotificationClient, DetachWaitsForAReportInsidePushEvent) {
    was::Handle inside(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    was::Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    was::Handle detached(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> pushReturned{false};
    services->onPush = [&] {
        SetEvent(inside.Get());
        WaitForSingleObject(release.Get(), 20000);
        pushReturned = true;
    };
    std::thread reporter([&] { GetParam().send(client); });
    ASSERT_EQ(WaitForSingleObject(inside.Get(), 10000), DWORD(WAIT_OBJECT_0));
    std::atomic<bool> pushReturnedAtDetach{false};
    std::thread detacher([&] {
        client->detach();
        pushReturnedAtDetach = pushReturned.load();
        SetEvent(detached.Get());
    });
    EXPECT_EQ(WaitForSingleObject(detached.Get(), 300), DWORD(WAIT_TIMEOUT));
    SetEvent(release.Get());
    detacher.join();
    reporter.join();
    EXPECT_TRUE(pushReturnedAtDetach.load());
}

// Out of memory anywhere in a report: the method drops it with one line
// and returns S_OK; nothing leaves it, and the next report goes through.
TEST_P(NotificationClient, AReportOutOfMemoryIsDroppedWithALine) {
    int pushes = 0;
    services->onPush = [&] {
        if (++pushes == 1) throw std::bad_alloc();
    };
    EXPECT_EQ(GetParam().send(client), S_OK);
    EXPECT_EQ(GetParam().send(client), S_OK);
    EXPECT_EQ(pushes, 2);
    const std::vector<test::LogLine> lines = host.logsStartingWith("Out of memory: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Out of memory: endpoint notification dropped");
    EXPECT_EQ(lines[0].source, "CMMNotificationClient");
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    client->detach();
}

INSTANTIATE_TEST_SUITE_P(Methods, NotificationClient, ::testing::ValuesIn(kReports),
                         test::ParamName());

}  // namespace

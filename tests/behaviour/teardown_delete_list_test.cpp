// Deferred deletion on the fake engine: closeDevice returns at once (also
// from inside the device's own callback), the endpoint can be opened again
// right away, waitForClosedDevices returns once what was queued is gone,
// finalize destroys what is queued and what is open, and a deletion list
// that cannot work makes initialize fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "behaviour/device_fixture.h"
#include "core/platform.h"
#include "core/raii.h"
#include "support/param_name.h"
#include "support/wait_limit.h"

namespace {

using devtest::DeviceTest;
using devtest::DspHold;
using devtest::kContext;
using devtest::kMic;
using fake::Call;
using Packet = fake::Endpoint::Packet;

constexpr wchar_t kMic2Wide[] = L"{0.0.1.00000000}.{mic2}";
constexpr char kMic2[] = "{0.0.1.00000000}.{mic2}";

class DeleteList : public DeviceTest {
protected:
    void TearDown() override {
        releaseDevice();  // no device thread left held by a test that failed
        DeviceTest::TearDown();
    }
    Packet packet(UINT32 frames) { return Packet{frames, 0, devtest::ramp(frames * 8)}; }

    // Closes the microphone from inside its first capture callback and
    // holds the device thread there until releaseDevice(); true once the
    // close is queued. The close's result goes to closedInCallback.
    bool closeInCallbackAndHold() {
        host.onEachDelivery([this](const devtest::Delivery&) {
            if (closing_.exchange(true)) return;
            closedInCallback = kvosoundbackend_closeDevice(backend, DEVICE_DIRECTION_CAPTURE,
                                                           kMic, kContext);
            WaitForSingleObject(releaseDevice_.Get(), INFINITE);
        });
        openAndStart();
        if (HasFatalFailure()) return false;
        deliver(packet(4));
        return host.waitForLog("DeviceDeleteList::queue_device_delete - leave: ");
    }
    void releaseDevice() { SetEvent(releaseDevice_.Get()); }
    std::atomic<int32_t> closedInCallback{1};

    std::vector<std::string> listLines() const {
        std::vector<std::string> lines;
        for (const test::LogLine& line : host.logs())
            if (line.source == "DeviceDeleteList") {
                EXPECT_EQ(line.level, LOG_LEVEL_DETAIL) << line.message;
                lines.push_back(line.message);
            }
        return lines;
    }

private:
    std::atomic<bool> closing_{false};
    was::Handle releaseDevice_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

TEST_F(DeleteList, CloseChecksItsArguments) {
    EXPECT_EQ(kvosoundbackend_closeDevice(backend, DEVICE_DIRECTION_CAPTURE, kMic,
                                          kContext),
              BACKEND_CALL_OUT_OF_ORDER);
    EXPECT_EQ(host.logs().back().message, "WAS::closeDevice-enter");
    EXPECT_EQ(close(kMic, kContext, DeviceDirection(0)), BACKEND_UNKNOWN_DEVICETYPE);
    EXPECT_EQ(close(kMic, kContext, DeviceDirection(3)), BACKEND_UNKNOWN_DEVICETYPE);
    EXPECT_EQ(close(), BACKEND_DEVICE_NOT_OPEN);

    openAndStart();
    const size_t before = host.logs().size();
    EXPECT_EQ(close(kMic, kContext + 1), BACKEND_INVALID_CONTEXT_ID);
    ASSERT_EQ(host.logs().size(), before + 1);
    EXPECT_EQ(host.logs().back().message, "WAS::closeDevice-enter");
    // The device keeps running.
    deliver(packet(4));
    ASSERT_TRUE(host.waitForDeliveries(1));
    EXPECT_FALSE(host.hasLog("WAS::closeDevice-leave"));
}

// A device closed from inside its own capture callback: the close returns
// at once (waiting for the device thread there would never end), the
// deletion follows once the callback has returned.
TEST_F(DeleteList, CloseFromInsideTheCallbackReturnsAtOnce) {
    std::atomic<int32_t> closed{1};
    host.onEachDelivery([&](const devtest::Delivery&) {
        if (closed.load() == 1)
            closed = kvosoundbackend_closeDevice(backend, DEVICE_DIRECTION_CAPTURE,
                                                 kMic, kContext);
    });
    openAndStart();
    deliver(packet(4));
    ASSERT_TRUE(engine.waitUntil([&] { return mic->streams()[0].released; }));
    EXPECT_EQ(closed.load(), BACKEND_OK);
    EXPECT_EQ(waitClosed(), BACKEND_OK);
    EXPECT_EQ(host.deliveryCount(), 1u);
}

// The endpoint is free in the map as soon as close returns; after the
// wait, only the new context delivers.
TEST_F(DeleteList, ReopenRightAfterClose) {
    openAndStart();
    ASSERT_EQ(close(), BACKEND_OK);
    ASSERT_EQ(open(kMic, kContext + 1).result, BACKEND_OK);
    ASSERT_EQ(start(kMic, kContext + 1), BACKEND_OK);
    ASSERT_EQ(waitClosed(), BACKEND_OK);
    EXPECT_TRUE(mic->streams()[0].released);
    deliver(packet(4));
    ASSERT_TRUE(host.waitForDeliveries(1));
    for (const devtest::Delivery& d : host.deliveries())
        EXPECT_EQ(d.contextId, kContext + 1);
}

TEST_F(DeleteList, WaitWithNothingQueuedReturnsAtOnce) {
    EXPECT_EQ(waitClosed(), BACKEND_OK);
    EXPECT_EQ(listLines(),
              (std::vector<std::string>{"DeviceDeleteList::wait_for_deletes - enter",
                                        "DeviceDeleteList::wait_for_deletes - leave"}));
}

// The wait sees the context queued, says so, and returns only once it is
// deleted: the device thread is held in its callback until the waiter has
// announced that it waits.
TEST_F(DeleteList, WaitReturnsOnceTheClosedDeviceIsGone) {
    ASSERT_TRUE(closeInCallbackAndHold());
    std::thread releaser([&] {
        host.waitForLog("Waiting for device to close ");
        releaseDevice();
    });
    EXPECT_EQ(waitClosed(), BACKEND_OK);
    // Gone by now, without any further waiting.
    EXPECT_TRUE(mic->streams()[0].released);
    EXPECT_EQ(mic->streams()[0].stops, 1);
    releaser.join();
    EXPECT_EQ(closedInCallback.load(), BACKEND_OK);
    ASSERT_TRUE(host.waitForLog("DeviceDeleteList::clear_queue - leave "));
    std::vector<std::string> lines = listLines();
    const std::vector<std::string> expected = {
        "DeviceDeleteList::queue_device_delete - enter: Microphone",
        "DeviceDeleteList::queue_device_delete - leave: Microphone",
        "DeviceDeleteList::clear_queue - enter",
        "DeviceDeleteList::wait_for_deletes - enter",
        "Waiting for device to close ",
        "DeviceDeleteList::clear_queue - leave ",
        "DeviceDeleteList::wait_for_deletes - leave"};
    for (const std::string& line : expected)
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    // No callback of the closed device after the wait.
    const size_t delivered = host.deliveryCount();
    mic->queuePacket(packet(4));
    EXPECT_EQ(mic->signalAudioEvent(), 0);
    EXPECT_EQ(host.deliveryCount(), delivered);
}

// Two hosts threads waiting at once are both released by the pass that
// empties the list.
TEST_F(DeleteList, EveryWaiterIsReleased) {
    ASSERT_TRUE(closeInCallbackAndHold());
    std::atomic<int> returned{0};
    std::thread first([&] { returned += waitClosed() == BACKEND_OK; });
    std::thread second([&] { returned += waitClosed() == BACKEND_OK; });
    EXPECT_TRUE(host.waitForLogs("Waiting for device to close ", 2));
    releaseDevice();
    first.join();
    second.join();
    EXPECT_EQ(returned.load(), 2);
}

// A waiter that saw the closed device queued is released by the drain that
// follows, even when it is still on its way to the wait (here: held in its
// "Waiting" line) while that drain ends and a second waiter comes, finds
// the list empty and returns.
TEST_F(DeleteList, AWaiterLateForTheDrainIsReleasedByIt) {
    HANDLE waiterHeld = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE releaseWaiter = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> heldOnce{false};
    host.onEachLog([&](const test::LogLine& line) {
        if (line.message != "Waiting for device to close " || heldOnce.exchange(true))
            return;
        SetEvent(waiterHeld);
        WaitForSingleObject(releaseWaiter, INFINITE);
    });
    ASSERT_TRUE(closeInCallbackAndHold());

    HANDLE lateReturned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread late([&] {
        EXPECT_EQ(waitClosed(), BACKEND_OK);
        SetEvent(lateReturned);
    });
    EXPECT_EQ(WaitForSingleObject(waiterHeld, test::kWaitLimitMs), WAIT_OBJECT_0);
    releaseDevice();
    EXPECT_TRUE(host.waitForLog("DeviceDeleteList::clear_queue - leave "));
    EXPECT_EQ(waitClosed(), BACKEND_OK);  // the list is empty: at once
    SetEvent(releaseWaiter);
    const bool returned = WaitForSingleObject(lateReturned, test::kWaitLimitMs) == WAIT_OBJECT_0;
    EXPECT_TRUE(returned);
    // A waiter left behind is let go by finalize's own drain.
    if (!returned) finalize();
    late.join();
    for (HANDLE h : {waiterHeld, releaseWaiter, lateReturned}) CloseHandle(h);
}

// A close that comes after the worker's pass has looked at the list for
// the last time (held in the pass's leave line): the worker goes on to
// that device at once, with no other close or wait to wake it.
TEST_F(DeleteList, ACloseAtTheEndOfAPassIsWokenFor) {
    auto mic2 = engine.addEndpoint(
        {.id = kMic2Wide, .flow = eCapture, .name = std::wstring(L"Microphone 2")});
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> holding{true};
    host.onEachLog([&](const test::LogLine& line) {
        if (line.message != "DeviceDeleteList::clear_queue - leave " ||
            !holding.exchange(false))
            return;
        SetEvent(held);
        WaitForSingleObject(release, INFINITE);
    });
    auto finalizeFirst = finalizeOnExit();
    openAndStart();
    ASSERT_EQ(open(kMic2, kContext + 1).result, BACKEND_OK);
    ASSERT_EQ(start(kMic2, kContext + 1), BACKEND_OK);
    ASSERT_EQ(close(), BACKEND_OK);
    ASSERT_EQ(WaitForSingleObject(held, 10000), DWORD(WAIT_OBJECT_0));
    ASSERT_EQ(close(kMic2, kContext + 1), BACKEND_OK);
    SetEvent(release);
    const bool deleted = engine.waitUntil([&] { return mic2->streams()[0].released; });
    EXPECT_TRUE(deleted) << "the second close waits for another wake of the worker";
    if (deleted) {
        EXPECT_EQ(waitClosed(), BACKEND_OK);
    }
    finalize();
    CloseHandle(held);
    CloseHandle(release);
}

// Finalize with one device closed (perhaps still queued) and one open:
// both are stopped, released and destroyed before finalize returns.
TEST_F(DeleteList, FinalizeDestroysQueuedAndOpenDevices) {
    auto mic2 = engine.addEndpoint({.id = kMic2Wide, .flow = eCapture,
                                    .name = std::wstring(L"Line in")});
    openAndStart();
    ASSERT_EQ(open(kMic2, 9).result, BACKEND_OK);
    ASSERT_EQ(start(kMic2, 9), BACKEND_OK);
    ASSERT_EQ(close(), BACKEND_OK);
    EXPECT_EQ(kvosoundbackend_finalize(backend), BACKEND_OK);
    backend = nullptr;
    for (const auto& endpoint : {mic, mic2}) {
        ASSERT_EQ(endpoint->streams().size(), 1u);
        EXPECT_TRUE(endpoint->streams()[0].released);
        EXPECT_EQ(endpoint->streams()[0].stops, 1);
    }
}

// The list reads the host context and log callback from the backend's own
// copy of the table: a host may let its table go after initialize.
TEST_F(DeleteList, LogsThroughTheBackendsCopyOfTheTable) {
    static std::atomic<int> strayLines{0};
    openAndStart();
    SoundBackendCallbacks& table = host.callbacks();
    const SoundBackendCallbacks saved = table;
    table.hostContext = nullptr;
    table.logCallback = [](void*, const char*, const char*, LogLevel) { ++strayLines; };
    ASSERT_EQ(close(), BACKEND_OK);
    ASSERT_EQ(waitClosed(), BACKEND_OK);
    table = saved;
    EXPECT_EQ(strayLines.load(), 0);
    EXPECT_TRUE(host.hasLog("DeviceDeleteList::queue_device_delete - enter: Microphone"));
    EXPECT_TRUE(host.hasLog("DeviceDeleteList::wait_for_deletes - leave"));
}

// A pass of the worker that runs out of memory: one line, the worker goes
// on, and the next pass deletes the device, which the wait sees.
TEST_F(DeleteList, APassOutOfMemoryIsTriedAgain) {
    openAndStart();
    was::armFault(was::FaultPoint::DeletionPassThrows);
    ASSERT_EQ(close(), BACKEND_OK);
    ASSERT_TRUE(engine.waitUntil([&] { return mic->streams()[0].released; }));
    EXPECT_EQ(waitClosed(), BACKEND_OK);
    const std::vector<test::LogLine> lines = linesFrom("DeviceDeleteList", "Out of memory: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Out of memory: deletion left for the next pass");
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
}

// ---- a deletion list that cannot work -------------------------------------

struct ListFault {
    const char* name;
    was::FaultPoint point;
    int afterCalls;
    const char* line;
};

class DeleteListFaults : public fake::EngineTest,
                         public ::testing::WithParamInterface<ListFault> {};

// Without its events or its worker the list would leave closed devices
// running and waiters waiting: initialize fails with -3 instead.
TEST_P(DeleteListFaults, InitializeFails) {
    const ListFault& c = GetParam();
    test::HostRecorder host;
    was::armFault(c.point, c.afterCalls);
    void* backend = reinterpret_cast<void*>(1);
    EXPECT_EQ(kvosoundbackend_initialize(&backend, &host.callbacks()),
              BACKEND_INIT_WAS_IMPL);
    EXPECT_EQ(backend, nullptr);
    std::vector<test::LogLine> lines = host.logsStartingWith(c.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].source, "DeviceDeleteList");
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    EXPECT_EQ(engine.registeredClients(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeleteListFaults,
    ::testing::Values(
        ListFault{"WakeEvent", was::FaultPoint::CreateDeleteListEvent, 0,
                  "Error int CreateEvent"},
        ListFault{"Worker", was::FaultPoint::CreateDeleteWorker, 0,
                  "Error creating the deletion worker"}),
    test::ParamName());

// A worker whose COM initialisation fails says so on standard error and
// goes on deleting.
TEST(DeleteListWorker, KeepsDeletingWithoutCom) {
    fake::Engine engine;
    auto mic = engine.addEndpoint({.id = devtest::kMicWide, .flow = eCapture,
                                   .name = std::wstring(L"Microphone")});
    test::HostRecorder host;
    void* backend = nullptr;
    std::string errors;
    {
        test::CaptureStream capture(stderr);
        was::armFault(was::FaultPoint::DeleteWorkerCoInit);
        ASSERT_EQ(kvosoundbackend_initialize(&backend, &host.callbacks()), BACKEND_OK);
        uint32_t a, b, c, d;
        kvosoundbackend_lockDSP(backend);
        ASSERT_EQ(kvosoundbackend_openDevice(backend, DEVICE_DIRECTION_CAPTURE,
                                             devtest::kMic, 1, &a, &b, &c, &d),
                  BACKEND_OK);
        ASSERT_EQ(kvosoundbackend_closeDevice(backend, DEVICE_DIRECTION_CAPTURE,
                                              devtest::kMic, 1),
                  BACKEND_OK);
        kvosoundbackend_unlockDSP(backend);
        EXPECT_EQ(kvosoundbackend_waitForClosedDevices(backend), BACKEND_OK);
        EXPECT_TRUE(mic->streams()[0].released);
        errors = capture.text();
    }
    EXPECT_NE(errors.find("(-2147417850)"), std::string::npos) << errors;
    EXPECT_EQ(kvosoundbackend_finalize(backend), BACKEND_OK);
    was::disarmAllFaults();
    EXPECT_TRUE(fake::noLeaks(engine));
}

}  // namespace

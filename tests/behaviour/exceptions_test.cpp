// No exception leaves a plug-in thread. Under memory exhaustion a log
// line's text, a copy or a queue node can throw std::bad_alloc anywhere;
// these tests throw it at chosen points (from the host's log callback, as
// if the line's text could not be had, or from the event queue's fault
// point) and check that each thread contains it: a device thread ends its
// stream the way a failed Windows call does, the event queue drops the
// event with one line, the deletion list goes on deleting, and nothing
// else changes. Without the containment the process ends in
// std::terminate, which the test programs report as a crash.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>
#include <string>
#include <vector>

#include "behaviour/device_fixture.h"
#include "behaviour/echo_fixture.h"
#include "core/platform.h"
#include "support/wait_limit.h"

namespace {

using devtest::DeviceTest;
using devtest::kContext;
using devtest::kMic;
using Packet = fake::Endpoint::Packet;

constexpr size_t kFrameBytes = 8;
const char kThreadEnds[] = "Out of memory: the device thread ends";

// Throws std::bad_alloc from inside the log call of the first line that
// starts with `prefix`, on whichever thread logs it.
void throwAtLine(test::HostRecorder& host, std::string prefix) {
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    host.onEachLog([prefix, thrown](const test::LogLine& line) {
        if (line.message.rfind(prefix, 0) == 0 && !thrown->exchange(true))
            throw std::bad_alloc();
    });
}

class DeviceThreadException : public DeviceTest {
protected:
    // The stream failed as a failed call leaves it: one line, one
    // DeviceStateChanged(8) event, the stream stopped and released, the
    // device failed (a start is out of order), and the backend goes on.
    void expectEndedLikeAFailedCall() {
        ASSERT_TRUE(host.waitForEvents(1));
        const std::vector<test::LogLine> lines = linesFrom("Microphone", kThreadEnds);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
        EXPECT_EQ(host.events()[0].kind, uint32_t(DEVICE_EVENT_DEVICE_STATE_CHANGED));
        EXPECT_EQ(host.events()[0].value, uint32_t(DEVICE_STATE_VALUE_FORMAT_CHANGED));
        ASSERT_TRUE(engine.waitUntil([&] { return mic->streams()[0].released; }));
        EXPECT_EQ(mic->streams()[0].stops, 1);
        EXPECT_EQ(start(), BACKEND_CALL_OUT_OF_ORDER);
        EXPECT_EQ(close(), BACKEND_OK);
        EXPECT_EQ(waitClosed(), BACKEND_OK);
    }
};

// A line of the running loop (its time-out) that cannot be had.
TEST_F(DeviceThreadException, InTheLoopEndsTheStreamLikeAFailedCall) {
    openAndStart(kFrameBytes);
    throwAtLine(host, "[Capture] CaptureDeviceContext callbackWaits1 wait exceeded 5 secs");
    time.expireLongWait();
    expectEndedLikeAFailedCall();
}

// In the host section, with the DSP lock held: the lock is given back, so
// that the host can take it again at once.
TEST_F(DeviceThreadException, InTheHostSectionGivesTheDspLockBack) {
    openAndStart(kFrameBytes);
    host.onEachDelivery([this](const devtest::Delivery&) { time.advance(40); });
    throwAtLine(host, "[Capture] CaptureDeviceContext inner loop lasted > 25 ms ");
    deliver(Packet{8, 0, devtest::ramp(8 * kFrameBytes)});
    ASSERT_TRUE(host.waitForEvents(1));
    auto locked = std::async(std::launch::async, [&] {
        const int32_t result = kvosoundbackend_lockDSP(backend);
        kvosoundbackend_unlockDSP(backend);
        return result;
    });
    ASSERT_EQ(locked.wait_for(test::kWaitLimit), std::future_status::ready)
        << "the DSP lock stayed with the ended device thread";
    EXPECT_EQ(locked.get(), BACKEND_OK);
    expectEndedLikeAFailedCall();
}

// During the open handshake: openDevice fails with the unknown-error code,
// as after any failed step, and the endpoint can be opened again.
TEST_F(DeviceThreadException, DuringTheOpenIsReportedByOpenDevice) {
    throwAtLine(host, "Mix Format: ");
    EXPECT_EQ(open().result, BACKEND_UNKNOWN);
    ASSERT_EQ(linesFrom("Microphone", kThreadEnds).size(), 1u);
    EXPECT_TRUE(host.events().empty());
    EXPECT_TRUE(mic->streams()[0].released);
    EXPECT_EQ(close(), BACKEND_DEVICE_NOT_OPEN);
    EXPECT_EQ(open().result, BACKEND_OK);
}

// An event the queue cannot take is dropped with one line; the next one is
// delivered as usual.
TEST(EventQueueException, AnEventThatCannotBeQueuedIsDroppedWithOneLine) {
    fake::Engine engine;
    test::HostRecorder host;
    void* backend = nullptr;
    ASSERT_EQ(kvosoundbackend_initialize(&backend, &host.callbacks()), 0);
    was::armFault(was::FaultPoint::QueueEventThrows);
    engine.notifyDeviceAdded(L"lost");
    engine.notifyDeviceAdded(L"kept");
    ASSERT_TRUE(host.waitForEvents(1));
    EXPECT_EQ(kvosoundbackend_finalize(backend), 0);
    EXPECT_EQ(host.events(), (std::vector<test::DeviceEvent>{
                                 {DEVICE_EVENT_DEVICE_ADDED, "kept", 0, 0}}));
    const std::vector<test::LogLine> lines =
        host.logsStartingWith("Out of memory: device event dropped");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].source, "DeviceEventQueue");
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    EXPECT_TRUE(fake::noLeaks(engine));
}

class DeleteListException : public echotest::EchoTest {};

// The deletion worker deletes a closed capture device whose destructor
// hands its echo reference to the list; lines of the list that cannot be
// had there are left out, and both devices are still deleted.
TEST_F(DeleteListException, LinesThatCannotBeHadAreLeftOut) {
    openAndStartMic();
    ASSERT_EQ(attach().result, BACKEND_OK);
    throwAtLine(host, "DeviceDeleteList::queue_device_delete - enter: Speakers");
    ASSERT_EQ(closeMic(), BACKEND_OK);
    EXPECT_EQ(kvosoundbackend_waitForClosedDevices(backend), BACKEND_OK);
    ASSERT_TRUE(host.waitForLog("DeviceDeleteList::queue_device_delete - leave: Speakers"));
    EXPECT_EQ(kvosoundbackend_waitForClosedDevices(backend), BACKEND_OK);
    ASSERT_TRUE(engine.waitUntil([&] {
        return mic->streams()[0].released && speakers->streams()[0].released;
    }));
}

// A context the deletion list cannot take is shut down and deleted right
// where it was handed over; nothing of it is left behind, neither a
// running stream nor an entry that later calls would find.
TEST_F(DeleteListException, AClosedDeviceTheListCannotTakeIsClosedAtOnce) {
    openAndStartMic();
    was::armFault(was::FaultPoint::QueueDeleteThrows);
    ASSERT_EQ(closeMic(), BACKEND_OK);
    EXPECT_TRUE(mic->streams()[0].released);
    EXPECT_EQ(startMic(), BACKEND_DEVICE_NOT_OPEN);
    EXPECT_EQ(closeMic(), BACKEND_DEVICE_NOT_OPEN);
    EXPECT_EQ(kvosoundbackend_waitForClosedDevices(backend), BACKEND_OK);
    EXPECT_EQ(openMic(), BACKEND_OK);
}

TEST_F(DeleteListException, ADetachedEchoReferenceTheListCannotTakeIsClosedAtOnce) {
    openAndStartMic();
    ASSERT_EQ(attach().result, BACKEND_OK);
    was::armFault(was::FaultPoint::QueueDeleteThrows);
    ASSERT_EQ(detach(), BACKEND_OK);
    EXPECT_TRUE(speakers->streams()[0].released);
    EXPECT_FALSE(capture().echo);  // the capture device goes on, alone
}

}  // namespace

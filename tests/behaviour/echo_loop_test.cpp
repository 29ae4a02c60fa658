// The echo loop on the fake engine: its period line, its timer (at least
// 1 ms, and a loop without a timer that polls instead of spinning), a
// loopback packet that cannot be copied, and the failures that end it
// while the capture device goes on.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "behaviour/echo_fixture.h"
#include "core/platform.h"
#include "support/param_name.h"

namespace {

using devtest::LoopFault;
using echotest::Delivery;
using echotest::EchoTest;
using echotest::kSpeakers;
using echotest::numberedFrames;
using echotest::Packet;
using fake::Call;

class EchoLoop : public EchoTest {
protected:
    // Capture running, echo reference attached and started.
    void attachRunning() {
        openAndStartMic();
        ASSERT_EQ(attach().result, BACKEND_OK);
        ASSERT_TRUE(engine.waitForCall(Call::IAudioClient_GetDevicePeriod));
    }
    size_t lines(const std::string& prefix) const { return echoLines(prefix).size(); }
};

// The default device period of 10 ms is logged at level 5; the loop is
// woken by its timer and keeps asking for packets.
TEST_F(EchoLoop, LogsThePeriodAndPollsOnItsTimer) {
    attachRunning();
    ASSERT_TRUE(host.waitForLog("[Echo] IAudioClient::GetDevicePeriod - 10.000000ms"));
    std::vector<test::LogLine> period =
        echoLines("[Echo] IAudioClient::GetDevicePeriod - ");
    ASSERT_EQ(period.size(), 1u);
    EXPECT_EQ(period[0].level, LOG_LEVEL_DETAIL);
    const int polls = echoPolls();
    ASSERT_TRUE(engine.waitUntil([&] { return echoPolls() >= polls + 10; }));
    EXPECT_EQ(lines("[Echo] Error creating waitable timer"), 0u);
    EXPECT_EQ(lines("[Echo] callbackWaits1"), 0u);
}

// A device period under 2 ms still gives the timer a period of 1 ms: a
// period of 0 would make it fire once and leave the loop to its 5-second
// time-outs.
TEST_F(EchoLoop, ShortDevicePeriodStillPollsEveryMillisecond) {
    speakers->setDevicePeriod(10000, 10000);  // 1 ms
    attachRunning();
    ASSERT_TRUE(host.waitForLog("[Echo] IAudioClient::GetDevicePeriod - 1.000000ms"));
    ASSERT_TRUE(engine.waitUntil([&] { return echoPolls() >= 100; }));
    EXPECT_EQ(lines("[Echo] callbackWaits1 wait exceeded 5 secs "), 0u);
}

// Without a timer the loop waits on its command event alone, half a
// device period at a time: it neither spins on an invalid handle (each
// wait would fail at once and log) nor stalls, and a stop still reaches
// it at once.
TEST_F(EchoLoop, WithoutATimerItPollsEveryHalfPeriod) {
    was::armFault(was::FaultPoint::CreateEchoTimer);
    attachRunning();
    ASSERT_TRUE(host.waitForLog("[Echo] Error creating waitable timer: -2147024888"));
    EXPECT_EQ(echoLines("[Echo] Error creating waitable timer: ")[0].level,
              LOG_LEVEL_ERROR);

    const int polls = echoPolls();
    const ULONGLONG start = GetTickCount64();
    ASSERT_TRUE(engine.waitUntil([&] { return echoPolls() >= polls + 20; }));
    // 20 waits of 5 ms each; a spin would take next to nothing.
    EXPECT_GE(GetTickCount64() - start, 60u);
    EXPECT_EQ(lines("[Echo] callbackWaits1"), 0u);

    ASSERT_TRUE(loopback({Packet{64, 0, numberedFrames(64, 9)}}));
    const Delivery got = capture();
    ASSERT_TRUE(got.echo);
    EXPECT_EQ(got.echoBytes, numberedFrames(64, 9));

    EXPECT_EQ(detach(), BACKEND_OK);
    EXPECT_EQ(kvosoundbackend_waitForClosedDevices(backend), BACKEND_OK);
    EXPECT_TRUE(speakers->streams()[0].released);
}

// A loopback packet whose copy cannot be had is still released, dropped,
// and the loop and the capture side go on with the next one.
TEST_F(EchoLoop, PacketWithoutCopyIsReleasedAndDropped) {
    attachRunning();
    was::armFault(was::FaultPoint::AllocateBuffer);  // the echo loop's next copy
    ASSERT_TRUE(loopback({Packet{40, 0, numberedFrames(40, 1)}}));
    std::vector<test::LogLine> dropped = echoLines("[Echo] Out of memory: ");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].message,
              "[Echo] Out of memory: loopback packet of 40 frames dropped");
    EXPECT_EQ(capture().echo, false);

    ASSERT_TRUE(loopback({Packet{30, 0, numberedFrames(30, 500)}}));
    const Delivery got = capture();
    ASSERT_TRUE(got.echo);
    EXPECT_EQ(got.echoBytes, numberedFrames(30, 500));
    EXPECT_TRUE(host.events().empty());
}

// The echo record that cannot be allocated is not delivered; the audio
// stays buffered for the next microphone packet.
TEST_F(EchoLoop, EchoRecordWithoutMemoryWaitsForTheNextPacket) {
    attachRunning();
    ASSERT_TRUE(loopback({Packet{25, 0, numberedFrames(25, 3)}}));
    // The capture loop's copy of the packet passes, the echo record fails.
    was::armFault(was::FaultPoint::AllocateBuffer, 1);
    Delivery got = capture();
    EXPECT_FALSE(got.echo);
    got = capture();
    ASSERT_TRUE(got.echo);
    EXPECT_EQ(got.echoBytes, numberedFrames(25, 3));
}

class EchoLoopFailure : public EchoLoop,
                        public ::testing::WithParamInterface<LoopFault> {};

// The echo loop ends with the failure: one line from the echo endpoint,
// its stream stopped and released, one DeviceStateChanged(8) event for the
// playback endpoint; the capture device goes on, without echo records.
TEST_P(EchoLoopFailure, EndsTheEchoLoopNotTheCapture) {
    const LoopFault& c = GetParam();
    speakers->failOn(c.call, AUDCLNT_E_DEVICE_INVALIDATED);
    openAndStartMic();
    if (c.needsPacket) {
        ASSERT_EQ(attach().result, BACKEND_OK);
        speakers->queuePacket(Packet{16, 0, numberedFrames(16, 1)});
    } else {
        EXPECT_TRUE(devtest::startedOrFailedAtOnce(attach().result, c.code));
    }
    ASSERT_TRUE(host.waitForEvents(1));
    const test::DeviceEvent event = host.events()[0];
    EXPECT_EQ(event.id, kSpeakers);
    EXPECT_EQ(event.kind, uint32_t(DEVICE_EVENT_DEVICE_STATE_CHANGED));
    EXPECT_EQ(event.value, uint32_t(DEVICE_STATE_VALUE_FORMAT_CHANGED));
    std::vector<test::LogLine> found = echoLines(c.line);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, LOG_LEVEL_ERROR);
    EXPECT_NE(found[0].message.find("AUDCLNT_E_DEVICE_INVALIDATED"), std::string::npos);
    ASSERT_TRUE(engine.waitUntil([&] { return speakers->streams()[0].released; }));
    EXPECT_EQ(speakers->streams()[0].stops, 1);

    const Delivery got = capture();
    EXPECT_EQ(got.frames, 10u);
    EXPECT_FALSE(got.echo);
    EXPECT_EQ(host.events().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EchoLoopFailure,
    ::testing::Values(
        LoopFault{"DevicePeriod", Call::IAudioClient_GetDevicePeriod, false,
                    "[Echo] unknown error: ", -108},
        LoopFault{"GetBuffer", Call::IAudioCaptureClient_GetBuffer, true,
                    "[Echo] GETBUFFER: ", BACKEND_GETBUFFER},
        LoopFault{"ReleaseBuffer", Call::IAudioCaptureClient_ReleaseBuffer, true,
                    "[Echo] RELEASEBUFFER: ", BACKEND_RELEASEBUFFER}),
    test::ParamName());

// A failing GetNextPacketSize (the endpoint may have gone) is not logged
// and does not end the loop: it keeps asking, and takes packets again once
// the endpoint answers.
TEST_F(EchoLoop, FailingPacketSizeKeepsTheLoopAsking) {
    speakers->failOn(Call::IAudioCaptureClient_GetNextPacketSize,
                     AUDCLNT_E_DEVICE_INVALIDATED, 1, 20);
    attachRunning();
    ASSERT_TRUE(loopback({Packet{12, 0, numberedFrames(12, 77)}}));
    EXPECT_GE(echoPolls(), 21);
    const Delivery got = capture();
    ASSERT_TRUE(got.echo);
    EXPECT_EQ(got.echoBytes, numberedFrames(12, 77));
    EXPECT_TRUE(host.events().empty());
    // Nothing but the period line.
    EXPECT_EQ(echoLines("[Echo] ").size(), 1u);
}

// While the host holds the DSP lock the echo loop copies and releases the
// packet but cannot store it; a removal reaches it there, it ends without
// the lock, and the host's lock is still its own.
TEST_F(EchoLoop, RemovalReachesTheLoopWaitingForTheLock) {
    attachRunning();
    {
        devtest::DspHold hold(backend);
        speakers->queuePacket(Packet{16, 0, numberedFrames(16, 1)});
        ASSERT_TRUE(engine.waitUntil([&] { return speakers->pendingPackets() == 0; }));
        EXPECT_EQ(kvosoundbackend_associateAECDevice(backend, echotest::kMic,
                                                     nullptr, echotest::kContext,
                                                     nullptr, nullptr, nullptr,
                                                     nullptr),
                  BACKEND_OK);
        ASSERT_TRUE(engine.waitUntil([&] { return speakers->streams()[0].released; }));
        EXPECT_EQ(was()->dspLockCount(), 1);
    }
    EXPECT_EQ(was()->dspLockCount(), 0);
    EXPECT_EQ(kvosoundbackend_waitForClosedDevices(backend), BACKEND_OK);
    EXPECT_FALSE(capture().echo);
}

}  // namespace

// The capture loop on the fake engine: every ready packet reaches the
// host byte for byte under the DSP lock, silent packets as zeros; odd
// packets are reported and still delivered; a packet that cannot be copied
// is released and dropped; the DSP lock is taken without blocking and a
// stop always gets through; the 5-second time-outs count as the loop
// says.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "behaviour/device_fixture.h"
#include "core/platform.h"
#include "support/param_name.h"
#include "support/wait_limit.h"

namespace {

using devtest::DeviceTest;
using devtest::DspHold;
using devtest::kContext;
using devtest::kMic;
using devtest::LoopFault;
using devtest::ramp;
using fake::Call;
using Packet = fake::Endpoint::Packet;

constexpr size_t kFrameBytes = 8;  // the default mix: 2 x 32-bit float
const char kTimeoutLine[] =
    "[Capture] CaptureDeviceContext callbackWaits1 wait exceeded 5 secs 258";

class CaptureLoop : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        openAndStart(kFrameBytes);
    }
    Packet packet(UINT32 frames, BYTE first = 1, DWORD flags = 0) {
        return Packet{frames, flags, ramp(frames * kFrameBytes, first)};
    }
    size_t linesCount(const std::string& message) const {
        size_t n = 0;
        for (const test::LogLine& line : host.logs()) n += line.message == message;
        return n;
    }
};

// Three packets ready at one event are all delivered before the loop
// waits again, each as the endpoint had it, on the device thread, with
// the DSP lock held.
TEST_F(CaptureLoop, DrainsEveryReadyPacketIntoTheCallback) {
    mic->queuePacket(packet(10, 1));
    mic->queuePacket(packet(20, 50));
    mic->queuePacket(packet(30, 100));
    mic->signalAudioEvent();
    ASSERT_TRUE(host.waitForDeliveries(3));
    std::vector<devtest::Delivery> got = host.deliveries();
    const UINT32 frames[] = {10, 20, 30};
    const BYTE first[] = {1, 50, 100};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].contextId, kContext);
        EXPECT_EQ(got[i].deviceId, kMic);
        EXPECT_EQ(got[i].frames, frames[i]);
        EXPECT_EQ(got[i].bytes, ramp(frames[i] * kFrameBytes, first[i]));
        EXPECT_FALSE(got[i].echo);
        EXPECT_GE(got[i].dspLockCount, 1);
        EXPECT_EQ(got[i].priority, THREAD_PRIORITY_TIME_CRITICAL);
        EXPECT_EQ(got[i].threadId, got[0].threadId);
    }
    EXPECT_NE(got[0].threadId, GetCurrentThreadId());
    std::vector<fake::CallRecord> released =
        engine.calls(Call::IAudioCaptureClient_ReleaseBuffer);
    ASSERT_EQ(released.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(released[i].argument, frames[i]);
    EXPECT_EQ(mic->pendingPackets(), 0u);
}

TEST_F(CaptureLoop, SilentPacketArrivesAsZeros) {
    deliver(packet(16, 1, AUDCLNT_BUFFERFLAGS_SILENT));
    ASSERT_TRUE(host.waitForDeliveries(1));
    devtest::Delivery got = host.deliveries()[0];
    EXPECT_EQ(got.frames, 16u);
    EXPECT_EQ(got.bytes, std::vector<BYTE>(16 * kFrameBytes, 0));
}

// GetBuffer's frame count is what is delivered when GetNextPacketSize
// said otherwise; one line at level 1 tells.
TEST_F(CaptureLoop, FrameCountOfGetBufferWinsOverPacketLength) {
    Packet odd = packet(12);
    odd.announcedFrames = 20;
    deliver(odd);
    ASSERT_TRUE(host.waitForDeliveries(1));
    EXPECT_EQ(host.deliveries()[0].frames, 12u);
    EXPECT_EQ(host.deliveries()[0].bytes, ramp(12 * kFrameBytes));
    std::vector<test::LogLine> lines = linesFrom(
        "Microphone", "[Capture] numFramesAvailable and packetLength are not equal");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "[Capture] numFramesAvailable and packetLength are not equal in "
              "capture context 12 20");
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
}

// More than ten seconds of audio in one packet is reported at level 0 and
// still delivered whole.
TEST_F(CaptureLoop, OversizedPacketIsReportedAndDelivered) {
    const UINT32 frames = 10 * 48000 + 1;
    deliver(Packet{frames, 0, ramp(64)});
    ASSERT_TRUE(host.waitForDeliveries(1));
    EXPECT_EQ(host.deliveries()[0].frames, frames);
    EXPECT_EQ(host.deliveries()[0].bytes.size(), size_t(frames) * kFrameBytes);
    EXPECT_TRUE(host.hasLog("[Capture] Got impossibly large capture packet 480001",
                            LOG_LEVEL_CRITICAL));
    EXPECT_TRUE(host.hasLog("[Capture] Got impossibly large capture packet2 480001",
                            LOG_LEVEL_CRITICAL));
}

// A packet whose copy cannot be allocated is still handed back to the
// endpoint, dropped, and the loop goes on; the host never sees null data.
TEST_F(CaptureLoop, PacketWithoutCopyIsReleasedAndDropped) {
    was::armFault(was::FaultPoint::AllocateBuffer);
    deliver(packet(10));
    ASSERT_TRUE(engine.waitForCall(Call::IAudioCaptureClient_ReleaseBuffer, 1));
    deliver(packet(20));
    ASSERT_TRUE(host.waitForDeliveries(1));
    std::vector<devtest::Delivery> got = host.deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frames, 20u);
    EXPECT_FALSE(got[0].nullData);
    std::vector<fake::CallRecord> released =
        engine.calls(Call::IAudioCaptureClient_ReleaseBuffer);
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0].argument, 10u);
    EXPECT_EQ(linesFrom("Microphone", "[Capture] Out of memory: ").size(), 1u);
    EXPECT_TRUE(host.events().empty());
}

// The 25 ms budget of one delivery is reported, not enforced.
TEST_F(CaptureLoop, SlowHostIsNoticed) {
    host.onEachDelivery([this](const devtest::Delivery&) { time.advance(40); });
    deliver(packet(8));
    deliver(packet(8));
    ASSERT_TRUE(host.waitForDeliveries(2));
    ASSERT_TRUE(host.waitForLog("[Capture] CaptureDeviceContext inner loop lasted > 25 ms "));
    std::vector<test::LogLine> lines = linesFrom(
        "Microphone", "[Capture] CaptureDeviceContext inner loop lasted > 25 ms ");
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_DEBUG);
    const std::string ms = lines[0].message.substr(
        std::string("[Capture] CaptureDeviceContext inner loop lasted > 25 ms ").size());
    EXPECT_EQ(ms, "40");
}

class CaptureLoopFaults : public CaptureLoop,
                          public ::testing::WithParamInterface<LoopFault> {
protected:
    void SetUp() override { DeviceTest::SetUp(); }
};

// A failed stream call ends the loop: one line in the common shape, no
// delivery of the packet, the stream stopped and released, and one
// DeviceStateChanged(8) event.
TEST_P(CaptureLoopFaults, FailedCallEndsTheStream) {
    const LoopFault& c = GetParam();
    mic->failOn(c.call, AUDCLNT_E_DEVICE_INVALIDATED);
    ASSERT_EQ(open().result, BACKEND_OK);
    host.watch(backend, kFrameBytes);
    if (c.needsPacket) {
        ASSERT_EQ(start(), BACKEND_OK);
        deliver(packet(10));
    } else {
        EXPECT_TRUE(devtest::startedOrFailedAtOnce(start(), c.code));
    }
    ASSERT_TRUE(host.waitForEvents(1));
    std::vector<test::LogLine> lines = linesFrom("Microphone", c.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    EXPECT_NE(lines[0].message.find("AUDCLNT_E_DEVICE_INVALIDATED"), std::string::npos);
    ASSERT_TRUE(engine.waitUntil([&] { return mic->streams()[0].released; }));
    EXPECT_EQ(host.deliveryCount(), 0u);
    EXPECT_EQ(host.events()[0].value, uint32_t(DEVICE_STATE_VALUE_FORMAT_CHANGED));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureLoopFaults,
    ::testing::Values(
        LoopFault{"NextPacketSize", Call::IAudioCaptureClient_GetNextPacketSize,
                  false, "[Capture] GETNEXTPACKETSIZE: ", BACKEND_GETNEXTPACKETSIZE},
        LoopFault{"GetBuffer", Call::IAudioCaptureClient_GetBuffer, true,
                  "[Capture] GETBUFFER: ", BACKEND_GETBUFFER},
        LoopFault{"ReleaseBuffer", Call::IAudioCaptureClient_ReleaseBuffer, true,
                  "[Capture] RELEASEBUFFER: ", BACKEND_RELEASEBUFFER}),
    test::ParamName());

// While the host holds the DSP lock the loop copies and releases the
// packet but does not call the host; a stop or close reaches it there, it
// ends without calling the host and without holding the lock.
class CaptureStopWhileLocked : public CaptureLoop,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(CaptureStopWhileLocked, StopReachesTheLoopWaitingForTheLock) {
    const bool close = GetParam();
    DspHold hold(backend);
    deliver(packet(10));
    ASSERT_TRUE(engine.waitForCall(Call::IAudioCaptureClient_ReleaseBuffer, 1));
    if (close) {
        ASSERT_EQ(this->close(), BACKEND_OK);
        ASSERT_EQ(waitClosed(), BACKEND_OK);  // without the lock's release
    } else {
        ASSERT_EQ(stop(), BACKEND_OK);
    }
    ASSERT_TRUE(engine.waitUntil([&] { return mic->streams()[0].released; }));
    EXPECT_EQ(mic->streams()[0].stops, 1);
    EXPECT_EQ(host.deliveryCount(), 0u);
    hold.release();
    EXPECT_EQ(was()->dspLockCount(), 0);
    bool taken = false;
    std::thread other([&] {
        taken = was()->tryLockDSP();
        if (taken) was()->unlockDSP();
    });
    other.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(host.deliveryCount(), 0u);
    EXPECT_TRUE(host.events().empty());
}

INSTANTIATE_TEST_SUITE_P(StopOrClose, CaptureStopWhileLocked,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Close" : "Stop");
                         });

// A stop from the host's own callback while more packets are ready: the
// loop still reads the next packet, but the host gets no call after its
// stopDevice has returned.
TEST_F(CaptureLoop, StoppedFromItsCallbackItCallsTheHostNoMore) {
    host.onEachDelivery([this](const devtest::Delivery&) { EXPECT_EQ(stop(), BACKEND_OK); });
    for (BYTE first : {1, 50, 100}) mic->queuePacket(packet(10, first));
    mic->signalAudioEvent();
    ASSERT_TRUE(engine.waitUntil([&] { return mic->streams()[0].stops == 1; }));
    EXPECT_EQ(host.deliveryCount(), 1u);
    EXPECT_EQ(was()->dspLockCount(), 0);
}

// A host that keeps the DSP lock for more than 5 s: one line with 258,
// and the packet is delivered once the lock is free.
TEST_F(CaptureLoop, LongHeldDspLockIsReportedThenTheHostIsCalled) {
    DspHold hold(backend);
    deliver(packet(10));
    time.expireLongWait();
    ASSERT_TRUE(host.waitForLog(
        "[Capture] CaptureDeviceContext callbackWaits2 wait exceeded 5 secs 258"));
    EXPECT_EQ(host.deliveryCount(), 0u);
    hold.release();
    ASSERT_TRUE(host.waitForDeliveries(1));
    EXPECT_EQ(host.deliveries()[0].frames, 10u);
    EXPECT_EQ(linesFrom("Microphone", "[Capture] CaptureDeviceContext callbackWaits2")
                  .size(),
              1u);
}

// Capture loops waiting together for the host's DSP lock: its release
// wakes one of them (the free event is auto-reset), and each release
// after wakes the next, so that every packet is delivered once and no
// loop is left asleep (test time: no wait of theirs times out, a lost
// wake-up would hold a packet back for good).
TEST_F(CaptureLoop, LoopsWaitingForTheLockAllDeliverOnceItIsFree) {
    std::vector<std::shared_ptr<fake::Endpoint>> mics = {mic};
    for (uint32_t i = 1; i < 8; ++i) {
        const std::wstring wide = L"{0.0.1.00000000}.{mic-" + std::to_wstring(i) + L"}";
        const std::string id(wide.begin(), wide.end());
        mics.push_back(engine.addEndpoint(
            {.id = wide, .flow = eCapture, .name = L"Microphone " + std::to_wstring(i)}));
        ASSERT_EQ(open(id.c_str(), kContext + i).result, BACKEND_OK);
        ASSERT_EQ(start(id.c_str(), kContext + i), BACKEND_OK);
    }
    {
        DspHold hold(backend);
        for (auto& endpoint : mics) {
            endpoint->queuePacket(packet(10));
            endpoint->signalAudioEvent();
        }
        // No sign of a loop's wait reaches the fake: polled.
        ASSERT_TRUE(test::pollUntil([&] {
            return was()->dspWaiterCount() == static_cast<int32_t>(mics.size());
        }));
        EXPECT_EQ(host.deliveryCount(), 0u);
    }
    ASSERT_TRUE(host.waitForDeliveries(mics.size()));
    std::set<uint32_t> contexts;
    for (const devtest::Delivery& delivery : host.deliveries()) {
        contexts.insert(delivery.contextId);
        EXPECT_EQ(delivery.bytes, ramp(10 * kFrameBytes));
    }
    EXPECT_EQ(contexts.size(), mics.size());
    EXPECT_EQ(was()->dspWaiterCount(), 0);
}

// Time-outs of the packet wait: only a wait that ends with the audio
// event resets the count (packets fetched after a time-out do not); the
// third in a row ends the stream with -110 and the failed-stream event.
TEST_F(CaptureLoop, ThirdTimeoutInARowFailsTheStream) {
    auto lines = [&] { return linesCount(kTimeoutLine); };
    // One time-out after the other, each once the loop has logged the last.
    auto timeOut = [&] {
        const size_t before = lines();
        time.expireLongWait();
        return host.waitForLogs(kTimeoutLine, before + 1);
    };
    ASSERT_TRUE(timeOut());
    ASSERT_TRUE(timeOut());
    // Resets the count; the wait takes it before the next time-out, whose
    // handle comes after the audio event's.
    mic->signalAudioEvent();
    ASSERT_TRUE(timeOut());
    mic->queuePacket(packet(10));  // fetched after the next time-out
    ASSERT_TRUE(timeOut());
    ASSERT_TRUE(host.waitForDeliveries(1));
    time.expireLongWait();  // the third in a row
    ASSERT_TRUE(host.waitForEvents(1));
    EXPECT_EQ(lines(), 5u);
    EXPECT_EQ(host.deliveryCount(), 1u);
    EXPECT_EQ(host.events()[0].value, uint32_t(DEVICE_STATE_VALUE_FORMAT_CHANGED));
    for (const test::LogLine& line : linesFrom("Microphone", kTimeoutLine))
        EXPECT_EQ(line.level, LOG_LEVEL_ERROR);
    EXPECT_EQ(start(), BACKEND_CALL_OUT_OF_ORDER);
}

}  // namespace

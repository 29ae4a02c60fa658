// associateAECDevice on the fake engine: echo references are numbered 1,
// 2, ... per capture device and never reused; a replaced or removed one is
// stopped and deleted; the checks come in their order and -7 changes
// nothing; a failed attach still uses up its number and leaves no echo
// reference; the echo record beside a microphone packet holds the newest
// 40 ms of loopback audio in whole frames, taken once the capture loop
// holds the DSP lock, and never while an association made without the
// lock is at work on the echo reference.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "behaviour/echo_fixture.h"
#include "core/platform.h"
#include "support/param_name.h"

namespace {

using echotest::Attached;
using echotest::Delivery;
using echotest::EchoTest;
using echotest::kContext;
using echotest::kFrameBytes;
using echotest::kMic;
using echotest::kRingBytes;
using echotest::kRingFrames;
using echotest::kSpeakers;
using echotest::kUntouched;
using echotest::numberedFrames;
using echotest::Packet;
using fake::Call;

class EchoAssociation : public EchoTest {};

// Two attaches give 1 and 2 and the echo format; the first reference is
// stopped and handed to the deletion list; a removal (null id) gives 0,
// also when there is nothing to remove. Every echo stream is a loopback
// stream of the render endpoint without an event callback.
TEST_F(EchoAssociation, AttachReplaceAndRemove) {
    openAndStartMic();
    EXPECT_EQ(detach(), BACKEND_OK);  // nothing attached yet

    const Attached first = attach();
    ASSERT_EQ(first.result, BACKEND_OK);
    EXPECT_EQ(first.echoId, 1u);
    EXPECT_EQ(first.channels, 2u);
    EXPECT_EQ(first.bits, 32u);
    EXPECT_EQ(first.rate, 48000u);
    ASSERT_TRUE(engine.waitUntil([&] { return speakers->streams().size() == 1 &&
                                              speakers->streams()[0].running; }));

    const Attached second = attach();
    ASSERT_EQ(second.result, BACKEND_OK);
    EXPECT_EQ(second.echoId, 2u);
    EXPECT_EQ(kvosoundbackend_waitForClosedDevices(backend), BACKEND_OK);
    std::vector<fake::Endpoint::StreamInfo> streams = speakers->streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_TRUE(streams[0].released);
    EXPECT_EQ(streams[0].stops, 1);
    EXPECT_FALSE(streams[1].released);
    EXPECT_TRUE(streams[1].running);

    EXPECT_EQ(detach(), BACKEND_OK);
    EXPECT_EQ(kvosoundbackend_waitForClosedDevices(backend), BACKEND_OK);
    EXPECT_TRUE(speakers->streams()[1].released);
    EXPECT_EQ(attach().echoId, 3u);

    for (const fake::Endpoint::InitializeCall& call : speakers->initializeCalls()) {
        EXPECT_TRUE(call.flags & AUDCLNT_STREAMFLAGS_LOOPBACK);
        EXPECT_FALSE(call.flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK);
    }
    EXPECT_EQ(host.logsStartingWith("WAS::associateAECDevice-enter").size(), 5u);
    EXPECT_EQ(host.logsStartingWith("WAS::associateAECDevice-leave").size(), 5u);
    for (const test::LogLine& line :
         host.logsStartingWith("WAS::associateAECDevice-")) {
        EXPECT_EQ(line.source, kMic);
        EXPECT_EQ(line.level, LOG_LEVEL_DEBUG);
    }
}

// The checks before any change, in their order, each with the enter line
// alone; a null output gives -7 with both lines and leaves the echo
// reference, the counter and the other outputs as they were.
TEST_F(EchoAssociation, RefusalsChangeNothing) {
    ASSERT_EQ(openMic(), BACKEND_OK);
    ASSERT_EQ(attach().echoId, 1u);

    const Attached unlocked = associateUnlocked(kSpeakers);
    EXPECT_EQ(unlocked.result, BACKEND_CALL_OUT_OF_ORDER);
    EXPECT_EQ(attach(kSpeakers, "{0.0.1.00000000}.{other}").result,
              BACKEND_DEVICE_NOT_OPEN);
    EXPECT_EQ(attach(kSpeakers, kMic, kContext + 1).result,
              BACKEND_INVALID_CONTEXT_ID);
    EXPECT_EQ(host.logsStartingWith("WAS::associateAECDevice-leave").size(), 1u);
    EXPECT_EQ(unlocked.echoId, kUntouched);

    uint32_t channels = kUntouched, bits = kUntouched, rate = kUntouched,
             echoId = kUntouched;
    uint32_t* outputs[4] = {&channels, &bits, &rate, &echoId};
    for (int missing = 0; missing < 4; ++missing) {
        SCOPED_TRACE(missing);
        uint32_t* given[4] = {outputs[0], outputs[1], outputs[2], outputs[3]};
        given[missing] = nullptr;
        devtest::DspHold hold(backend);
        EXPECT_EQ(kvosoundbackend_associateAECDevice(backend, kMic, kSpeakers,
                                                     kContext, given[0], given[1],
                                                     given[2], given[3]),
                  BACKEND_INVALID_PARAM);
    }
    EXPECT_EQ(channels, kUntouched);
    EXPECT_EQ(bits, kUntouched);
    EXPECT_EQ(rate, kUntouched);
    EXPECT_EQ(echoId, kUntouched);
    EXPECT_EQ(host.logsStartingWith("WAS::associateAECDevice-leave").size(), 5u);

    // The first echo reference is still there, opened and waiting.
    ASSERT_EQ(speakers->streams().size(), 1u);
    EXPECT_FALSE(speakers->streams()[0].released);
    EXPECT_EQ(attach().echoId, 2u);
}

struct OpenFailure {
    const char* name;
    int32_t expected;
    const char* line;  // a line from the echo endpoint, or null
};

class EchoAttachFailure : public EchoTest,
                          public ::testing::WithParamInterface<OpenFailure> {
protected:
    // Makes the next echo reference fail as the case says; returns the
    // echo device id to attach.
    const char* arrange() {
        const std::string name = GetParam().name;
        if (name == "UnknownEndpoint") return "{0.0.0.00000000}.{nowhere}";
        if (name == "NoCaptureService")
            speakers->failOn(Call::IAudioClient_GetService,
                             AUDCLNT_E_WRONG_ENDPOINT_TYPE);
        if (name == "RateBelow100Hz")
            speakers->setMixFormat(fake::Format::floatMix(2, 99));
        if (name == "StartFails")
            speakers->failOn(Call::IAudioClient_Start, E_FAIL);
        return kSpeakers;
    }
};

// The number is used up, the old reference is gone and the capture device
// goes on without one; the next attach gets the next number.
TEST_P(EchoAttachFailure, UsesUpItsNumberAndLeavesNoReference) {
    const OpenFailure& c = GetParam();
    openAndStartMic();
    ASSERT_EQ(attach().echoId, 1u);
    ASSERT_TRUE(loopback({Packet{96, 0, numberedFrames(96, 1)}}));

    const char* echoId = arrange();
    const Attached failed = attach(echoId);
    EXPECT_EQ(failed.result, c.expected);
    EXPECT_EQ(failed.echoId, 2u);
    if (c.line) {
        std::vector<test::LogLine> lines = echoLines(c.line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    }
    EXPECT_FALSE(capture().echo);
    EXPECT_EQ(kvosoundbackend_waitForClosedDevices(backend), BACKEND_OK);
    for (const fake::Endpoint::StreamInfo& stream : speakers->streams())
        EXPECT_TRUE(stream.released);

    speakers->clearFaults();
    speakers->setMixFormat(fake::Format::floatMix(2, 48000));
    EXPECT_EQ(attach().echoId, 3u);
    EXPECT_TRUE(host.events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, EchoAttachFailure,
    ::testing::Values(
        OpenFailure{"UnknownEndpoint", BACKEND_GETTING_DEVICE, nullptr},
        OpenFailure{"NoCaptureService", BACKEND_GET_CAPTURECLIENT,
                    "[Echo] GET_CAPTURECLIENT: "},
        OpenFailure{"RateBelow100Hz", BACKEND_SOUND_CONFIG_PROBLEM,
                    "[Echo] No echo buffer for 99 Hz"},
        OpenFailure{"StartFails", BACKEND_AUDIOCLIENT_START,
                    "[Echo] AUDIOCLIENT_START: "}),
    test::ParamName());

class EchoRecords : public EchoTest {
protected:
    void SetUp() override {
        EchoTest::SetUp();
        openAndStartMic();
        ASSERT_EQ(attach().result, BACKEND_OK);
    }
};

// 100 ms of loopback while the capture side takes nothing: the next echo
// record holds exactly the newest 40 ms, frame for frame, with the echo
// reference's own id; the ring is empty after it.
TEST_F(EchoRecords, KeepsTheNewestFortyMilliseconds) {
    std::vector<Packet> packets;
    for (uint32_t p = 0; p < 10; ++p)
        packets.push_back(Packet{480, 0, numberedFrames(480, p * 480)});
    ASSERT_TRUE(loopback(std::move(packets)));

    const Delivery got = capture();
    ASSERT_TRUE(got.echo);
    EXPECT_EQ(got.echoContextId, 1u);
    EXPECT_EQ(got.echoFrames, kRingFrames);
    EXPECT_EQ(got.echoBytes.size(), kRingBytes);
    EXPECT_EQ(got.echoBytes, numberedFrames(kRingFrames, 4800 - kRingFrames));
    EXPECT_GE(got.dspLockCount, 1);
    EXPECT_FALSE(capture().echo);
}

// One packet larger than the ring: its last 40 ms. Audio that arrives
// between two microphone packets goes with the second, whole.
TEST_F(EchoRecords, PacketLargerThanTheRingAndAudioBetweenPackets) {
    ASSERT_TRUE(loopback({Packet{3001, 0, numberedFrames(3001, 0)}}));
    Delivery got = capture();
    ASSERT_TRUE(got.echo);
    EXPECT_EQ(got.echoBytes, numberedFrames(kRingFrames, 3001 - kRingFrames));

    ASSERT_TRUE(loopback({Packet{100, 0, numberedFrames(100, 7)},
                          Packet{33, 0, numberedFrames(33, 107)}}));
    got = capture();
    ASSERT_TRUE(got.echo);
    EXPECT_EQ(got.echoBytes, numberedFrames(133, 7));
}

// A packet flagged silent is buffered as zeros, whatever its bytes are.
TEST_F(EchoRecords, SilentPacketsAreZeros) {
    ASSERT_TRUE(loopback({Packet{100, 0, numberedFrames(100, 1)},
                          Packet{50, AUDCLNT_BUFFERFLAGS_SILENT,
                                 numberedFrames(50, 1000)}}));
    const Delivery got = capture();
    ASSERT_TRUE(got.echo);
    ASSERT_EQ(got.echoFrames, 150u);
    std::vector<BYTE> expected = numberedFrames(100, 1);
    expected.resize(150 * kFrameBytes, 0);
    EXPECT_EQ(got.echoBytes, expected);
}

// The echo record is taken once the capture loop holds the DSP lock, not
// when it copies the packet: loopback audio stored while the loop waited
// for the lock goes with that packet, after what was there before. The
// loop is held inside its wait (at the line of a timed-out wait, without
// the lock) while the echo loop stores.
TEST_F(EchoRecords, AudioStoredWhileTheLoopWaitsForTheLockGoesWithThePacket) {
    const std::string waitLine =
        "[Capture] CaptureDeviceContext callbackWaits2 wait exceeded 5 secs ";
    ASSERT_TRUE(loopback({Packet{48, 0, numberedFrames(48, 0)}}));
    host.lineHold.arm(waitLine);
    {
        devtest::DspHold hold(backend);
        const int consumed = mic->packetsConsumed();
        mic->queuePacket(Packet{10, 0, devtest::ramp(10 * kFrameBytes)});
        mic->signalAudioEvent();
        ASSERT_TRUE(engine.waitUntil([&] { return mic->packetsConsumed() > consumed; }));
        // The capture thread's next long wait is the one for the lock (the
        // echo loop's timer waits are long waits too, and are left alone).
        const DWORD captureThread = engine.threadOf(mic, Call::IAudioCaptureClient_ReleaseBuffer);
        ASSERT_NE(captureThread, 0u);
        time.expireLongWaitOf(captureThread);
        ASSERT_TRUE(host.lineHold.waitHeld());
    }
    ASSERT_TRUE(loopback({Packet{32, 0, numberedFrames(32, 48)}}));
    EXPECT_EQ(host.deliveryCount(), 0u);
    host.lineHold.release();

    ASSERT_TRUE(host.waitForDeliveries(1));
    const Delivery got = host.deliveries()[0];
    EXPECT_EQ(got.frames, 10u);
    ASSERT_TRUE(got.echo);
    EXPECT_EQ(got.echoBytes, numberedFrames(80, 0));
    EXPECT_FALSE(capture().echo);
}

// A host may call associateAECDevice on a thread without the DSP lock
// while another of its threads holds it: the device operations look only
// at the lock count. The echo lock alone then keeps the capture loop's
// echo record apart from the association's work on the echo reference.
struct UnlockedAssociation {
    const char* name;
    const char* echoId;  // null: remove the echo reference; else replace it
    // A line the association logs while it has the echo reference in hand:
    // handing the old one to the deletion list, opening the new one.
    const char* holdAt;
};

void PrintTo(const UnlockedAssociation& c, std::ostream* out) { *out << c.name; }

class EchoUnlockedAssociation
    : public EchoRecords,
      public ::testing::WithParamInterface<UnlockedAssociation> {};

// A microphone packet that comes while the association is held inside its
// work gets its echo record only once the association is through: the
// removed reference has gone to the deletion list, the new one runs.
TEST_P(EchoUnlockedAssociation, EchoRecordWaitsForTheAssociation) {
    const UnlockedAssociation& c = GetParam();
    ASSERT_TRUE(loopback({Packet{48, 0, numberedFrames(48, 1)}}));
    const bool replace = c.echoId != nullptr;
    auto doneAtRecord = std::make_shared<std::atomic<int>>(-1);
    host.onEachDelivery([this, replace, doneAtRecord](const Delivery&) {
        bool done = false;
        if (replace) {
            const std::vector<fake::Endpoint::StreamInfo> streams =
                speakers->streams();
            done = streams.size() == 2 && streams[1].running;
        } else {
            done = !host.logsStartingWith(
                            "DeviceDeleteList::queue_device_delete - leave")
                        .empty();
        }
        doneAtRecord->store(done ? 1 : 0);
    });

    host.lineHold.arm(c.holdAt);
    devtest::DspHold hold(backend);  // held by this thread, not the other
    Attached associated{};
    echotest::HostThread other(
        host.lineHold, [&] { associated = associateUnlocked(c.echoId); });
    ASSERT_TRUE(host.lineHold.waitHeld());
    hold.release();

    // The capture loop copies the packet, takes the DSP lock and waits for
    // the echo lock. A thread waiting for a lock gives no sign, so a short
    // wait shows that the host is not called meanwhile.
    const int consumed = mic->packetsConsumed();
    mic->queuePacket(Packet{10, 0, devtest::ramp(10 * kFrameBytes)});
    mic->signalAudioEvent();
    ASSERT_TRUE(engine.waitUntil([&] { return mic->packetsConsumed() > consumed; }));
    EXPECT_FALSE(host.waitForDeliveries(1, std::chrono::milliseconds(200)));

    other.join();
    ASSERT_TRUE(host.waitForDeliveries(1));
    // The hook runs right after the delivery is recorded.
    ASSERT_TRUE(test::pollUntil([&] { return doneAtRecord->load() != -1; }));
    EXPECT_EQ(associated.result, BACKEND_OK);
    EXPECT_EQ(doneAtRecord->load(), 1);
    // Neither the old reference's audio nor anything from the new one yet.
    EXPECT_FALSE(host.deliveries()[0].echo);
    if (replace) {
        EXPECT_EQ(associated.echoId, 2u);
        ASSERT_TRUE(loopback({Packet{20, 0, numberedFrames(20, 300)}}));
        const Delivery next = capture();
        ASSERT_TRUE(next.echo);
        EXPECT_EQ(next.echoContextId, 2u);
        EXPECT_EQ(next.echoBytes, numberedFrames(20, 300));
    } else {
        EXPECT_FALSE(capture().echo);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EchoUnlockedAssociation,
    ::testing::Values(
        UnlockedAssociation{"Remove", nullptr,
                            "DeviceDeleteList::queue_device_delete - enter"},
        UnlockedAssociation{"Replace", kSpeakers, "Mix Format: "}),
    test::ParamName());

// Attached to an opened capture device, the echo reference is opened and
// waits; starting the capture device starts it.
TEST_F(EchoAssociation, AttachBeforeStartStartsWithTheCaptureDevice) {
    ASSERT_EQ(openMic(), BACKEND_OK);
    ASSERT_EQ(attach().result, BACKEND_OK);
    ASSERT_EQ(speakers->streams().size(), 1u);
    EXPECT_TRUE(speakers->streams()[0].initialized);
    EXPECT_EQ(speakers->streams()[0].starts, 0);
    EXPECT_EQ(engine.callCount(Call::IAudioClient_GetDevicePeriod), 0);

    ASSERT_EQ(startMic(), BACKEND_OK);
    ASSERT_TRUE(engine.waitUntil([&] { return speakers->streams()[0].running; }));
    EXPECT_EQ(speakers->streams()[0].starts, 1);
    ASSERT_TRUE(loopback({Packet{48, 0, numberedFrames(48, 5)}}));
    const Delivery got = capture();
    ASSERT_TRUE(got.echo);
    EXPECT_EQ(got.echoBytes, numberedFrames(48, 5));
}

// Closing the capture device disposes of its echo reference: once
// waitForClosedDevices returns, both are gone.
TEST_F(EchoRecords, CloseDisposesOfTheEchoReference) {
    ASSERT_EQ(closeMic(), BACKEND_OK);
    EXPECT_EQ(kvosoundbackend_waitForClosedDevices(backend), BACKEND_OK);
    ASSERT_EQ(speakers->streams().size(), 1u);
    EXPECT_TRUE(speakers->streams()[0].released);
    EXPECT_EQ(speakers->streams()[0].stops, 1);
    EXPECT_TRUE(mic->streams()[0].released);
}

}  // namespace

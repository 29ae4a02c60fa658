// The echo reference's life against a running capture loop: attach,
// replace and detach while microphone and loopback packets flow never let
// the capture loop read an echo reference once a newer one has replaced
// it (nor one that is gone), also when the host calls associateAECDevice
// without the DSP lock while a capture callback holds it; and finalize
// with echo references attached leaves no thread and no fake object.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "behaviour/echo_fixture.h"
#include "support/param_name.h"

namespace {

using echotest::Attached;
using echotest::Delivery;
using echotest::EchoTest;
using echotest::kFrameBytes;
using echotest::kMic;
using echotest::kRingFrames;
using echotest::kSpeakers;
using echotest::Packet;

constexpr BYTE kLoopbackByte = 0x5A;
constexpr int kOperations = 150;

struct StressMode {
    const char* name;
    // True: the host holds the DSP lock around every associateAECDevice,
    // as it should. False: it calls without it whenever another thread (a
    // capture callback, the echo loop) holds it, which the lock test of
    // the device operations lets through.
    bool hostHoldsLock;
};

class EchoStress : public EchoTest,
                   public ::testing::WithParamInterface<StressMode> {
protected:
    // One associateAECDevice as the mode says; attach when echoId is set.
    Attached associate(const char* echoId) {
        if (GetParam().hostHoldsLock) return attach(echoId);
        for (;;) {
            while (was()->dspLockCount() <= 0) SwitchToThread();
            Attached a = associateUnlocked(echoId);
            if (a.result != BACKEND_CALL_OUT_OF_ORDER) return a;
        }
    }
};

TEST_P(EchoStress, CaptureLoopNeverReadsAReplacedEchoReference) {
    // Echo loops that poll every millisecond have audio soon after start.
    speakers->setDevicePeriod(20000, 20000);
    openAndStartMic();
    std::atomic<uint32_t> attaches{0};
    std::mutex problemsMutex;
    std::vector<std::string> problems;
    uint32_t lastSeen = 0;  // capture thread only
    std::atomic<size_t> echoRecords{0};
    const bool widen = !GetParam().hostHoldsLock;
    auto finalizeFirst = finalizeOnExit();
    host.onEachDelivery([&](const Delivery& d) {
        if (d.echo) {
            std::string problem;
            if (d.echoContextId < lastSeen)
                problem = "echo " + std::to_string(d.echoContextId) + " after " +
                          std::to_string(lastSeen);
            else if (d.echoContextId == 0 || d.echoContextId > attaches.load())
                problem = "echo id " + std::to_string(d.echoContextId);
            else if (d.echoFrames == 0 || d.echoFrames > kRingFrames)
                problem = "echo frames " + std::to_string(d.echoFrames);
            else
                for (BYTE b : d.echoBytes)
                    if (b != kLoopbackByte) {
                        problem = "echo byte " + std::to_string(b);
                        break;
                    }
            std::lock_guard<std::mutex> guard(problemsMutex);
            if (!problem.empty()) problems.push_back(problem);
            ++echoRecords;
            lastSeen = d.echoContextId;
        }
        // Keeps the DSP lock taken a little longer, so that the unlocked
        // host finds it held often.
        if (widen) Sleep(1);
    });

    std::atomic<bool> done{false};
    std::thread microphone([&] {
        while (!done.load()) {
            mic->queuePacket(Packet{10, 0, devtest::ramp(10 * kFrameBytes)});
            mic->signalAudioEvent();
            engine.waitUntil([&] { return mic->pendingPackets() == 0 || done.load(); },
                             std::chrono::seconds(2));
        }
    });
    std::thread loopbackFeed([&] {
        while (!done.load()) {
            if (speakers->pendingPackets() < 2)
                speakers->queuePacket(
                    Packet{96, 0, std::vector<BYTE>(96 * kFrameBytes, kLoopbackByte)});
            else
                engine.waitUntil([&] { return speakers->pendingPackets() < 2; },
                                 std::chrono::milliseconds(20));
        }
    });

    int attached = 0;
    for (int i = 0; i < kOperations; ++i) {
        const bool detachNow = i % 3 == 2;
        if (!detachNow) attaches.fetch_add(1);
        const Attached a = associate(detachNow ? nullptr : kSpeakers);
        ASSERT_EQ(a.result, BACKEND_OK) << "operation " << i;
        if (!detachNow) {
            EXPECT_EQ(a.echoId, uint32_t(++attached));
        }
        // Every other operation follows the previous one at once; the rest
        // let the capture side deliver twice first, after an attach with
        // an echo record among them (the echo loop's speed decides nothing).
        if (i % 2 == 1) {
            const size_t records = echoRecords.load();
            ASSERT_TRUE(host.waitForDeliveries(host.deliveryCount() + 2));
            if (!detachNow) {
                ASSERT_TRUE(host.waitUntil([&] { return echoRecords.load() > records; }))
                    << "no echo record after attach " << attached;
            }
        }
    }
    done = true;
    microphone.join();
    loopbackFeed.join();

    EXPECT_EQ(detach(), BACKEND_OK);
    ASSERT_EQ(closeMic(), BACKEND_OK);
    EXPECT_EQ(kvosoundbackend_waitForClosedDevices(backend), BACKEND_OK);
    std::lock_guard<std::mutex> guard(problemsMutex);
    for (const std::string& problem : problems) ADD_FAILURE() << problem;
    EXPECT_GE(echoRecords.load(), 10u);
    std::vector<fake::Endpoint::StreamInfo> streams = speakers->streams();
    EXPECT_EQ(streams.size(), size_t(attached));
    for (const fake::Endpoint::StreamInfo& stream : streams)
        EXPECT_TRUE(stream.released);
    std::printf("[ figures  ] %d attaches, %zu echo records, %zu deliveries\n",
                attached, echoRecords.load(), host.deliveryCount());
}

INSTANTIATE_TEST_SUITE_P(Modes, EchoStress,
                         ::testing::Values(StressMode{"HostHoldsTheLock", true},
                                           StressMode{"HostWithoutTheLock", false}),
                         test::ParamName());

constexpr wchar_t kMic2Wide[] = L"{0.0.1.00000000}.{mic2}";
constexpr char kMic2[] = "{0.0.1.00000000}.{mic2}";

class EchoFinalize : public EchoTest {};

// A running capture device with a running echo reference, an opened one
// with an opened echo reference, and a replaced echo reference on its way
// to deletion: finalize ends every echo thread and leaves nothing behind
// (the echo references the capture contexts hand over while they are
// destroyed are deleted too).
TEST_F(EchoFinalize, LeavesNoEchoThreadAndNothingQueued) {
    engine.addEndpoint({.id = kMic2Wide,
                        .flow = eCapture,
                        .name = std::wstring(L"Microphone 2")});
    openAndStartMic();
    ASSERT_EQ(attach().result, BACKEND_OK);
    ASSERT_TRUE(loopback({Packet{48, 0, echotest::numberedFrames(48, 1)}}));
    ASSERT_EQ(openMic(kMic2), BACKEND_OK);
    ASSERT_EQ(attach(kSpeakers, kMic2).result, BACKEND_OK);
    ASSERT_EQ(attach().result, BACKEND_OK);  // replaces the running one
    ASSERT_TRUE(engine.waitUntil([&] { return speakers->streams().size() == 3 &&
                                              speakers->streams()[2].running; }));
    EXPECT_GT(echotest::processThreads(), threadsBefore + 3);

    finalize();
    std::vector<fake::Endpoint::StreamInfo> streams = speakers->streams();
    ASSERT_EQ(streams.size(), 3u);
    for (const fake::Endpoint::StreamInfo& stream : streams)
        EXPECT_TRUE(stream.released);
    EXPECT_EQ(echotest::processThreads(), threadsBefore);
    EXPECT_TRUE(fake::noLeaks(engine));
}

}  // namespace

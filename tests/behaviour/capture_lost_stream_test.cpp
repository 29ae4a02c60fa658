// A capture stream the engine has lost but that goes on waking its loop
// without a packet and without an error (Wine's engine does so once its
// sound server is gone): after 100 such wakes in a row the loop asks
// GetCurrentPadding. A lost stream fails there like any failed call (one
// line, one DeviceStateChanged(8) event, the stream released); a live one
// goes on, and a packet starts the count again.
#include <gtest/gtest.h>

#include "behaviour/device_fixture.h"

namespace {

using devtest::DeviceTest;
using fake::Call;
using Packet = fake::Endpoint::Packet;

constexpr size_t kFrameBytes = 8;  // the default mix: 2 x 32-bit float
constexpr int kWakesBeforeProbe = 100;

class CaptureEmptyWakes : public DeviceTest {
protected:
    // Wakes the loop until it has made `rounds` rounds without a packet
    // since the count `from` of GetNextPacketSize calls. The loop's first
    // round, before it waits, is one of them.
    void emptyRounds(int from, int rounds) {
        for (int n = from + 1; n <= from + rounds; ++n) {
            if (n > 1) mic->signalAudioEvent();
            ASSERT_TRUE(engine.waitForCall(Call::IAudioCaptureClient_GetNextPacketSize, n));
        }
    }
    int packetSizeCalls() {
        return engine.callCount(Call::IAudioCaptureClient_GetNextPacketSize);
    }
    int paddingCalls() { return engine.callCount(Call::IAudioClient_GetCurrentPadding); }
};

TEST_F(CaptureEmptyWakes, LostStreamFailsAtTheProbe) {
    mic->failOn(Call::IAudioClient_GetCurrentPadding, AUDCLNT_E_DEVICE_INVALIDATED);
    openAndStart(kFrameBytes);
    emptyRounds(0, kWakesBeforeProbe - 1);
    EXPECT_EQ(paddingCalls(), 0);
    EXPECT_TRUE(host.events().empty());
    emptyRounds(packetSizeCalls(), 1);
    ASSERT_TRUE(host.waitForEvents(1));
    const std::vector<test::LogLine> lines =
        linesFrom("Microphone", "[Capture] GET_CURRENT_PADDING: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    EXPECT_NE(lines[0].message.find("AUDCLNT_E_DEVICE_INVALIDATED"), std::string::npos);
    ASSERT_TRUE(engine.waitUntil([&] { return mic->streams()[0].released; }));
    ASSERT_EQ(host.events().size(), 1u);
    EXPECT_EQ(host.events()[0].value, uint32_t(DEVICE_STATE_VALUE_FORMAT_CHANGED));
}

TEST_F(CaptureEmptyWakes, LiveStreamGoesOnAndAPacketStartsTheCountAgain) {
    openAndStart(kFrameBytes);
    emptyRounds(0, kWakesBeforeProbe - 1);
    // The packet's round asks twice: the packet, then none.
    const int before = packetSizeCalls();
    deliver(Packet{10, 0, std::vector<BYTE>(10 * kFrameBytes, 1)});
    ASSERT_TRUE(host.waitForDeliveries(1));
    ASSERT_TRUE(engine.waitForCall(Call::IAudioCaptureClient_GetNextPacketSize, before + 2));
    emptyRounds(before + 2, kWakesBeforeProbe - 1);
    EXPECT_EQ(paddingCalls(), 0);
    emptyRounds(packetSizeCalls(), 1);
    ASSERT_TRUE(engine.waitForCall(Call::IAudioClient_GetCurrentPadding, 1));
    deliver(Packet{10, 0, std::vector<BYTE>(10 * kFrameBytes, 2)});
    ASSERT_TRUE(host.waitForDeliveries(2));
    EXPECT_TRUE(host.events().empty());
}

}  // namespace

// EchoRing on its own: the capacity of 40 ms in whole frames, and a ring
// that always keeps the newest whole frames, checked against a plain
// model at sizes that are not powers of two.
#include <gtest/gtest.h>

#include <windows.h>
#include <mmreg.h>

#include <cstdint>
#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "echo/echo_ring.h"
#include "support/param_name.h"

namespace {

using was::EchoRing;

struct CapacityCase {
    const char* name;
    DWORD rate;
    WORD blockAlign;
    uint64_t expected;
};

class EchoRingCapacity : public ::testing::TestWithParam<CapacityCase> {};

// 4 x (rate / 100) x nBlockAlign: whole frames, 0 where no frame fits in
// 10 ms.
TEST_P(EchoRingCapacity, IsFortyMillisecondsOfWholeFrames) {
    const CapacityCase& c = GetParam();
    WAVEFORMATEX format = {};
    format.nSamplesPerSec = c.rate;
    format.nBlockAlign = c.blockAlign;
    const uint64_t capacity = EchoRing::capacityFor(format);
    EXPECT_EQ(capacity, c.expected);
    if (c.blockAlign) {
        EXPECT_EQ(capacity % c.blockAlign, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EchoRingCapacity,
    ::testing::Values(
        CapacityCase{"Float48kStereo", 48000, 8, 15360},
        CapacityCase{"Float44k1Stereo", 44100, 8, 14112},
        CapacityCase{"Pcm24Mono44k1", 44100, 3, 5292},
        CapacityCase{"Pcm24Surround51At22050", 22050, 18, 15840},
        CapacityCase{"Rate100", 100, 4, 16},
        CapacityCase{"Rate99", 99, 4, 0},
        CapacityCase{"ZeroFrameSize", 48000, 0, 0}),
    test::ParamName());

// Frames numbered from `first`, each frame's bytes holding its number.
std::vector<BYTE> frames(size_t count, size_t frameBytes, BYTE first) {
    std::vector<BYTE> bytes;
    for (size_t f = 0; f < count; ++f)
        bytes.insert(bytes.end(), frameBytes, static_cast<BYTE>(first + f));
    return bytes;
}

std::vector<BYTE> readAll(EchoRing& ring) {
    std::vector<BYTE> out(ring.capacity());
    out.resize(ring.read(out.data(), out.size()));
    return out;
}

TEST(EchoRing, RefusesAnEmptyShape) {
    EXPECT_EQ(EchoRing::create(0, 8), nullptr);
    EXPECT_EQ(EchoRing::create(8, 0), nullptr);
}

// 7 frames of 3 bytes: writes of 2 frames wrap at byte 21, the overflow
// drops the oldest frames whole, and what is read is the newest 7 in
// order.
TEST(EchoRing, OverflowDropsTheOldestWholeFramesAcrossTheWrap) {
    auto ring = EchoRing::create(7, 3);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->capacity(), 21u);
    EXPECT_EQ(ring->count(), 0u);
    for (BYTE first = 1; first <= 9; first += 2)
        ring->write(frames(2, 3, first).data(), 6);  // frames 1..10
    EXPECT_EQ(ring->count(), 21u);
    EXPECT_EQ(readAll(*ring), frames(7, 3, 4));  // frames 4..10
    EXPECT_EQ(ring->count(), 0u);
    EXPECT_TRUE(readAll(*ring).empty());

    // After the drain the positions sit mid-storage: one more wrap.
    ring->write(frames(5, 3, 20).data(), 15);
    ring->write(frames(4, 3, 25).data(), 12);
    EXPECT_EQ(readAll(*ring), frames(7, 3, 22));
}

// A write longer than the ring keeps only its last capacity bytes, also
// on top of buffered audio and when the ring's positions are not at 0.
TEST(EchoRing, PacketLargerThanTheCapacityKeepsItsNewestFrames) {
    auto ring = EchoRing::create(5, 4);
    ASSERT_NE(ring, nullptr);
    ring->write(frames(3, 4, 1).data(), 12);
    std::vector<BYTE> two(8);
    ASSERT_EQ(ring->read(two.data(), two.size()), 8u);  // readPos now 8
    const std::vector<BYTE> big = frames(13, 4, 100);
    ring->write(big.data(), big.size());
    EXPECT_EQ(ring->count(), 20u);
    EXPECT_EQ(readAll(*ring), frames(5, 4, 108));
}

// Reads and writes move whole frames only: a partial frame at the end of
// a write is ignored, a read asks for fewer bytes than a frame in vain.
TEST(EchoRing, MovesWholeFramesOnly) {
    auto ring = EchoRing::create(4, 6);
    ASSERT_NE(ring, nullptr);
    std::vector<BYTE> bytes = frames(2, 6, 1);
    bytes.push_back(0xEE);  // a partial third frame
    ring->write(bytes.data(), bytes.size());
    EXPECT_EQ(ring->count(), 12u);
    BYTE small[5];
    EXPECT_EQ(ring->read(small, sizeof small), 0u);
    BYTE one[11];
    EXPECT_EQ(ring->read(one, sizeof one), 6u);
    EXPECT_EQ(std::vector<BYTE>(one, one + 6), frames(1, 6, 1));
    EXPECT_EQ(readAll(*ring), frames(1, 6, 2));
}

// Random writes and reads at an odd frame size against a plain model that
// keeps the newest capacity bytes.
TEST(EchoRing, MatchesAModelOfTheNewestBytes) {
    constexpr size_t kFrameBytes = 5;
    constexpr size_t kFrames = 37;
    auto ring = EchoRing::create(kFrames, kFrameBytes);
    ASSERT_NE(ring, nullptr);
    std::deque<BYTE> model;
    std::mt19937 random(20240611);
    BYTE next = 0;
    for (int step = 0; step < 5000; ++step) {
        if (random() % 3 != 0) {
            const size_t count = random() % (2 * kFrames);
            std::vector<BYTE> packet(count * kFrameBytes);
            for (BYTE& b : packet) b = next++;
            ring->write(packet.data(), packet.size());
            model.insert(model.end(), packet.begin(), packet.end());
            while (model.size() > kFrames * kFrameBytes) model.pop_front();
        } else {
            const size_t want = random() % (kFrames * kFrameBytes + 1);
            std::vector<BYTE> out(want);
            const size_t got = ring->read(out.data(), want);
            ASSERT_EQ(got, std::min(want, model.size()) / kFrameBytes * kFrameBytes);
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + got, model.begin()))
                << "step " << step;
            model.erase(model.begin(), model.begin() + got);
        }
        ASSERT_EQ(ring->count(), model.size()) << "step " << step;
    }
}

}  // namespace

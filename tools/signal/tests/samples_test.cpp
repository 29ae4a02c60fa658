// The sample codec: each type's edge values (full scale both ways, beyond
// it, zero, the smallest steps and their ties, NaN), the sign of 24-bit
// samples, runs of odd length that must not touch a byte beyond them, and
// every integer value decoded and encoded back to the same bytes.
#include "signal/samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using sig::SampleType;
using Bytes = std::vector<uint8_t>;

// One row serves either direction: the encoding test feeds `value` and expects `bytes`, the
// decoding test does the reverse. `bytes` must hold exactly one sample of `type`.
struct Case {
    SampleType type;
    float value;
    Bytes bytes;  // little-endian
};

// NaN fits only the encoding table: the decoding test compares floats with EXPECT_EQ, and NaN
// equals nothing, itself included.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Floats to bytes: what encoding writes.
const Case kEncoded[] = {
    {SampleType::UInt8, -1.0f, {0x00}},
    {SampleType::UInt8, 1.0f, {0xFF}},
    {SampleType::UInt8, 0.0f, {0x80}},
    {SampleType::UInt8, 1.0f / 128, {0x81}},
    {SampleType::UInt8, -1.0f / 128, {0x7F}},
    {SampleType::UInt8, 2.0f, {0xFF}},
    {SampleType::UInt8, -2.0f, {0x00}},
    {SampleType::Int16, -1.0f, {0x00, 0x80}},
    {SampleType::Int16, 1.0f, {0xFF, 0x7F}},
    {SampleType::Int16, 32767.0f / 32768, {0xFF, 0x7F}},
    {SampleType::Int16, 1.5f, {0xFF, 0x7F}},
    {SampleType::Int16, -1.5f, {0x00, 0x80}},
    {SampleType::Int16, kInf, {0xFF, 0x7F}},
    {SampleType::Int16, -kInf, {0x00, 0x80}},
    {SampleType::Int16, kNaN, {0x00, 0x00}},
    {SampleType::Int16, 0.0f, {0x00, 0x00}},
    {SampleType::Int16, -0.0f, {0x00, 0x00}},
    {SampleType::Int16, 1.0f / 32768, {0x01, 0x00}},
    {SampleType::Int16, -1.0f / 32768, {0xFF, 0xFF}},
    {SampleType::Int16, 0.5f, {0x00, 0x40}},
    {SampleType::Int16, 0.5f / 32768, {0x00, 0x00}},  // ties to even
    {SampleType::Int16, 1.5f / 32768, {0x02, 0x00}},
    {SampleType::Int16, 0.49f / 32768, {0x00, 0x00}},
    {SampleType::Int16, 0.51f / 32768, {0x01, 0x00}},
    {SampleType::Int24, -1.0f, {0x00, 0x00, 0x80}},
    {SampleType::Int24, 1.0f, {0xFF, 0xFF, 0x7F}},
    {SampleType::Int24, 3.0f, {0xFF, 0xFF, 0x7F}},
    {SampleType::Int24, 0.0f, {0x00, 0x00, 0x00}},
    {SampleType::Int24, 1.0f / 8388608, {0x01, 0x00, 0x00}},
    {SampleType::Int24, -1.0f / 8388608, {0xFF, 0xFF, 0xFF}},
    {SampleType::Int24, -0.5f, {0x00, 0x00, 0xC0}},
    {SampleType::Int32, -1.0f, {0x00, 0x00, 0x00, 0x80}},
    {SampleType::Int32, 1.0f, {0xFF, 0xFF, 0xFF, 0x7F}},
    {SampleType::Int32, -1.25f, {0x00, 0x00, 0x00, 0x80}},
    {SampleType::Int32, 0.0f, {0x00, 0x00, 0x00, 0x00}},
    {SampleType::Int32, 0x1p-31f, {0x01, 0x00, 0x00, 0x00}},
    {SampleType::Int32, -0x1p-31f, {0xFF, 0xFF, 0xFF, 0xFF}},
    {SampleType::Int32, 0x1p-32f, {0x01, 0x00, 0x00, 0x00}},  // ties upwards
    {SampleType::Int32, -0x1p-32f, {0x00, 0x00, 0x00, 0x00}},
    {SampleType::Float32, 1.5f, {0x00, 0x00, 0xC0, 0x3F}},  // float is not clipped
    {SampleType::Float32, -1.0f, {0x00, 0x00, 0x80, 0xBF}},
};

// Bytes to floats: what decoding reads.
const Case kDecoded[] = {
    {SampleType::UInt8, -1.0f, {0x00}},
    {SampleType::UInt8, 127.0f / 128, {0xFF}},
    {SampleType::UInt8, 0.0f, {0x80}},
    {SampleType::Int16, -1.0f, {0x00, 0x80}},
    {SampleType::Int16, 32767.0f / 32768, {0xFF, 0x7F}},
    {SampleType::Int16, -1.0f / 32768, {0xFF, 0xFF}},
    {SampleType::Int24, -1.0f, {0x00, 0x00, 0x80}},
    {SampleType::Int24, 8388607.0f / 8388608, {0xFF, 0xFF, 0x7F}},
    {SampleType::Int24, -1.0f / 8388608, {0xFF, 0xFF, 0xFF}},
    {SampleType::Int24, 1.0f / 8388608, {0x01, 0x00, 0x00}},
    {SampleType::Int24, -65536.0f / 8388608, {0x00, 0x00, 0xFF}},
    {SampleType::Int24, 128.0f / 8388608, {0x80, 0x00, 0x00}},
    {SampleType::Int32, -1.0f, {0x00, 0x00, 0x00, 0x80}},
    {SampleType::Int32, 1.0f, {0xFF, 0xFF, 0xFF, 0x7F}},  // the nearest float
    {SampleType::Int32, -0x1p-31f, {0xFF, 0xFF, 0xFF, 0xFF}},
    {SampleType::Float32, 1.5f, {0x00, 0x00, 0xC0, 0x3F}},
};

// The case's type and its value in steps of that type.
std::string show(const Case& c) {
    // Multiplying by 2^(bits-1) makes ties readable in a failure message: 0.5f / 32768 as Int16
    // shows as 0.5 steps. For UInt8 the steps count from the zero level, so byte 0x81 shows as 1.
    // For Float32 the figure is merely scaled by 2^31.
    const double steps = std::ldexp(double(c.value), int(sig::sampleBits(c.type)) - 1);
    return "type " + std::to_string(int(c.type)) + ", value " + std::to_string(steps) +
           " / 2^" + std::to_string(sig::sampleBits(c.type) - 1);
}

TEST(Samples, EncodesEachEdgeValue) {
    for (const Case& c : kEncoded) {
        // `got` takes its size from the row, so a row with too few bytes would let the encoder
        // write past the buffer. ASSERT ends the test before that can happen.
        ASSERT_EQ(c.bytes.size(), sig::sampleBytes(c.type));
        Bytes got(c.bytes.size());
        sig::encodeSamples(&c.value, 1, c.type, got.data());
        EXPECT_EQ(got, c.bytes) << show(c);
    }
}

TEST(Samples, DecodesEachEdgeValue) {
    for (const Case& c : kDecoded) {
        // No row expects 0.5, so a decoder that leaves `got` unwritten fails on every row.
        float got = 0.5f;
        sig::decodeSamples(c.bytes.data(), c.type, 1, &got);
        // The comparison is exact on purpose: each expected value is the very float the division
        // gives, even for the largest Int32, where 2147483647 / 2^31 rounds to 1.
        EXPECT_EQ(got, c.value) << show(c);
    }
}

// Runs of 1, 3 and 7 samples, packed, write and read exactly their bytes:
// the guard bytes after them stay as they were.
TEST(Samples, RunsOfOddLengthKeepToTheirBytes) {
    const SampleType types[] = {SampleType::UInt8, SampleType::Int16, SampleType::Int24,
                                SampleType::Int32, SampleType::Float32};
    for (SampleType type : types) {
        // With these counts the 8, 16 and 24-bit runs never fill whole 32-bit words (24-bit
        // samples take 3, 9 and 21 bytes), so a codec working in words would spill over the end.
        for (size_t count : {1u, 3u, 7u}) {
            std::vector<float> in(count);
            // Gives 1/8, -2/8, 3/8 and so on up to 7/8: signs alternate, neighbours differ, so a
            // sample at the wrong place shows, and nothing reaches the clipping limits.
            for (size_t i = 0; i < count; ++i) in[i] = (i % 2 ? -1.0f : 1.0f) * float(i + 1) / 8;
            const size_t size = count * sig::sampleBytes(type);
            // Four bytes follow the run, enough to catch one more sample of the widest type.
            Bytes bytes(size + 4, 0xA5);
            sig::encodeSamples(in.data(), count, type, bytes.data());
            EXPECT_EQ(Bytes(bytes.begin() + size, bytes.end()), Bytes(4, 0xA5))
                << "type " << int(type) << ", " << count << " samples";
            // The extra float is the guard on the output side. Its 7 differs from all the inputs,
            // which stay below 1 in magnitude.
            std::vector<float> out(count + 1, 7.0f);
            sig::decodeSamples(bytes.data(), type, count, out.data());
            // The tolerance is one 8-bit step. Eighths are whole steps in every type (1/8 is 16
            // steps of 8 bits), so a correct round trip has no error at all.
            for (size_t i = 0; i < count; ++i)
                EXPECT_NEAR(out[i], in[i], 1.0 / 128) << "type " << int(type) << ", sample " << i;
            EXPECT_EQ(out[count], 7.0f);
        }
    }
}

// Every value of 8, 16 and 24 bits decodes to a float that encodes back to
// the same bytes (a float does not hold every 32-bit value).
TEST(Samples, EveryIntegerValueComesBackTheSame) {
    // `count` is the number of bit patterns, 2^bits. It must stay within uint32_t, which 2^32 for
    // a 32-bit type would not.
    struct Range {
        SampleType type;
        uint32_t count;
    };
    const Range ranges[] = {{SampleType::UInt8, 1u << 8},
                            {SampleType::Int16, 1u << 16},
                            {SampleType::Int24, 1u << 24}};
    for (const Range& r : ranges) {
        const uint32_t width = sig::sampleBytes(r.type);
        constexpr size_t kChunk = 4096;
        // The buffers are sized for a full chunk and reused without clearing. The 8-bit type fills
        // only 256 of the 4096 samples, so later steps must go by `n`, not by the buffer size.
        Bytes in(kChunk * width), back(kChunk * width);
        std::vector<float> values(kChunk);
        // Counting differing bytes leaves one expectation per type instead of some 50 million for
        // the 24-bit type alone.
        size_t differing = 0;
        for (uint32_t first = 0; first < r.count; first += kChunk) {
            size_t n = 0;
            // Counting up through unsigned patterns covers the negative values too: for Int24,
            // 0x800000 is the most negative and 0xFFFFFF is -1. After the loop `n` is the number
            // of samples in this chunk.
            for (uint32_t v = first; v < r.count && n < kChunk; ++v, ++n)
                for (uint32_t b = 0; b < width; ++b) in[n * width + b] = uint8_t(v >> (8 * b));
            // A float's 24-bit significand holds each of these values divided by a power of two
            // exactly, so encoding has nothing to round. The top one, 8388607 / 8388608, lies
            // below 1 and is not clipped either.
            sig::decodeSamples(in.data(), r.type, n, values.data());
            sig::encodeSamples(values.data(), n, r.type, back.data());
            for (size_t i = 0; i < n * width; ++i) differing += in[i] != back[i];
        }
        EXPECT_EQ(differing, 0u) << "type " << int(r.type);
    }
}

// Each successful call must yield a type other than the one `type` held before, so a call that
// returned true without setting it would be noticed.
TEST(Samples, StreamSampleTypeByBits) {
    SampleType type = SampleType::UInt8;
    EXPECT_TRUE(sig::streamSampleType(16, type));
    EXPECT_EQ(type, SampleType::Int16);
    EXPECT_TRUE(sig::streamSampleType(24, type));
    EXPECT_EQ(type, SampleType::Int24);
    EXPECT_TRUE(sig::streamSampleType(32, type));
    EXPECT_EQ(type, SampleType::Float32);
    // 8 is refused although UInt8 has that size: the codec handles more types than a stream may
    // have. What `type` holds after a refusal is not checked here.
    for (uint32_t bits : {0u, 8u, 20u, 64u}) EXPECT_FALSE(sig::streamSampleType(bits, type)) << bits;
}

}  // namespace

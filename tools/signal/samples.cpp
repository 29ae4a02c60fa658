/*
 * Converts sample bytes to floats and back, with one loop per sample type. Decoding builds each
 * integer from single bytes, restores its sign and divides; encoding clamps, scales, cuts the top
 * and writes the low bytes. Integer types up to 24 bits share one float scaling helper for
 * encoding, while 32-bit integers go through double. No state is kept, and both buffers must hold
 * the full number of samples.
 */
#include "signal/samples.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sig {

namespace {

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
           uint32_t(p[3]) << 24;
}
// A negative value arrives as its two's complement, so the low bytes suffice: -1 in three bytes is
// FF FF FF.
void put(uint8_t* p, uint32_t value, int bytes) {
    for (int b = 0; b < bytes; ++b) p[b] = uint8_t(value >> (8 * b));
}

float clampUnit(float v) {
    // The negated comparison is also true for NaN; with `v <= -1.0f` NaN would fall through and
    // come out as 1.
    if (!(v > -1.0f)) return v != v ? 0.0f : -1.0f;  // NaN becomes silence
    return v < 1.0f ? v : 1.0f;
}

// `v` scaled by `scale` (2^(bits-1)), rounded, the top clipped to scale-1.
long scaled(float v, float scale) {
    // An input of 1 needs the minimum: at scale 32768 it rounds to 32768, one more than 16 bits
    // hold, and becomes 32767.
    return std::min(lrintf(clampUnit(v) * scale), long(scale) - 1);
}

}  // namespace

uint32_t sampleBits(SampleType type) {
    switch (type) {
    case SampleType::UInt8: return 8;
    case SampleType::Int16: return 16;
    case SampleType::Int24: return 24;
    case SampleType::Int32: return 32;
    case SampleType::Float32: return 32;
    }
    return 0;
}

bool streamSampleType(uint32_t bits, SampleType& type) {
    switch (bits) {
    case 16: type = SampleType::Int16; return true;
    case 24: type = SampleType::Int24; return true;
    case 32: type = SampleType::Float32; return true;
    default: return false;
    }
}

void decodeSamples(const void* bytes, SampleType type, size_t samples, float* out) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    switch (type) {
    case SampleType::UInt8:
        for (size_t i = 0; i < samples; ++i) out[i] = (float(p[i]) - 128.0f) / 128.0f;
        break;
    case SampleType::Int16:
        for (size_t i = 0; i < samples; ++i, p += 2)
            out[i] = float(int16_t(le16(p))) / 32768.0f;
        break;
    case SampleType::Int24:
        for (size_t i = 0; i < samples; ++i, p += 3) {
            // The three bytes at the top of 32 bits, shifted back down
            // with their sign.
            const int32_t v =
                int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
            out[i] = float(v) / 8388608.0f;
        }
        break;
    case SampleType::Int32:
        for (size_t i = 0; i < samples; ++i, p += 4)
            out[i] = float(double(int32_t(le32(p))) / 2147483648.0);
        break;
    case SampleType::Float32:
        // A byte copy needs no float alignment at `bytes`, but it takes the host's byte order as
        // it is.
        std::memcpy(out, p, samples * 4);
        break;
    }
}

void encodeSamples(const float* in, size_t samples, SampleType type, void* bytes) {
    uint8_t* p = static_cast<uint8_t*>(bytes);
    switch (type) {
    case SampleType::UInt8:
        for (size_t i = 0; i < samples; ++i) p[i] = uint8_t(scaled(in[i], 128.0f) + 128);
        break;
    case SampleType::Int16:
        for (size_t i = 0; i < samples; ++i, p += 2) put(p, uint32_t(scaled(in[i], 32768.0f)), 2);
        break;
    case SampleType::Int24:
        for (size_t i = 0; i < samples; ++i, p += 3)
            put(p, uint32_t(scaled(in[i], 8388608.0f)), 3);
        break;
    case SampleType::Int32:
        for (size_t i = 0; i < samples; ++i, p += 4) {
            // The sum is exact in double, and int64_t holds 2^31, so an input of 1 can be cut
            // before narrowing. Half a step up gives floor(1.0) = 1, half a step down floor(0.0) =
            // 0.
            const double d = std::floor(double(clampUnit(in[i])) * 2147483648.0 + 0.5);
            put(p, uint32_t(int32_t(std::min<int64_t>(int64_t(d), 2147483647LL))), 4);
        }
        break;
    case SampleType::Float32:
        std::memcpy(p, in, samples * 4);
        break;
    }
}

}  // namespace sig

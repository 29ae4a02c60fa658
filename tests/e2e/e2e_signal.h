// Samples as the end-to-end tests read and write them: the stream formats
// of the plug-in's records, and the tone the tests play. What the tests
// measure in them (level, frequency, gaps, lags) is the shared signal
// analysis, signal/analysis.h.
#pragma once

#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "signal/analysis.h"
#include "signal/generate.h"

namespace e2e {

// The tone the tests play: a 1 kHz sine of amplitude 0.5.
inline constexpr double kToneHz = 1000.0;
inline constexpr double kToneAmplitude = 0.5;

// A stream format as openDevice reports it.
struct StreamFormat {
    uint32_t channels = 0;
    uint32_t bits = 0;
    uint32_t rate = 0;
    uint32_t mask = 0;
    uint32_t frameBytes() const { return channels * bits / 8; }
    // The sample formats the tests can write and read: 32-bit float
    // (Wine's mix format) and 16-bit PCM.
    bool supported() const { return channels > 0 && (bits == 32 || bits == 16); }
};

// One sample of 32-bit float, 16-bit or 24-bit PCM as a float; 0 for any
// other size.
inline float readSample(const uint8_t* at, uint32_t bits) {
    switch (bits) {
    case 32: {
        float f;
        std::memcpy(&f, at, 4);
        return f;
    }
    case 16: {
        int16_t s;
        std::memcpy(&s, at, 2);
        return s / 32768.0f;
    }
    case 24: {
        int32_t s = (int32_t(at[2]) << 24) | (int32_t(at[1]) << 16) |
                    (int32_t(at[0]) << 8);
        return static_cast<float>(s / 2147483648.0);
    }
    default:
        return 0.0f;
    }
}

// One sample as 32-bit float or (any other size) 16-bit PCM.
inline void writeSample(uint8_t* at, uint32_t bits, float value) {
    if (bits == 32) {
        std::memcpy(at, &value, 4);
    } else {
        const auto s = static_cast<int16_t>(std::lround(value * 32767.0f));
        std::memcpy(at, &s, 2);
    }
}

// `value` into every channel of frame `index` of `frames`.
inline void writeFrame(uint8_t* frames, size_t index, const StreamFormat& f,
                       float value) {
    for (uint32_t c = 0; c < f.channels; ++c)
        writeSample(frames + index * f.frameBytes() + size_t(c) * (f.bits / 8),
                    f.bits, value);
}

// Channel 0 of `frames` frames.
inline std::vector<float> channel0(const void* data, uint32_t frames,
                                   const StreamFormat& f) {
    std::vector<float> samples(frames);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < frames; ++i)
        samples[i] = readSample(bytes + size_t(i) * f.frameBytes(), f.bits);
    return samples;
}

// Seconds between two QueryPerformanceCounter readings.
inline double secondsBetween(LARGE_INTEGER first, LARGE_INTEGER last) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return double(last.QuadPart - first.QuadPart) / frequency.QuadPart;
}

}  // namespace e2e

// Samples and the signals the end-to-end tests play and look for: the
// stream formats they read and write, a sine tone, its level (RMS) and its
// frequency by rising zero crossings.
#pragma once

#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace e2e {

inline constexpr double kPi = 3.14159265358979323846;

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

// Sample `n` of a sine of `hz` and `amplitude` at `rate`.
inline double sine(double amplitude, double hz, uint64_t n, uint32_t rate) {
    return amplitude * std::sin(2.0 * kPi * hz * double(n) / rate);
}

// Seconds between two QueryPerformanceCounter readings.
inline double secondsBetween(LARGE_INTEGER first, LARGE_INTEGER last) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return double(last.QuadPart - first.QuadPart) / frequency.QuadPart;
}

inline double rmsOf(const float* x, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
    return n ? std::sqrt(sum / n) : 0.0;
}
inline double rmsOf(const std::vector<float>& x) {
    return rmsOf(x.data(), x.size());
}

// The rising zero crossings (from below 0 to 0 or above) at the indices
// [from, to) of a signal, from >= 1.
struct Rises {
    size_t count = 0;
    size_t first = 0;   // index of the first
    size_t last = 0;    // and of the last
    size_t uneven = 0;  // pairs further than 1.5 samples from `period` apart
    // The frequency they show at `rate`; count must be 2 or more.
    double hz(uint32_t rate) const {
        return double(count - 1) * rate / double(last - first);
    }
};
// `period` (in samples) of 0 counts no uneven pairs.
inline Rises risingZeroCrossings(const std::vector<float>& x, size_t from,
                                 size_t to, double period = 0) {
    Rises r;
    for (size_t i = from; i < to; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            if (period > 0 && r.count > 0 &&
                std::fabs(double(i - r.last) - period) > 1.5)
                ++r.uneven;
            if (r.count == 0) r.first = i;
            r.last = i;
            ++r.count;
        }
    return r;
}

}  // namespace e2e

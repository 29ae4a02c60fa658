// Samples as the end-to-end tests read and write them: the stream formats
// of the plug-in's records, and the tone the tests play. The bytes of a
// sample are the shared codec's (signal/samples.h), what the tests measure
// in them (level, frequency, gaps, lags) the shared signal analysis
// (signal/analysis.h).
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "signal/analysis.h"
#include "signal/generate.h"
#include "signal/samples.h"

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
    // The sample type of its bits; false for a size the plug-in does not
    // report.
    bool sampleType(sig::SampleType& type) const {
        return sig::streamSampleType(bits, type);
    }
    // The tests write and read the sample types of the plug-in's streams:
    // 32-bit float (Wine's mix format), 16 and 24-bit PCM.
    bool supported() const {
        sig::SampleType type;
        return channels > 0 && sampleType(type);
    }
};

// `value` into every channel of frame `index` of `frames`; nothing for a
// format that is not supported().
inline void writeFrame(uint8_t* frames, size_t index, const StreamFormat& f,
                       float value) {
    sig::SampleType type;
    if (!f.sampleType(type)) return;
    uint8_t* frame = frames + index * f.frameBytes();
    for (uint32_t c = 0; c < f.channels; ++c)
        sig::encodeSamples(&value, 1, type, frame + size_t(c) * sig::sampleBytes(type));
}

// Channel 0 of `frames` frames; silence for a format that is not
// supported().
inline std::vector<float> channel0(const void* data, uint32_t frames,
                                   const StreamFormat& f) {
    std::vector<float> samples(frames);
    sig::SampleType type;
    if (!f.sampleType(type)) return samples;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < frames; ++i)
        sig::decodeSamples(bytes + size_t(i) * f.frameBytes(), type, 1, &samples[i]);
    return samples;
}

// Seconds between two QueryPerformanceCounter readings.
inline double secondsBetween(LARGE_INTEGER first, LARGE_INTEGER last) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return double(last.QuadPart - first.QuadPart) / frequency.QuadPart;
}

}  // namespace e2e

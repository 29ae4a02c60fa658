#include <cmath>
#include <vector>

#include "stream.h"

namespace fakebench {

// The same in both loops: the stamps, then the sum of squares of every
// captured sample, or a 440 Hz tone (from a table) into every span.
void hostCapture(Stream& s, const float* samples, uint32_t frames) {
    s.delivery(samples && samples[0] == static_cast<float>(s.delivered));
    if (!samples) return;
    double sum = 0;
    for (size_t i = 0; i < size_t(frames) * kChannels; ++i) sum += samples[i] * samples[i];
    s.energy += sum;
}

const float* sineTable() {
    static const std::vector<float> table = [] {
        std::vector<float> values(1024);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<float>(0.1 * std::sin(2 * 3.14159265358979 * i / values.size()));
        return values;
    }();
    return table.data();
}

int32_t hostPlayback(Stream& s, float* out, uint32_t frames) {
    s.delivery(out != nullptr);
    if (!out) return 0;
    const float* table = sineTable();
    const uint32_t step = static_cast<uint32_t>(440.0 / 48000 * 4294967296.0);
    for (uint32_t f = 0; f < frames; ++f) {
        const float value = table[s.phase >> 22];
        for (uint32_t c = 0; c < kChannels; ++c) *out++ = value;
        s.phase += step;
    }
    return static_cast<int32_t>(frames);
}

}  // namespace fakebench

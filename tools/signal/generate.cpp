/*
 * Builds each signal sample by sample from a closed formula or seeded noise, then shapes its ends
 * towards zero so it starts and stops without a click; the same arguments give the same samples.
 */
#include "signal/generate.h"

#include <algorithm>

namespace sig {

namespace {

void applyFades(std::vector<float>& samples, uint32_t rate, double seconds) {
    // Capped at half the length so the two fades never overlap in a short signal.
    size_t fade = std::min(samples.size() / 2, size_t(seconds * rate));
    for (size_t i = 0; i < fade; ++i) {
        float gain = float(0.5 - 0.5 * std::cos(kPi * double(i) / double(fade)));
        samples[i] *= gain;
        samples[samples.size() - 1 - i] *= gain;
    }
}

}  // namespace

std::vector<float> makeTone(double hz, double amplitude, uint32_t rate,
                            size_t frames) {
    std::vector<float> samples(frames);
    for (size_t i = 0; i < frames; ++i) {
        samples[i] = float(sine(amplitude, hz, i, rate));
    }
    applyFades(samples, rate, 0.005);
    return samples;
}

std::vector<float> makeSweep(double fromHz, double toHz, double amplitude,
                             uint32_t rate, double seconds) {
    size_t frames = size_t(seconds * rate);
    std::vector<float> samples(frames);
    double k = std::log(toHz / fromHz);
    for (size_t i = 0; i < frames; ++i) {
        double t = double(i) / double(rate);
        // The integral of a frequency growing exponentially from fromHz to toHz. Both must be
        // positive and different, since k divides here and is 0 for equal ones.
        double phase = 2.0 * kPi * fromHz * seconds / k *
                       (std::exp(t / seconds * k) - 1.0);
        samples[i] = float(amplitude * std::sin(phase));
    }
    applyFades(samples, rate, 0.010);
    return samples;
}

std::vector<float> makeBurst(double amplitude, uint32_t rate, double seconds) {
    // The minimum also keeps the window's divisor, frames - 1, above zero.
    size_t frames = std::max<size_t>(8, size_t(seconds * rate));
    std::vector<float> samples(frames);
    Noise noise(0x12345678u);
    for (size_t i = 0; i < frames; ++i) {
        double window =
            0.5 - 0.5 * std::cos(2.0 * kPi * double(i) / double(frames - 1));
        samples[i] = float(amplitude * noise.next() * window);
    }
    return samples;
}

}  // namespace sig

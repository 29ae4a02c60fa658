// The test signals the reference host plays and the end-to-end tests feed
// to the plug-in: sines, sweeps and deterministic noise, mono float.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sig {

inline constexpr double kPi = 3.14159265358979323846;

// Sample `n` of a sine of `hz` and `amplitude` at `rate`, starting at phase 0.
inline double sine(double amplitude, double hz, uint64_t n, uint32_t rate) {
    return amplitude * std::sin(2.0 * kPi * hz * double(n) / double(rate));
}

// Deterministic white noise: the same seed gives the same sequence.
class Noise {
public:
    explicit Noise(uint32_t seed) : state_(seed) {}
    // The next value, uniform in [-1, 1).
    double next() {
        state_ = state_ * 1664525u + 1013904223u;
        return double(state_ >> 8) / double(1u << 24) * 2.0 - 1.0;
    }

private:
    uint32_t state_;
};

// A sine of `hz` and `amplitude`, `frames` long, with 5 ms fades at both
// ends.
std::vector<float> makeTone(double hz, double amplitude, uint32_t rate,
                            size_t frames);
// A logarithmic sine sweep from `fromHz` to `toHz` over `seconds`, faded in
// and out over 10 ms.
std::vector<float> makeSweep(double fromHz, double toHz, double amplitude,
                             uint32_t rate, double seconds);
// A short burst of noise, the same on every call (at least 8 samples):
// the impulse of a latency measurement. Hann-windowed, peak about
// `amplitude`.
std::vector<float> makeBurst(double amplitude, uint32_t rate, double seconds);

}  // namespace sig

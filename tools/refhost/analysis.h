// Signals the tool plays and the measurements it makes on what comes
// back: level, frequency, gaps, the lag between two signals by
// cross-correlation, and order statistics of timings. All of it runs on
// the main thread, never in an audio callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace refhost {

inline constexpr double kPi = 3.14159265358979323846;

// ---- Signals (mono, float) ----------------------------------------------

// A sine of `hz` and `amplitude`, `frames` long, with 5 ms fades at both
// ends.
std::vector<float> makeTone(double hz, double amplitude, uint32_t rate,
                            size_t frames);
// A logarithmic sine sweep from `fromHz` to `toHz` over `seconds`, faded in
// and out over 10 ms.
std::vector<float> makeSweep(double fromHz, double toHz, double amplitude,
                             uint32_t rate, double seconds);
// A short burst of deterministic noise (the same on every call): the
// impulse of the latency measurement. Hann-windowed, peak about amplitude.
std::vector<float> makeBurst(double amplitude, uint32_t rate, double seconds);

// ---- Measurements --------------------------------------------------------

// Averages the channels of interleaved samples.
std::vector<float> mixToMono(const float* samples, size_t frames,
                             uint32_t channels);

double rms(const float* samples, size_t count);
double peak(const float* samples, size_t count);
// 20 log10(value), -200 for 0.
double toDb(double value);

// The region where the signal is present: from the first to the last
// sample whose magnitude reaches `threshold`. False when there is none.
bool activeRegion(const std::vector<float>& mono, float threshold,
                  size_t& first, size_t& last);
// The longest run of samples below `threshold` in [first, last], in
// samples. A run of silence shorter than a few periods of the signal is
// normal between its zero crossings: the caller compares with the period.
size_t longestGap(const std::vector<float>& mono, size_t first, size_t last,
                  float threshold);
// The dominant frequency of [first, first + count): the peak of a Hann-
// windowed spectrum, refined by parabolic interpolation.
double dominantFrequency(const std::vector<float>& mono, size_t first,
                         size_t count, uint32_t rate);

struct LagResult {
    bool found = false;
    long long lag = 0;      // signal index = reference index + lag
    double score = 0.0;     // normalised correlation at the lag, -1..1
};
// The lag in [minLag, maxLag] at which `signal` best matches `reference`,
// by FFT cross-correlation; found when the normalised peak reaches
// `minScore`.
LagResult findLag(const std::vector<float>& reference,
                  const std::vector<float>& signal, long long minLag,
                  long long maxLag, double minScore = 0.3);

// Order statistics of a sample of values (seconds or any unit).
struct Summary {
    size_t count = 0;
    double min = 0, median = 0, p99 = 0, max = 0, mean = 0;
};
Summary summarize(std::vector<double> values);

// "12.3" with `decimals` decimals.
std::string fixed(double value, int decimals);

}  // namespace refhost

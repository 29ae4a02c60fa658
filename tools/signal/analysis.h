// Measurements of mono float signals: level, where a signal lies and the
// gaps in it, the frequency of a tone, the lag between two signals by
// cross-correlation, a spectrogram, and order statistics of a set of
// figures. Plain C++
// without any system header, so that any program can link it; nothing here
// is meant for an audio callback (it allocates).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sig {

using Samples = std::span<const float>;

// ---- Levels --------------------------------------------------------------

// Averages the channels of `frames` interleaved frames; all zero for
// `channels` 0.
std::vector<float> mixToMono(const float* samples, size_t frames,
                             uint32_t channels);

// 0 for no samples.
double rms(Samples x);
double peak(Samples x);
// 20 log10(value), -200 for 0.
double toDb(double value);
// The RMS of each whole block of `block` samples, in order; a shorter rest
// at the end has none.
std::vector<double> blockRms(Samples x, size_t block);

// ---- Where the signal is -------------------------------------------------

// The region where the signal is present: from the first to the last
// sample whose magnitude reaches `threshold`. False when there is none.
bool activeRegion(Samples x, float threshold, size_t& first, size_t& last);

// Runs of samples whose magnitude stays below a threshold.
struct Gaps {
    size_t count = 0;    // runs at least `minRun` samples long
    size_t longest = 0;  // samples in the longest run of any length
};
// A tone has short runs of silence around each zero crossing: `minRun` and
// the caller's reading of `longest` must allow for them.
Gaps findGaps(Samples x, float threshold, size_t minRun = 1);

// ---- Frequency -----------------------------------------------------------

// Rising crossings: a sample at or above +hysteresis after one below
// -hysteresis (with 0: from below 0 to 0 or above). Hysteresis keeps the
// faint noise around silence from adding crossings.
struct Rises {
    size_t count = 0;
    size_t first = 0;   // index of the first
    size_t last = 0;    // and of the last
    size_t uneven = 0;  // neighbours more than 1.5 samples off the period
    // The frequency they show at `rate`; 0 with fewer than three.
    double hz(uint32_t rate) const;
};
// With `period` (in samples) 0, no neighbours count as uneven. A piece of
// a tone lost or repeated breaks the spacing of one pair.
Rises risingCrossings(Samples x, float hysteresis = 0.0f, double period = 0.0);

// The dominant frequency: the peak of a Hann-windowed spectrum, refined by
// parabolic interpolation. 0 for fewer than 16 samples or silence.
double dominantFrequency(Samples x, uint32_t rate);

// ---- Spectrogram ---------------------------------------------------------

// A short-time Fourier transform: frames of `window` samples (a power of
// two) starting every `hop` samples from sample 0, each Hann-windowed, as
// the level of bins 0 to window/2 in dBFS: a full-scale sine reads 0 dB in
// its bin, silence -200 dB. Only whole frames count: none for fewer than
// `window` samples.
struct Spectrogram {
    uint32_t rate = 0;
    size_t window = 0, hop = 0, bins = 0;
    std::vector<float> db;  // frame after frame, `bins` levels each

    size_t frames() const { return bins == 0 ? 0 : db.size() / bins; }
    float at(size_t frame, size_t bin) const { return db[frame * bins + bin]; }
    // The sample index at the centre of a frame, and a bin's frequency.
    double centre(size_t frame) const { return double(frame * hop) + window / 2.0; }
    double hz(size_t bin) const { return double(bin) * rate / double(window); }
};
Spectrogram spectrogram(Samples x, uint32_t rate, size_t window, size_t hop);

// ---- Lag by cross-correlation --------------------------------------------

struct LagResult {
    bool found = false;
    long long lag = 0;      // signal index = reference index + lag
    double score = 0.0;     // normalised correlation at the lag, -1..1
};
// The lag in [minLag, maxLag] at which `signal` best matches `reference`,
// by FFT cross-correlation; found when the normalised peak reaches
// `minScore`. Lags where the two overlap only in part count with the
// whole reference's energy, so a partial match scores lower.
LagResult findLag(Samples reference, Samples signal, long long minLag,
                  long long maxLag, double minScore = 0.3);
// The place in `signal`, from index `from` to index `to`, where all of
// `reference` lies inside `signal` and matches best: `lag` is the signal
// index of the reference's first sample. The range is cut to the places
// that exist; none left: not found.
LagResult findWithin(Samples reference, Samples signal, long long from,
                     long long to, double minScore);

// ---- Figures -------------------------------------------------------------

// Order statistics of a set of values (seconds or any unit).
struct Summary {
    size_t count = 0;
    double min = 0, median = 0, p99 = 0, max = 0, mean = 0;
    double sd = 0;  // sample standard deviation; 0 for fewer than two
};
Summary summarize(std::vector<double> values);

}  // namespace sig

/*
 * Level, gap and crossing measurements scan the samples directly, while the spectrogram, tone and
 * lag measurements copy them into complex buffers for one shared in-place FFT. That FFT needs a
 * power-of-two length, so its callers either turn other window sizes down or pad with zeros.
 * Nothing is kept between calls, and input too short to measure gives a zero, empty or not-found
 * result instead of an error.
 */
#include "signal/analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "signal/generate.h"

namespace sig {

namespace {

using Complex = std::complex<double>;

// In-place iterative radix-2 FFT; data.size() is a power of two.
void fft(std::vector<Complex>& data, bool inverse) {
    const size_t n = data.size();
    // Puts the data in bit-reversed order, which the butterflies below rely on; j is i with its
    // bits mirrored. For n = 8, index 1 (001) swaps with 4 (100). The test i < j swaps each pair
    // once, as a second swap would undo it.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    for (size_t length = 2; length <= n; length <<= 1) {
        double angle = 2.0 * kPi / double(length) * (inverse ? 1.0 : -1.0);
        Complex step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += length) {
            Complex w(1.0, 0.0);
            for (size_t k = 0; k < length / 2; ++k) {
                Complex u = data[i + k];
                Complex v = data[i + k + length / 2] * w;
                data[i + k] = u + v;
                data[i + k + length / 2] = u - v;
                w *= step;
            }
        }
    }
    // Only the inverse is scaled, so a forward and an inverse pass together return the input.
    if (inverse) {
        for (Complex& value : data) value /= double(n);
    }
}

// Returns n itself when it is a power of two: 1024 gives 1024, 1025 gives 2048, and 0 gives 1.
size_t powerOfTwoAtLeast(size_t n) {
    size_t size = 1;
    while (size < n) size <<= 1;
    return size;
}

}  // namespace

std::vector<float> mixToMono(const float* samples, size_t frames,
                             uint32_t channels) {
    std::vector<float> mono(frames);
    if (channels == 0) return mono;
    for (size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (uint32_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
        mono[f] = sum / float(channels);
    }
    return mono;
}

double rms(Samples x) {
    if (x.empty()) return 0.0;
    double sum = 0.0;
    for (float v : x) sum += double(v) * v;
    return std::sqrt(sum / double(x.size()));
}

double peak(Samples x) {
    double result = 0.0;
    for (float v : x) result = std::max(result, double(std::fabs(v)));
    return result;
}

double toDb(double value) {
    return value > 0.0 ? 20.0 * std::log10(value) : -200.0;
}

std::vector<double> blockRms(Samples x, size_t block) {
    std::vector<double> levels;
    if (block == 0) return levels;
    for (size_t at = 0; at + block <= x.size(); at += block) {
        levels.push_back(rms(x.subspan(at, block)));
    }
    return levels;
}

// Scans inward from both ends. `first` and `last` are written only on success, so a caller must
// check the result before using them.
bool activeRegion(Samples x, float threshold, size_t& first, size_t& last) {
    size_t i = 0;
    while (i < x.size() && std::fabs(x[i]) < threshold) ++i;
    if (i == x.size()) return false;
    size_t j = x.size() - 1;
    while (j > i && std::fabs(x[j]) < threshold) --j;
    first = i;
    last = j;
    return true;
}

Gaps findGaps(Samples x, float threshold, size_t minRun) {
    Gaps gaps;
    size_t run = 0;
    for (float v : x) {
        if (std::fabs(v) < threshold) {
            // Counting at the moment a run reaches minRun counts a long run once, and also one
            // that lasts to the end of the signal.
            if (++run == minRun) ++gaps.count;
            gaps.longest = std::max(gaps.longest, run);
        } else {
            run = 0;
        }
    }
    return gaps;
}

double Rises::hz(uint32_t rate) const {
    if (count < 3) return 0.0;
    // The rises span count - 1 periods: 11 rises over 441 samples at 44100 Hz give 10 * 44100 /
    // 441 = 1000 Hz.
    return double(count - 1) * rate / double(last - first);
}

Rises risingCrossings(Samples x, float hysteresis, double period) {
    Rises r;
    bool low = false;
    for (size_t i = 0; i < x.size(); ++i) {
        if (x[i] < -hysteresis) {
            low = true;
        } else if (low && x[i] >= hysteresis) {
            low = false;
            // Must run before r.last is updated, as it measures from the previous rise. Rises fall
            // on whole samples, so a period of 44.1 shows as 44 or 45; the 1.5 allows for that,
            // while ten lost samples (about 34) count as uneven.
            if (period > 0 && r.count > 0 &&
                std::fabs(double(i - r.last) - period) > 1.5)
                ++r.uneven;
            if (r.count == 0) r.first = i;
            r.last = i;
            ++r.count;
        }
    }
    return r;
}

Spectrogram spectrogram(Samples x, uint32_t rate, size_t window, size_t hop) {
    Spectrogram result;
    result.rate = rate;
    result.window = window;
    result.hop = hop;
    // A power of two shares no bit with the number below it: 1024 & 1023 is 0, 1000 & 999 is not.
    // On this return bins stays 0, which makes frames() report 0.
    if (window < 2 || (window & (window - 1)) != 0 || hop == 0 ||
        x.size() < window) {
        return result;
    }
    result.bins = window / 2 + 1;
    std::vector<double> hann(window);
    double sum = 0.0;
    for (size_t i = 0; i < window; ++i) {
        hann[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * double(i) / double(window));
        sum += hann[i];
    }
    // A sine of amplitude A gives A * sum / 2 in its bin.
    const double fullScale = sum / 2.0;
    // 22050 samples with window 1024 and hop 256 give 1 + 21026 / 256 = 83 frames.
    const size_t frames = 1 + (x.size() - window) / hop;
    result.db.reserve(frames * result.bins);
    std::vector<Complex> data(window);
    for (size_t f = 0; f < frames; ++f) {
        const float* frame = x.data() + f * hop;
        for (size_t i = 0; i < window; ++i) data[i] = Complex(frame[i] * hann[i], 0.0);
        fft(data, false);
        for (size_t k = 0; k < result.bins; ++k) {
            result.db.push_back(
                float(std::max(-200.0, toDb(std::abs(data[k]) / fullScale))));
        }
    }
    return result;
}

double dominantFrequency(Samples x, uint32_t rate) {
    const size_t count = x.size();
    if (count < 16) return 0.0;
    // Zero padding narrows the bin spacing: 44100 samples at 44100 Hz become 65536 points, about
    // 0.67 Hz per bin. The window spans only the real samples, so it fades out before the padding
    // starts.
    size_t n = powerOfTwoAtLeast(count);
    std::vector<Complex> data(n);
    for (size_t i = 0; i < count; ++i) {
        double window =
            0.5 - 0.5 * std::cos(2.0 * kPi * double(i) / double(count - 1));
        data[i] = Complex(x[i] * window, 0.0);
    }
    fft(data, false);
    size_t best = 1;
    double bestMagnitude = 0.0;
    for (size_t k = 1; k < n / 2; ++k) {
        double magnitude = std::abs(data[k]);
        if (magnitude > bestMagnitude) {
            bestMagnitude = magnitude;
            best = k;
        }
    }
    if (bestMagnitude == 0.0) return 0.0;
    double offset = 0.0;
    // Fits a parabola through the log magnitudes of the peak and its neighbours, both of which
    // must lie in the searched range. With a = -2, b = 0, c = -1 the offset is 0.5 * -1 / -3,
    // about 0.17 bins towards the stronger side. The 1e-30 keeps the logarithm finite for an empty
    // bin.
    if (best > 1 && best + 1 < n / 2) {
        double a = std::log(std::abs(data[best - 1]) + 1e-30);
        double b = std::log(std::abs(data[best]) + 1e-30);
        double c = std::log(std::abs(data[best + 1]) + 1e-30);
        double denominator = a - 2.0 * b + c;
        if (denominator != 0.0) offset = 0.5 * (a - c) / denominator;
    }
    return (double(best) + offset) * double(rate) / double(n);
}

LagResult findLag(Samples reference, Samples signal, long long minLag,
                  long long maxLag, double minScore) {
    LagResult result;
    if (reference.empty() || signal.empty() || maxLag < minLag) return result;
    // The FFT correlates circularly. Room for both lengths keeps every overlapping lag at an index
    // of its own, so negative lags do not wrap onto positive ones.
    size_t n = powerOfTwoAtLeast(reference.size() + signal.size());
    std::vector<Complex> a(n), b(n);
    for (size_t i = 0; i < reference.size(); ++i) a[i] = reference[i];
    for (size_t i = 0; i < signal.size(); ++i) b[i] = signal[i];
    fft(a, false);
    fft(b, false);
    for (size_t i = 0; i < n; ++i) b[i] *= std::conj(a[i]);
    fft(b, true);
    // b[lag mod n] = sum over i of signal[i + lag] * reference[i].
    double referenceEnergy = 0.0;
    for (float v : reference) referenceEnergy += double(v) * v;
    // Prefix sums of the signal's energy, for the energy of each window.
    std::vector<double> prefix(signal.size() + 1, 0.0);
    for (size_t i = 0; i < signal.size(); ++i) {
        prefix[i + 1] = prefix[i] + double(signal[i]) * signal[i];
    }
    const long long len = (long long)reference.size();
    const long long sigLen = (long long)signal.size();
    // Lies below any real score, so the first overlapping lag is taken. If no lag overlaps it
    // stays, and the score is reported as 0.
    double bestScore = -2.0;
    long long bestLag = 0;
    for (long long lag = minLag; lag <= maxLag; ++lag) {
        if (lag <= -len || lag >= sigLen) continue;
        // Negative lags sit at the end of b: lag -300 with n = 16384 reads index 16084. The added
        // n is needed because % keeps the sign of a negative lag.
        size_t index = size_t(((lag % (long long)n) + (long long)n) % (long long)n);
        double value = b[index].real();
        long long from = std::max(0LL, lag);
        long long to = std::min(sigLen, lag + len);
        double windowEnergy = prefix[size_t(to)] - prefix[size_t(from)];
        double norm = std::sqrt(referenceEnergy * windowEnergy);
        // Over silence the FFT leaves only rounding residue; dividing that by a tiny norm could
        // look like a match.
        double score = norm > 1e-12 ? value / norm : 0.0;
        if (score > bestScore) {
            bestScore = score;
            bestLag = lag;
        }
    }
    result.lag = bestLag;
    result.score = bestScore < -1.0 ? 0.0 : bestScore;
    result.found = result.score >= minScore;
    return result;
}

LagResult findWithin(Samples reference, Samples signal, long long from,
                     long long to, double minScore) {
    from = std::max(0LL, from);
    // The last start that holds the whole reference: 20000 - 2205 = 17795. A reference longer than
    // the signal makes this negative, so the next test rejects it.
    to = std::min(to, (long long)signal.size() - (long long)reference.size());
    if (reference.empty() || to < from) return LagResult{false, from, 0.0};
    Samples window = signal.subspan(size_t(from),
                                    size_t(to - from) + reference.size());
    // The window is just long enough that the reference fits completely at each lag tried. Its
    // lags count from the window's start, hence the shift by `from` afterwards.
    LagResult result = findLag(reference, window, 0, to - from, minScore);
    result.lag += from;
    return result;
}

Summary summarize(std::vector<double> values) {
    Summary summary;
    summary.count = values.size();
    if (values.empty()) return summary;
    std::sort(values.begin(), values.end());
    // Interpolates between neighbouring ranks, so the values must be sorted first. For 1 to 5, q =
    // 0.99 gives position 3.96 and 4 * 0.04 + 5 * 0.96 = 4.96. Capping `upper` keeps a single
    // value in bounds.
    auto at = [&](double q) {
        double position = q * double(values.size() - 1);
        size_t lower = size_t(position);
        size_t upper = std::min(lower + 1, values.size() - 1);
        double fraction = position - double(lower);
        return values[lower] * (1.0 - fraction) + values[upper] * fraction;
    };
    summary.min = values.front();
    summary.max = values.back();
    summary.median = at(0.5);
    summary.p99 = at(0.99);
    double sum = 0.0;
    for (double v : values) sum += v;
    summary.mean = sum / double(values.size());
    if (values.size() > 1) {
        double squares = 0.0;
        for (double v : values) squares += (v - summary.mean) * (v - summary.mean);
        summary.sd = std::sqrt(squares / double(values.size() - 1));
    }
    return summary;
}

}  // namespace sig

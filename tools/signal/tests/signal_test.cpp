// The shared signal analysis on synthetic signals whose answer is known:
// sines of known level and frequency, a tone with a gap cut into it,
// copies of a signal delayed by a known lag, and the edge cases (silence,
// signals too short to measure, empty input).
#include "signal/analysis.h"
#include "signal/generate.h"

// The library builds for any target: none of its headers may need Windows.
#ifdef _WINDOWS_
#error "signal/ headers include windows.h"
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// `seconds` of a sine without fades.
std::vector<float> sineOf(double amplitude, double hz, uint32_t rate,
                          double seconds) {
    std::vector<float> x(size_t(seconds * rate));
    for (size_t n = 0; n < x.size(); ++n)
        x[n] = float(sig::sine(amplitude, hz, n, rate));
    return x;
}

std::vector<float> noiseOf(size_t count, double amplitude, uint32_t seed) {
    sig::Noise noise(seed);
    std::vector<float> x(count);
    for (float& v : x) v = float(amplitude * noise.next());
    return x;
}

// `reference` placed at index `at` of `length` samples of silence.
std::vector<float> placed(const std::vector<float>& reference, size_t at,
                          size_t length) {
    std::vector<float> x(length, 0.0f);
    for (size_t i = 0; i < reference.size() && at + i < length; ++i)
        x[at + i] = reference[i];
    return x;
}

struct Tone {
    double amplitude;
    double hz;
    uint32_t rate;
};
const Tone kTones[] = {{0.5, 1000, 44100}, {0.1, 440, 48000},
                       {1.0, 3000, 44100}, {0.25, 100, 44100},
                       {0.5, 9000, 48000}};

std::string describe(const Tone& t) {
    return std::to_string(t.amplitude) + " at " + std::to_string(t.hz) +
           " Hz, " + std::to_string(t.rate) + " Hz rate";
}

// ---- Levels ----------------------------------------------------------------

TEST(Levels, SineOfKnownAmplitude) {
    for (const Tone& t : kTones) {
        SCOPED_TRACE(describe(t));
        const std::vector<float> x = sineOf(t.amplitude, t.hz, t.rate, 1.0);
        EXPECT_NEAR(sig::rms(x), t.amplitude / std::sqrt(2.0), 1e-3 * t.amplitude);
        EXPECT_NEAR(sig::peak(x), t.amplitude, 1e-3 * t.amplitude);
        // A sine's RMS lies 3.01 dB below its peak.
        EXPECT_NEAR(sig::toDb(sig::rms(x)), 20 * std::log10(t.amplitude) - 3.0103,
                    0.01);
    }
}

TEST(Levels, SilenceAndNothing) {
    const std::vector<float> silence(1000, 0.0f);
    EXPECT_EQ(sig::rms(silence), 0.0);
    EXPECT_EQ(sig::peak(silence), 0.0);
    EXPECT_EQ(sig::rms({}), 0.0);
    EXPECT_EQ(sig::peak({}), 0.0);
    EXPECT_EQ(sig::toDb(0.0), -200.0);
    EXPECT_EQ(sig::toDb(1.0), 0.0);
    EXPECT_TRUE(sig::blockRms({}, 441).empty());
    EXPECT_TRUE(sig::blockRms(silence, 0).empty());
}

TEST(Levels, MixToMonoAveragesTheChannels) {
    const float stereo[] = {1.0f, -1.0f, 0.5f, 0.25f, -0.5f, -0.5f};
    EXPECT_EQ(sig::mixToMono(stereo, 3, 2),
              (std::vector<float>{0.0f, 0.375f, -0.5f}));
    const float three[] = {1.5f, -0.5f, 0.5f, 0.25f, -0.5f, -0.5f};
    EXPECT_EQ(sig::mixToMono(three, 2, 3), (std::vector<float>{0.5f, -0.25f}));
    EXPECT_EQ(sig::mixToMono(stereo, 3, 0), std::vector<float>(3, 0.0f));
}

// Ten 10 ms blocks of a 1 kHz tone (ten whole periods each) and a rest
// shorter than a block; block 4 silenced.
TEST(Levels, BlockRmsShowsTheSilentBlock) {
    const uint32_t rate = 44100;
    const size_t block = rate / 100;
    std::vector<float> x = sineOf(0.5, 1000, rate, 0.1);
    x.resize(10 * block + 100, 0.25f);
    for (size_t i = 4 * block; i < 5 * block; ++i) x[i] = 0.0f;
    const std::vector<double> levels = sig::blockRms(x, block);
    ASSERT_EQ(levels.size(), 10u);
    for (size_t b = 0; b < levels.size(); ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        EXPECT_NEAR(levels[b], b == 4 ? 0.0 : 0.5 / std::sqrt(2.0), 1e-3);
    }
}

// ---- Where the signal is -------------------------------------------------

TEST(Region, FromTheFirstToTheLastSampleAtTheThreshold) {
    std::vector<float> x(400, 0.0f);
    for (size_t i = 100; i < 300; ++i) x[i] = (i % 2) ? 0.5f : -0.5f;
    x[80] = 0.005f;   // below the threshold
    x[350] = -0.01f;  // at it
    size_t first = 0, last = 0;
    ASSERT_TRUE(sig::activeRegion(x, 0.01f, first, last));
    EXPECT_EQ(first, 100u);
    EXPECT_EQ(last, 350u);

    const std::vector<float> single = {0.0f, 0.0f, 0.3f, 0.0f};
    ASSERT_TRUE(sig::activeRegion(single, 0.01f, first, last));
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(last, 2u);

    EXPECT_FALSE(sig::activeRegion(std::vector<float>(100, 0.0f), 0.01f, first, last));
    EXPECT_FALSE(sig::activeRegion({}, 0.01f, first, last));
}

// A 1 kHz tone at 44.1 kHz with `length` samples zeroed from index 20000.
TEST(Gaps, AToneWithAKnownGap) {
    const uint32_t rate = 44100;
    for (size_t length : {size_t(0), size_t(15), size_t(16), size_t(441), size_t(4410)}) {
        SCOPED_TRACE("gap of " + std::to_string(length) + " samples");
        std::vector<float> x = sineOf(0.5, 1000, rate, 1.0);
        for (size_t i = 20000; i < 20000 + length; ++i) x[i] = 0.0f;
        const sig::Gaps gaps = sig::findGaps(x, 0.001f, 16);
        EXPECT_EQ(gaps.count, length >= 16 ? 1u : 0u);
        // The tone's own zero crossings leave a sample at most.
        EXPECT_GE(gaps.longest, length);
        EXPECT_LE(gaps.longest, std::max<size_t>(length, 1) + 2);
    }
}

TEST(Gaps, EveryRunCountsOnce) {
    std::vector<float> x(300, 0.5f);
    for (size_t i = 10; i < 30; ++i) x[i] = 0.0f;    // 20
    for (size_t i = 100; i < 105; ++i) x[i] = 0.0f;  // 5
    for (size_t i = 200; i < 250; ++i) x[i] = 0.0f;  // 50
    const sig::Gaps gaps = sig::findGaps(x, 0.01f, 16);
    EXPECT_EQ(gaps.count, 2u);
    EXPECT_EQ(gaps.longest, 50u);
    EXPECT_EQ(sig::findGaps(x, 0.01f).count, 3u);

    const sig::Gaps silence = sig::findGaps(std::vector<float>(100, 0.0f), 0.01f, 16);
    EXPECT_EQ(silence.count, 1u);
    EXPECT_EQ(silence.longest, 100u);
    const sig::Gaps none = sig::findGaps({}, 0.01f, 16);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.longest, 0u);
}

// ---- Frequency ---------------------------------------------------------------

TEST(Frequency, DominantFrequencyOfASine) {
    for (const Tone& t : kTones) {
        SCOPED_TRACE(describe(t));
        const std::vector<float> x = sig::makeTone(t.hz, t.amplitude, t.rate, t.rate);
        EXPECT_NEAR(sig::dominantFrequency(x, t.rate), t.hz, 0.5);
        // A tenth of a second: coarser bins, still near.
        EXPECT_NEAR(sig::dominantFrequency(sig::Samples(x).first(t.rate / 10), t.rate),
                    t.hz, 2.0);
    }
}

TEST(Frequency, RisingCrossingsOfASine) {
    for (const Tone& t : kTones) {
        SCOPED_TRACE(describe(t));
        const std::vector<float> x = sineOf(t.amplitude, t.hz, t.rate, 1.0);
        const sig::Rises rises = sig::risingCrossings(x, 0.0f, t.rate / t.hz);
        EXPECT_NEAR(double(rises.count), t.hz, 1.0);
        EXPECT_NEAR(rises.hz(t.rate), t.hz, 0.5);
        EXPECT_EQ(rises.uneven, 0u);
        EXPECT_LE(rises.first, size_t(t.rate / t.hz) + 2);
    }
}

// Ten samples of a 1 kHz tone lost, or repeated, in the middle: the
// crossings around the place are one period apart no more.
TEST(Frequency, RisingCrossingsShowALostOrRepeatedPiece) {
    const uint32_t rate = 44100;
    const double period = rate / 1000.0;
    const std::vector<float> tone = sineOf(0.5, 1000, rate, 0.5);
    std::vector<float> lost = tone;
    lost.erase(lost.begin() + 10000, lost.begin() + 10010);
    std::vector<float> repeated = tone;
    repeated.insert(repeated.begin() + 10000, tone.begin() + 9990, tone.begin() + 10000);
    for (const std::vector<float>* x : {&lost, &repeated}) {
        SCOPED_TRACE(x == &lost ? "lost" : "repeated");
        const sig::Rises rises = sig::risingCrossings(*x, 0.0f, period);
        EXPECT_EQ(rises.uneven, 1u);
        EXPECT_NEAR(rises.hz(rate), 1000.0, 1.0);
    }
}

// Faint noise around silence, then 100 periods of a tone.
TEST(Frequency, HysteresisIgnoresFaintNoise) {
    const uint32_t rate = 48000;
    std::vector<float> x(4800);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (i % 2) ? 0.01f : -0.01f;
    const std::vector<float> tone = sineOf(0.5, 1000, rate, 0.1);
    x.insert(x.end(), tone.begin(), tone.end());
    EXPECT_GT(sig::risingCrossings(x).count, 2000u);
    const sig::Rises rises = sig::risingCrossings(x, 0.05f);
    EXPECT_NEAR(double(rises.count), 100.0, 1.0);
    EXPECT_NEAR(rises.hz(rate), 1000.0, 1.0);
}

// A rise ends on the first sample at or above the threshold after one
// below its negative.
TEST(Frequency, ARiseEndsAtTheThreshold) {
    for (float h : {0.0f, 0.05f}) {
        SCOPED_TRACE("hysteresis " + std::to_string(h));
        const std::vector<float> x = {-1.0f, h, 1.0f, -h, -1.0f, h, -h, h};
        const sig::Rises rises = sig::risingCrossings(x, h);
        EXPECT_EQ(rises.count, 2u);
        EXPECT_EQ(rises.first, 1u);
        EXPECT_EQ(rises.last, 5u);
    }
}

TEST(Frequency, NothingToMeasure) {
    const uint32_t rate = 44100;
    EXPECT_EQ(sig::dominantFrequency(std::vector<float>(rate, 0.0f), rate), 0.0);
    EXPECT_EQ(sig::dominantFrequency(sineOf(0.5, 1000, rate, 15.0 / rate), rate), 0.0);
    EXPECT_EQ(sig::dominantFrequency({}, rate), 0.0);
    EXPECT_EQ(sig::risingCrossings({}).count, 0u);
    EXPECT_EQ(sig::risingCrossings(std::vector<float>(rate, 0.0f)).count, 0u);
    // Two periods of a tone have two rises: one interval is not a frequency.
    const sig::Rises two = sig::risingCrossings(sineOf(0.5, 1000, rate, 0.0025));
    EXPECT_EQ(two.count, 2u);
    EXPECT_EQ(two.hz(rate), 0.0);
}

// ---- Lag by cross-correlation ----------------------------------------------

TEST(Lag, ADelayedCopyIsFoundAtItsLag) {
    const std::vector<float> burst = sig::makeBurst(0.5, 44100, 0.010);
    const std::vector<float> noise = noiseOf(4410, 0.3, 7);
    for (const std::vector<float>* reference : {&burst, &noise}) {
        for (size_t lag : {size_t(0), size_t(1), size_t(1234), size_t(20000)}) {
            SCOPED_TRACE((reference == &burst ? "burst at " : "noise at ") +
                         std::to_string(lag));
            std::vector<float> signal = placed(*reference, lag, lag + reference->size() + 500);
            // Quieter on the way: the score is normalised.
            for (float& v : signal) v *= 0.1f;
            const sig::LagResult found =
                sig::findLag(*reference, signal, 0, (long long)signal.size() - 1);
            EXPECT_TRUE(found.found);
            EXPECT_EQ(found.lag, (long long)lag);
            EXPECT_GT(found.score, 0.999);
        }
    }
}

// The signal starts 300 samples into the reference: a negative lag, with
// only part of the reference in it.
TEST(Lag, ASignalThatStartsLateHasANegativeLag) {
    const std::vector<float> reference = noiseOf(4410, 0.3, 11);
    const std::vector<float> signal(reference.begin() + 300, reference.end());
    const sig::LagResult found =
        sig::findLag(reference, signal, -(long long)reference.size() + 1,
                     (long long)signal.size() - 1);
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.lag, -300);
    EXPECT_NEAR(found.score, std::sqrt(4110.0 / 4410.0), 0.01);
    // A stricter minimum score turns the partial match down.
    EXPECT_FALSE(sig::findLag(reference, signal, -(long long)reference.size() + 1,
                              (long long)signal.size() - 1, 0.99)
                     .found);
}

TEST(Lag, NoiseOnTheWayLowersTheScore) {
    const std::vector<float> reference = noiseOf(4410, 0.3, 3);
    std::vector<float> signal = placed(reference, 2000, 8000);
    const std::vector<float> added = noiseOf(signal.size(), 0.1, 99);
    for (size_t i = 0; i < signal.size(); ++i) signal[i] += added[i];
    const sig::LagResult found =
        sig::findLag(reference, signal, 0, (long long)signal.size() - 1);
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.lag, 2000);
    // Signal to noise 3:1 in amplitude.
    EXPECT_NEAR(found.score, 3.0 / std::sqrt(10.0), 0.03);
}

TEST(Lag, OnlyTheSearchedLagsCount) {
    const std::vector<float> reference = noiseOf(2000, 0.3, 5);
    const std::vector<float> signal = placed(reference, 3000, 6000);
    const sig::LagResult early = sig::findLag(reference, signal, 0, 1500);
    EXPECT_FALSE(early.found);
    EXPECT_GE(early.lag, 0);
    EXPECT_LE(early.lag, 1500);
    EXPECT_LT(early.score, 0.3);
    EXPECT_FALSE(sig::findLag(reference, signal, 10, 9).found);
}

TEST(Lag, SilenceAndNothingAreNotFound) {
    const std::vector<float> reference = noiseOf(1000, 0.3, 1);
    const sig::LagResult silent =
        sig::findLag(reference, std::vector<float>(5000, 0.0f), 0, 4000);
    EXPECT_FALSE(silent.found);
    EXPECT_EQ(silent.score, 0.0);
    EXPECT_FALSE(sig::findLag(std::vector<float>(1000, 0.0f),
                              placed(reference, 10, 5000), 0, 4000).found);
    EXPECT_FALSE(sig::findLag({}, reference, 0, 100).found);
    EXPECT_FALSE(sig::findLag(reference, {}, 0, 100).found);
}

// A piece of the reference inside a longer signal of other noise.
TEST(Lag, FindWithinGivesThePlaceInTheSignal) {
    const std::vector<float> piece = noiseOf(2205, 0.3, 21);
    std::vector<float> signal = noiseOf(20000, 0.3, 22);
    for (size_t i = 0; i < piece.size(); ++i) signal[7000 + i] = piece[i];

    struct Case {
        long long from, to;
        bool found;
    };
    const Case cases[] = {
        {6000, 8000, true},      // around it
        {7000, 7000, true},      // exactly there
        {-500, 100000, true},    // the range cut to the signal
        {7001, 9000, false},     // past it
        {0, 6999, false},        // before it
        {20000 - 2205 + 1, 30000, false},  // no whole piece fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        const sig::LagResult found = sig::findWithin(piece, signal, c.from, c.to, 0.9);
        EXPECT_EQ(found.found, c.found);
        if (c.found) {
            EXPECT_EQ(found.lag, 7000);
            EXPECT_GT(found.score, 0.999);
        }
    }
    EXPECT_FALSE(sig::findWithin(signal, piece, 0, 100, 0.1).found);
    EXPECT_FALSE(sig::findWithin({}, signal, 0, 100, 0.1).found);
}

// ---- Spectrogram -----------------------------------------------------------

// The bin with the highest level in a frame.
size_t loudestBin(const sig::Spectrogram& s, size_t frame) {
    size_t best = 0;
    for (size_t k = 1; k < s.bins; ++k)
        if (s.at(frame, k) > s.at(frame, best)) best = k;
    return best;
}

TEST(Spectrogram, AToneLiesInItsBinAtItsLevel) {
    for (const Tone& t : kTones) {
        SCOPED_TRACE(describe(t));
        const std::vector<float> x = sineOf(t.amplitude, t.hz, t.rate, 0.5);
        const sig::Spectrogram s = sig::spectrogram(x, t.rate, 1024, 256);
        ASSERT_EQ(s.bins, 513u);
        ASSERT_EQ(s.frames(), 1 + (x.size() - 1024) / 256);
        EXPECT_DOUBLE_EQ(s.centre(2), 512 + 512);
        const double binHz = double(t.rate) / 1024;
        for (size_t f = 0; f < s.frames(); ++f) {
            const size_t best = loudestBin(s, f);
            ASSERT_NEAR(s.hz(best), t.hz, binHz / 2 + 1e-9) << "frame " << f;
            // Hann's scalloping costs at most 1.42 dB between two bins.
            ASSERT_NEAR(s.at(f, best), sig::toDb(t.amplitude), 1.5) << "frame " << f;
            for (size_t k = 0; k < s.bins; ++k) {
                if (k + 8 > best && k < best + 8) continue;
                ASSERT_LT(s.at(f, k), s.at(f, best) - 60) << "frame " << f << " bin " << k;
            }
        }
    }
}

TEST(Spectrogram, ASweepRisesThroughTheBinsOnTime) {
    const uint32_t rate = 44100;
    const double seconds = 2.0;
    const std::vector<float> sweep = sig::makeSweep(100, 10000, 0.5, rate, seconds);
    const sig::Spectrogram s = sig::spectrogram(sweep, rate, 1024, 512);
    size_t checked = 0;
    for (size_t f = 0; f < s.frames(); ++f) {
        const double t = s.centre(f) / rate;
        if (t < 0.05 || t > seconds - 0.05) continue;  // the fades
        // The sweep's frequency at the frame's centre; a frame of 23 ms
        // spans about 5 % of it.
        const double hz = 100 * std::pow(100.0, t / seconds);
        const double tolerance = std::max(2.0 * rate / 1024, 0.06 * hz);
        ASSERT_NEAR(s.hz(loudestBin(s, f)), hz, tolerance) << "at " << t << " s";
        ++checked;
    }
    EXPECT_GT(checked, 150u);
}

TEST(Spectrogram, AGapShowsAsSilentFrames) {
    const uint32_t rate = 48000;
    std::vector<float> x = sineOf(0.5, 1000, rate, 1.0);
    // 200 ms of silence from 0.4 s.
    std::fill(x.begin() + 19200, x.begin() + 28800, 0.0f);
    const sig::Spectrogram s = sig::spectrogram(x, rate, 512, 512);
    size_t silent = 0;
    for (size_t f = 0; f < s.frames(); ++f) {
        const size_t first = f * 512, last = first + 511;
        const float loudest = s.at(f, loudestBin(s, f));
        if (first >= 19200 && last < 28800) {
            ASSERT_EQ(loudest, -200.0f) << "frame " << f;
            ++silent;
        } else if (last < 19200 || first >= 28800) {
            ASSERT_NEAR(loudest, sig::toDb(0.5), 1.5) << "frame " << f;
        }
    }
    EXPECT_EQ(silent, 18u);  // frames 38 to 55

    // Nothing to transform: too short, or a window that is no power of two.
    EXPECT_EQ(sig::spectrogram(sig::Samples(x).first(511), rate, 512, 128).frames(), 0u);
    EXPECT_EQ(sig::spectrogram(sig::Samples(x).first(512), rate, 512, 128).frames(), 1u);
    EXPECT_EQ(sig::spectrogram(x, rate, 1000, 128).frames(), 0u);
    EXPECT_EQ(sig::spectrogram(x, rate, 512, 0).frames(), 0u);
}

// ---- Figures ---------------------------------------------------------------

TEST(Summary, OrderStatistics) {
    const sig::Summary s = sig::summarize({5, 1, 4, 2, 3});
    EXPECT_EQ(s.count, 5u);
    EXPECT_EQ(s.min, 1.0);
    EXPECT_EQ(s.max, 5.0);
    EXPECT_EQ(s.median, 3.0);
    EXPECT_NEAR(s.p99, 4.96, 1e-12);  // between the two largest
    EXPECT_EQ(s.mean, 3.0);
    EXPECT_DOUBLE_EQ(s.sd, std::sqrt(2.5));

    EXPECT_EQ(sig::summarize({4, 1, 3, 2}).median, 2.5);
    const sig::Summary one = sig::summarize({7});
    EXPECT_EQ(one.median, 7.0);
    EXPECT_EQ(one.p99, 7.0);
    EXPECT_EQ(one.sd, 0.0);
    const sig::Summary none = sig::summarize({});
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.max, 0.0);
    EXPECT_EQ(none.mean, 0.0);
}

// ---- Signals ---------------------------------------------------------------

TEST(Signals, ToneAndSweep) {
    const uint32_t rate = 44100;
    const std::vector<float> tone = sig::makeTone(1000, 0.5, rate, 22050);
    ASSERT_EQ(tone.size(), 22050u);
    EXPECT_EQ(tone.front(), 0.0f);  // faded in and out
    EXPECT_LT(std::fabs(tone.back()), 1e-3f);
    EXPECT_NEAR(sig::rms(sig::Samples(tone).subspan(441, 22050 - 882)),
                0.5 / std::sqrt(2.0), 1e-3);

    const std::vector<float> sweep = sig::makeSweep(100, 10000, 0.5, rate, 2.0);
    ASSERT_EQ(sweep.size(), 2u * rate);
    EXPECT_NEAR(sig::peak(sweep), 0.5, 1e-3);
    const size_t tenth = rate / 10;
    // 100 Hz rising to about 126 Hz over the first tenth, 7.9 to 10 kHz
    // over the last.
    EXPECT_NEAR(sig::dominantFrequency(sig::Samples(sweep).first(tenth), rate), 112, 15);
    EXPECT_NEAR(sig::dominantFrequency(sig::Samples(sweep).last(tenth), rate), 8900, 1100);
}

TEST(Signals, TheBurstIsTheSameOnEveryCall) {
    const std::vector<float> burst = sig::makeBurst(0.5, 48000, 0.010);
    ASSERT_EQ(burst.size(), 480u);
    EXPECT_EQ(burst, sig::makeBurst(0.5, 48000, 0.010));
    EXPECT_LE(sig::peak(burst), 0.5);
    EXPECT_GT(sig::peak(burst), 0.25);
    EXPECT_EQ(sig::makeBurst(0.5, 48000, 0.0).size(), 8u);

    sig::Noise a(42), b(42), c(43);
    bool differs = false;
    for (int i = 0; i < 1000; ++i) {
        const double x = a.next();
        EXPECT_EQ(x, b.next());
        EXPECT_GE(x, -1.0);
        EXPECT_LT(x, 1.0);
        differs = differs || x != c.next();
    }
    EXPECT_TRUE(differs);
}

}  // namespace

// signal and analyze: WAV files without the plug-in. signal writes the
// test signals the tool plays; analyze measures a recording (level,
// frequency, gaps) and, with a reference, finds the reference in it.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "refhost/analysis.h"
#include "refhost/commands.h"
#include "refhost/console.h"
#include "refhost/stream.h"
#include "refhost/wav.h"

namespace refhost {

namespace {

const char kSignalHelp[] =
    "usage: wasrefhost signal --out FILE [--tone HZ | --sweep | --bursts]\n"
    "                         [--seconds S] [--amplitude A] [--rate R]\n"
    "                         [--channels C] [--format s16|s24|s32|f32]\n"
    "\n"
    "Writes a test signal to a WAV file, without the plug-in: a sine (the\n"
    "default, 1000 Hz), a logarithmic sweep from 100 Hz to 10 kHz, or noise\n"
    "bursts of 10 ms every 0.3 s (as the latency command plays them).\n"
    "\n"
    "  --out FILE        the file to write\n"
    "  --seconds S       length, 0.01 to 3600 (default 1)\n"
    "  --amplitude A     peak, 0 to 1 (default 0.5)\n"
    "  --rate R          sample rate, 8000 to 384000 (default 44100)\n"
    "  --channels C      1 to 8 (default 2)\n"
    "  --format F        s16 (default), s24, s32 or f32\n";

int runSignal(CommandContext& context) {
    const char* name = "signal";
    std::string out, kind = "tone", text;
    double tone = 1000.0, seconds = 1.0, amplitude = 0.5;
    long long rate = 44100, channels = 2;
    SampleType type = SampleType::Int16;
    ArgReader reader(name, context.args);
    while (!reader.done()) {
        std::string arg = reader.take();
        if (arg == "--out") {
            if (!reader.value(arg, out)) return kExitUsage;
        } else if (arg == "--tone") {
            if (!reader.number(arg, 1, 100000, tone)) return kExitUsage;
            kind = "tone";
        } else if (arg == "--sweep" || arg == "--bursts") {
            if (!reader.noValue(arg)) return kExitUsage;
            kind = arg.substr(2);
        } else if (arg == "--seconds") {
            if (!reader.number(arg, 0.01, 3600, seconds)) return kExitUsage;
        } else if (arg == "--amplitude") {
            if (!reader.number(arg, 0, 1, amplitude)) return kExitUsage;
        } else if (arg == "--rate") {
            if (!reader.integer(arg, 8000, 384000, rate)) return kExitUsage;
        } else if (arg == "--channels") {
            if (!reader.integer(arg, 1, 8, channels)) return kExitUsage;
        } else if (arg == "--format") {
            if (!reader.value(arg, text)) return kExitUsage;
            if (!parseSampleType(text, type)) {
                return usageError(name, "--format wants s16, s24, s32 or f32, not '" +
                                            text + "'");
            }
        } else {
            return usageError(name, "unknown argument '" + arg + "'");
        }
    }
    if (out.empty()) return usageError(name, "no --out FILE given");
    const uint32_t r = uint32_t(rate);
    std::vector<float> mono;
    if (kind == "tone") {
        mono = makeTone(tone, amplitude, r, size_t(seconds * r));
    } else if (kind == "sweep") {
        mono = makeSweep(100.0, 10000.0, amplitude, r, seconds);
    } else {
        std::vector<float> burst = makeBurst(amplitude, r, 0.010);
        mono.assign(size_t(seconds * r), 0.0f);
        for (size_t at = size_t(0.1 * r); at + burst.size() <= mono.size();
             at += size_t(0.3 * r)) {
            std::copy(burst.begin(), burst.end(), mono.begin() + long(at));
        }
    }
    AudioBuffer audio;
    audio.format.channels = uint32_t(channels);
    audio.format.sampleRate = r;
    audio.samples.resize(mono.size() * audio.format.channels);
    mapChannels(mono.data(), 1, audio.samples.data(), audio.format.channels,
                mono.size());
    std::string error;
    if (!writeWavFile(out, audio, type, error)) {
        writeErr("wasrefhost: " + error + "\n");
        return kExitFailure;
    }
    audio.format.type = type;
    writeOut("wrote " + out + ": " + kind + ", " + fixed(seconds, 3) + " s, " +
             describeFormat(audio.format) + "\n");
    return kExitOk;
}

const char kAnalyzeHelp[] =
    "usage: wasrefhost analyze FILE [--reference FILE] [--threshold DB]\n"
    "\n"
    "Measures a WAV file, without the plug-in: where the signal lies (from\n"
    "the first to the last sample at or above the threshold, default\n"
    "-40 dBFS), its RMS and peak level there, its dominant frequency, and\n"
    "the longest run of samples below -60 dBFS inside it (a dropout shows\n"
    "here). With --reference the reference signal is searched in FILE by\n"
    "cross-correlation: its offset, the match (1 is a perfect copy) and the\n"
    "level difference. One 'name: value' line each.\n"
    "\n"
    "  --reference FILE  the signal that was played\n"
    "  --threshold DB    where the signal starts and ends, -120 to 0\n";

struct Measured {
    bool active = false;
    size_t first = 0, last = 0;
    double rms = 0, peak = 0, frequency = 0;
    size_t gap = 0;
};

Measured measure(const std::vector<float>& mono, uint32_t rate, double thresholdDb) {
    Measured m;
    float threshold = float(std::pow(10.0, thresholdDb / 20.0));
    m.active = activeRegion(mono, threshold, m.first, m.last);
    if (!m.active) return m;
    size_t count = m.last - m.first + 1;
    m.rms = rms(mono.data() + m.first, count);
    m.peak = peak(mono.data() + m.first, count);
    m.frequency = dominantFrequency(mono, m.first, std::min<size_t>(count, rate), rate);
    m.gap = longestGap(mono, m.first, m.last, 0.001f);
    return m;
}

int runAnalyze(CommandContext& context) {
    const char* name = "analyze";
    std::string file, reference, text;
    double thresholdDb = -40.0;
    ArgReader reader(name, context.args);
    while (!reader.done()) {
        std::string arg = reader.take();
        if (arg == "--reference") {
            if (!reader.value(arg, reference)) return kExitUsage;
        } else if (arg == "--threshold") {
            if (!reader.number(arg, -120, 0, thresholdDb)) return kExitUsage;
        } else if (isOption(arg) || !file.empty()) {
            return usageError(name, "unknown argument '" + arg + "'");
        } else {
            file = arg;
        }
    }
    if (file.empty()) return usageError(name, "no FILE given");
    AudioBuffer audio, ref;
    std::string error;
    if (!readWav(file, audio, error) ||
        (!reference.empty() && !readWav(reference, ref, error))) {
        writeErr("wasrefhost: " + error + "\n");
        return kExitFailure;
    }
    const uint32_t rate = audio.format.sampleRate;
    std::vector<float> mono = mixToMono(audio.samples.data(), audio.frames(),
                                        audio.format.channels);
    Measured m = measure(mono, rate, thresholdDb);
    std::string out = "file: " + file + "\n";
    out += "format: " + describeFormat(audio.format) + "\n";
    out += "duration: " + fixed(audio.seconds(), 3) + " s\n";
    if (!m.active) {
        out += "signal: none (nothing reaches " + fixed(thresholdDb, 1) + " dBFS)\n";
    } else {
        out += "signal: " + fixed(double(m.first) / rate, 3) + " s to " +
               fixed(double(m.last + 1) / rate, 3) + " s (" +
               fixed(double(m.last + 1 - m.first) / rate, 3) + " s)\n";
        out += "level: rms " + fixed(toDb(m.rms), 2) + " dBFS, peak " +
               fixed(toDb(m.peak), 2) + " dBFS\n";
        out += "frequency: " + fixed(m.frequency, 1) + " Hz\n";
        out += "longest gap: " + fixed(double(m.gap) * 1000.0 / rate, 2) + " ms\n";
    }
    int code = kExitOk;
    if (!reference.empty()) {
        std::vector<float> refMono = mixToMono(ref.samples.data(), ref.frames(),
                                               ref.format.channels);
        if (ref.format.sampleRate != rate) {
            out += "reference: " + reference + ": its rate " +
                   std::to_string(ref.format.sampleRate) + " Hz differs from " +
                   std::to_string(rate) + " Hz\n";
            code = kExitFailure;
        } else {
            LagResult lag = findLag(refMono, mono, -(long long)refMono.size() + 1,
                                    (long long)mono.size() - 1, 0.3);
            Measured r = measure(refMono, rate, thresholdDb);
            out += "reference: " + reference + "\n";
            if (lag.found) {
                out += "offset: " + fixed(double(lag.lag) / rate, 4) + " s\n";
                out += "match: " + fixed(lag.score, 3) + "\n";
                if (m.active && r.active) {
                    out += "level difference: " +
                           fixed(toDb(m.rms) - toDb(r.rms), 2) + " dB\n";
                    out += "frequency difference: " +
                           fixed(m.frequency - r.frequency, 1) + " Hz\n";
                }
            } else {
                out += "match: none (best " + fixed(lag.score, 3) + ")\n";
            }
        }
    }
    writeOut(out);
    return code;
}

}  // namespace

const Command kSignalCommand = {"signal", "write a test signal to a WAV file",
                                kSignalHelp, &runSignal, false};
const Command kAnalyzeCommand = {
    "analyze", "measure a WAV file: level, frequency, gaps, offset",
    kAnalyzeHelp, &runAnalyze, false};

}  // namespace refhost

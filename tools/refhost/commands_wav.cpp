// signal and analyze: WAV files without the plug-in. signal writes the
// test signals the tool plays; analyze measures a recording (level,
// frequency, gaps) and, with a reference, finds the reference in it.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "refhost/commands.h"
#include "refhost/console.h"
#include "refhost/json.h"
#include "refhost/stream.h"
#include "refhost/test_signals.h"
#include "refhost/wav.h"
#include "signal/analysis.h"
#include "signal/generate.h"

namespace refhost {

namespace {

// Two commands work on WAV files without the plug-in: one renders a test signal and writes it, the
// other measures a recording. Each run function fills an argument struct through the options that
// the struct builds over its own members, and the help functions build the same options from a
// temporary struct, so help and parsing can't drift apart. Rendering is done in mono and then
// spread over the channels. Analysis mixes to mono, measures once, and builds a text report and a
// JSON document side by side. A reference, if given, adds to both before the result is written.
struct SignalArgs {
    std::string out, kind = "tone";
    double tone = 1000.0, seconds = 1.0, amplitude = 0.5;
    uint32_t rate = 44100, channels = 2;
    SampleType type = SampleType::Int16;

    // The last of --tone, --sweep and --bursts decides the kind.
    std::vector<Option> options() {
        // The handlers capture this and the type option keeps a reference to a member, so the
        // struct must stay in place for as long as the returned options are used.
        return {
            Option::text("--out FILE", out, "the file to write"),
            Option::number("--tone HZ", 1, 100000, tone, "a sine of HZ")
                .then([this] { kind = "tone"; }),
            Option::action("--sweep", [this] { kind = "sweep"; },
                           "a sweep from 100 Hz to 10 kHz"),
            Option::action("--bursts", [this] { kind = "bursts"; },
                           "10 ms noise bursts every 0.3 s"),
            Option::number("--seconds S", 0.01, 3600, seconds,
                           "length, 0.01 to 3600 (default 1)"),
            Option::number("--amplitude A", 0, 1, amplitude,
                           "peak, 0 to 1 (default 0.5)"),
            Option::integer("--rate R", 8000, 384000, rate,
                            "sample rate, 8000 to 384000 (default 44100)"),
            Option::integer("--channels C", 1, 8, channels,
                            "1 to 8 (default 2)"),
            sampleTypeOption(type, "u8, s16 (default), s24, s32 or f32"),
        };
    }
};

std::string signalHelp() {
    return "usage: wasrefhost signal --out FILE [--tone HZ | --sweep | --bursts]\n"
           "                         [--seconds S] [--amplitude A] [--rate R]\n"
           "                         [--channels C] [--format u8|s16|s24|s32|f32]\n"
           "\n"
           "Writes a test signal to a WAV file, without the plug-in: a sine (the\n"
           "default, 1000 Hz), a logarithmic sweep from 100 Hz to 10 kHz, or noise\n"
           "bursts of 10 ms every 0.3 s (as the latency command plays them).\n"
           "\n" +
           optionHelp(SignalArgs().options());
}

// Checks the arguments first, so that a usage error leaves before anything is rendered or written.
int runSignal(CommandContext& context) {
    const char* name = "signal";
    SignalArgs args;
    if (!readArgs(name, context.args, args.options())) return kExitUsage;
    const std::string &out = args.out, &kind = args.kind;
    const double tone = args.tone, seconds = args.seconds,
                 amplitude = args.amplitude;
    const uint32_t channels = args.channels;
    const SampleType type = args.type;
    if (out.empty()) return usageError(name, "no --out FILE given");
    const uint32_t r = args.rate;
    // The progress line ends before the result's line.
    std::optional<Ticker> ticker;
    ticker.emplace("writing " + out);
    std::vector<float> mono;
    if (kind == "tone") {
        // The product is cut to whole frames: 0.01 s at 44100 Hz gives 441.
        mono = sig::makeTone(tone, amplitude, r, size_t(seconds * r));
    } else if (kind == "sweep") {
        mono = testSweep(amplitude, r, seconds);
    } else {
        std::vector<float> burst = sig::makeBurst(amplitude, r, kBurstSeconds);
        mono.assign(size_t(seconds * r), 0.0f);
        // The first burst starts after 0.1 s of silence, and a burst that would not fit whole is
        // left out. One second at 44100 Hz with 441-sample bursts every 0.3 s puts them at 4410,
        // 17640 and 30870; the next would start at 44100, past the end.
        for (size_t at = size_t(0.1 * r); at + burst.size() <= mono.size();
             at += size_t(kBurstIntervalSeconds * r)) {
            std::copy(burst.begin(), burst.end(), mono.begin() + long(at));
        }
    }
    AudioBuffer audio;
    audio.format.channels = channels;
    audio.format.sampleRate = r;
    // mapChannels writes into memory that must already exist, one float per frame and channel, so
    // the resize comes first.
    audio.samples.resize(mono.size() * audio.format.channels);
    mapChannels(mono.data(), 1, audio.samples.data(), audio.format.channels,
                mono.size());
    std::string error;
    if (!writeWavFile(out, audio, type, error)) {
        writeErr("wasrefhost: " + error + "\n");
        return kExitFailure;
    }
    // The samples in memory are floats and the file's type went to writeWavFile separately. It is
    // set here so that describeFormat names the type that was written.
    audio.format.type = type;
    // When the output is kStandardStream the line below goes to standard error, which keeps the
    // text out of standard output.
    ticker.reset();
    (out == kStandardStream ? writeErr : writeOut)("wrote " + out + ": " + kind + ", " + fixed(seconds, 3) + " s, " +
             describeFormat(audio.format) + "\n");
    return kExitOk;
}

struct AnalyzeArgs {
    // file is filled from the operand, not by an option. An empty reference means that no
    // comparison was asked for.
    std::string file, reference;
    double thresholdDb = -40.0;
    bool json = false;

    std::vector<Option> options() {
        return {
            Option::text("--reference FILE", reference,
                         "the signal that was played"),
            Option::number("--threshold DB", -120, 0, thresholdDb,
                           "where the signal starts and ends, -120 to 0"),
            Option::flag("--json", json, kJsonHelp),
        };
    }
};

std::string analyzeHelp() {
    return "usage: wasrefhost analyze FILE [--reference FILE] [--threshold DB] [--json]\n"
           "\n"
           "Measures a WAV file, without the plug-in: where the signal lies (from\n"
           "the first to the last sample at or above the threshold, default\n"
           "-40 dBFS), its RMS and peak level there, its dominant frequency, and\n"
           "the longest run of samples below -60 dBFS inside it (a dropout shows\n"
           "here). With --reference the reference signal is searched in FILE by\n"
           "cross-correlation: its offset, the match (1 is a perfect copy) and the\n"
           "level difference. One 'name: value' line each.\n"
           "\n" +
           optionHelp(AnalyzeArgs().options());
}

// Figures of one mono signal. first and last are sample indices, both inclusive, and gap is a
// count of samples; when active is false the other fields mean nothing.
struct Measured {
    bool active = false;
    size_t first = 0, last = 0;
    double rms = 0, peak = 0, frequency = 0;
    size_t gap = 0;
};

Measured measure(const std::vector<float>& mono, uint32_t rate, double thresholdDb) {
    Measured m;
    // Decibels to linear amplitude: -40 gives 10^-2 = 0.01, and 0 gives full scale, 1.0.
    float threshold = float(std::pow(10.0, thresholdDb / 20.0));
    m.active = sig::activeRegion(mono, threshold, m.first, m.last);
    if (!m.active) return m;
    // A view into mono, not a copy, so that silence before and after the signal does not lower the
    // RMS or count as a gap. The + 1 is there because last is itself part of the signal.
    const sig::Samples active(mono.data() + m.first, m.last - m.first + 1);
    m.rms = sig::rms(active);
    m.peak = sig::peak(active);
    // At most the first second of the signal is used, since rate samples last one second. For a
    // sweep the figure therefore describes its beginning, not the whole.
    m.frequency = sig::dominantFrequency(active.first(std::min<size_t>(active.size(), rate)),
                                    rate);
    // 0.001 is -60 dBFS. It is fixed and does not follow the threshold that sets the region's
    // ends.
    m.gap = sig::findGaps(active, 0.001f).longest;
    return m;
}

// The figures of `m` in seconds and dB; null when there is no signal.
Json signalJson(const Measured& m, uint32_t rate) {
    if (!m.active) return Json();
    return Json::object()
        .set("startSeconds", double(m.first) / rate)
        .set("endSeconds", double(m.last + 1) / rate)
        .set("seconds", double(m.last + 1 - m.first) / rate)
        .set("rmsDbfs", sig::toDb(m.rms))
        .set("peakDbfs", sig::toDb(m.peak))
        .set("frequencyHz", m.frequency)
        .set("longestGapMs", double(m.gap) * 1000.0 / rate);
}

// The file's lines: its format, length and signal.
std::string fileReport(const std::string& file, const AudioBuffer& audio,
                       const Measured& m, double thresholdDb) {
    const uint32_t rate = audio.format.sampleRate;
    std::string out = "file: " + file + "\n";
    out += "format: " + describeFormat(audio.format) + "\n";
    out += "duration: " + fixed(audio.seconds(), 3) + " s (" +
           std::to_string(audio.frames()) + " frames)\n";
    if (!m.active) {
        out += "signal: none (nothing reaches " + fixed(thresholdDb, 1) + " dBFS)\n";
    } else {
        // The end is last + 1, the moment after the last sample, so that end minus start equals
        // the length. With first 4410 and last 8819 at 44100 Hz this prints 0.100 s to 0.200 s
        // (0.100 s).
        out += "signal: " + fixed(double(m.first) / rate, 3) + " s to " +
               fixed(double(m.last + 1) / rate, 3) + " s (" +
               fixed(double(m.last + 1 - m.first) / rate, 3) + " s)\n";
        out += "level: rms " + fixed(sig::toDb(m.rms), 2) + " dBFS, peak " +
               fixed(sig::toDb(m.peak), 2) + " dBFS\n";
        out += "frequency: " + fixed(m.frequency, 1) + " Hz\n";
        out += "longest gap: " + fixed(double(m.gap) * 1000.0 / rate, 2) + " ms\n";
    }
    return out;
}

// The same as a document, its reference null.
Json fileDocument(const std::string& file, const AudioBuffer& audio,
                  const Measured& m) {
    Json document = Json::object();
    document.set("file", file).set("format", toJson(audio.format));
    document.set("frames", audio.frames()).set("seconds", audio.seconds());
    // signalJson yields null for a silent file, so the key is present either way.
    document.set("signal", signalJson(m, audio.format.sampleRate))
        .set("reference", Json());
    return document;
}

// Searches the reference `ref` in the file (`mono`, measured `m`) and adds
// what it finds to `out` and `document`; returns the exit code.
int compareReference(const AnalyzeArgs& args, const std::vector<float>& mono,
                     const Measured& m, uint32_t rate, const AudioBuffer& ref,
                     std::string& out, Json& document) {
    const std::string& reference = args.reference;
    std::vector<float> refMono = sig::mixToMono(ref.samples.data(), ref.frames(),
                                           ref.format.channels);
    // Lags are counted in samples, so both signals need the same rate. This return comes before
    // out and document are touched; the caller still prints the file's own figures, with a failure
    // code.
    if (ref.format.sampleRate != rate) {
        writeErr("wasrefhost: " + reference + ": its sample rate is " +
                 std::to_string(ref.format.sampleRate) + " Hz but " +
                 args.file + " runs at " + std::to_string(rate) +
                 " Hz; the tool does not resample\n");
        return kExitFailure;
    }
    // The range covers each shift at which the two overlap by at least one sample: 100 reference
    // samples against 1000 give -99 to 999. The size is cast to a signed type before it is
    // negated, as an unsigned one would wrap around.
    sig::LagResult lag = sig::findLag(refMono, mono, -(long long)refMono.size() + 1,
                                      (long long)mono.size() - 1, 0.3);
    // Uses the same threshold as the file, so that the differences below compare figures taken the
    // same way.
    Measured r = measure(refMono, rate, args.thresholdDb);
    out += "reference: " + reference + "\n";
    Json compared = Json::object();
    compared.set("file", reference).set("signal", signalJson(r, rate));
    compared.set("found", lag.found).set("match", lag.score);
    // Set to null first, so that a reader of the JSON finds these keys even when there is no match
    // or one side is silent.
    compared.set("offsetSeconds", Json())
        .set("levelDifferenceDb", Json())
        .set("frequencyDifferenceHz", Json());
    if (lag.found) {
        out += "offset: " + fixed(double(lag.lag) / rate, 4) + " s\n";
        out += "match: " + fixed(lag.score, 3) + "\n";
        compared.set("offsetSeconds", double(lag.lag) / rate);
        // A silent side has no level or frequency to subtract. The difference is file minus
        // reference: a file at half the reference's RMS gives about -6.02 dB.
        if (m.active && r.active) {
            const double levelDb = sig::toDb(m.rms) - sig::toDb(r.rms);
            out += "level difference: " + fixed(levelDb, 2) + " dB\n";
            out += "frequency difference: " +
                   fixed(m.frequency - r.frequency, 1) + " Hz\n";
            compared.set("levelDifferenceDb", levelDb);
            compared.set("frequencyDifferenceHz", m.frequency - r.frequency);
        }
    } else {
        // Finding no match is a result, not a failure: the best score is still reported and the
        // exit code stays kExitOk.
        out += "match: none (best " + fixed(lag.score, 3) + ")\n";
    }
    document.set("reference", std::move(compared));
    return kExitOk;
}

int runAnalyze(CommandContext& context) {
    const char* name = "analyze";
    AnalyzeArgs args;
    if (!readArgs(name, context.args, args.options(),
                  Operands(args.file, "no FILE given"))) {
        return kExitUsage;
    }
    std::optional<Ticker> ticker;
    ticker.emplace("analyzing " + args.file);
    AudioBuffer audio, ref;
    std::string error;
    // The reference is read only when one was named and the file itself was readable, so error
    // describes the first read that failed.
    if (!readWav(args.file, audio, error) ||
        (!args.reference.empty() && !readWav(args.reference, ref, error))) {
        writeErr("wasrefhost: " + error + "\n");
        return kExitFailure;
    }
    const uint32_t rate = audio.format.sampleRate;
    std::vector<float> mono = sig::mixToMono(audio.samples.data(), audio.frames(),
                                        audio.format.channels);
    const Measured m = measure(mono, rate, args.thresholdDb);
    std::string out = fileReport(args.file, audio, m, args.thresholdDb);
    Json document = fileDocument(args.file, audio, m);
    // This has to run before writeResult, because compareReference appends to out and replaces the
    // null reference in document.
    const int code =
        args.reference.empty()
            ? kExitOk
            : compareReference(args, mono, m, rate, ref, out, document);
    // Ends the progress line before the result is printed.
    ticker.reset();
    writeResult(args.json, document, out);
    return code;
}

}  // namespace

// Lies outside the unnamed namespace, so other files can use it too. The handler keeps a reference
// to type, which must outlive the option; it returns an empty string when the text was accepted,
// else the message.
Option sampleTypeOption(SampleType& type, const char* help) {
    return Option::other(
        "--format F",
        [&type](const std::string& text) -> std::string {
            if (parseSampleType(text, type)) return {};
            return "wants u8, s16, s24, s32 or f32, not '" + text + "'";
        },
        help);
}

// The help and run functions have internal linkage, so other files reach them through the pointers
// in these two entries.
const Command kSignalCommand = {"signal", "write a test signal to a WAV file",
                                &signalHelp, &runSignal, false};
const Command kAnalyzeCommand = {
    "analyze", "measure a WAV file: level, frequency, gaps, offset",
    &analyzeHelp, &runAnalyze, false};

}  // namespace refhost

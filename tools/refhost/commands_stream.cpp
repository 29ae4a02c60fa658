// play, record, loop and timing: audio through the plug-in's devices.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "refhost/commands.h"
#include "refhost/console.h"
#include "refhost/json.h"
#include "refhost/session.h"
#include "refhost/test_signals.h"
#include "signal/analysis.h"

namespace refhost {

namespace {


// The line about one endpoint that the reports of play, record, loop and timing share: what was
// done, the endpoint's label and its stream format, ended by a line break.
std::string formatLine(const char* what, const Endpoint& endpoint,
                       const AudioFormat& format) {
    return std::string(what) + ": " + endpointLabel(endpoint) + ", " +
           describeFormat(format) + "\n";
}

// The tone of play and record --play unless another is asked.
constexpr double kToneHz = 440.0;

// ---- play -------------------------------------------------------------------

struct PlayArgs {
    // The arguments of play. The starting values of tone and seconds lie outside what their
    // options accept (20 to 20000, and 0 or more), so 0 and -1 can only mean "not given".
    std::string endpoint, wav;
    double tone = 0.0, amplitude = 0.5, seconds = -1.0;
    bool sweep = false;

    // The default of 3 seconds named here is not a field's value: runPlay puts it in, and only for
    // a tone.
    std::vector<Option> options() {
        return {
            Option::text("--wav FILE", wav,
                         "play FILE (PCM 8/16/24/32 bits or float 32; - for\n"
                         "standard input)"),
            Option::number("--tone HZ", 20, 20000, tone,
                           "a sine of HZ (20 to 20000)"),
            Option::flag("--sweep", sweep, "a 2-second sweep"),
            Option::number("--amplitude A", 0, 1, amplitude,
                           "peak of the tone or sweep, 0 to 1 (default 0.5)"),
            Option::number("--seconds N", 0, 86400, seconds,
                           "stop after N seconds (tone default: 3)"),
        };
    }
};

std::string playHelp() {
    return "usage: wasrefhost play ENDPOINT [--wav FILE | --tone HZ | --sweep]\n"
           "                       [--amplitude A] [--seconds N]\n"
           "\n"
           "Plays through the plug-in to a playback endpoint: a WAV file, a sine\n"
           "tone (the default, 440 Hz) or a logarithmic sweep from 100 Hz to\n"
           "10 kHz. A WAV file in another format than the endpoint's is converted\n"
           "(sample type, channel count); one with another sample rate is refused.\n"
           "\n" +
           optionHelp(PlayArgs().options()) + "\n" + kEndpointHelp;
}

// What play sounds: the file read before any device opens, or the tone
// (the default) or the sweep, made at the endpoint's rate.
struct PlaySignal {
    // `wav` is the name for messages; the samples are in `audio`, which runPlay fills beforehand.
    std::string wav;
    AudioBuffer audio;  // of the file, moved into the source
    double tone = 0.0, amplitude = 0.5;
    bool sweep = false;

    // Called once the endpoint's format is known. It tries the tone, then the sweep, and takes the
    // file as what is left, so runPlay must have set one of the three. The file's samples are
    // moved out, so a second call would find none.
    bool makeSource(const AudioFormat& format,
                    std::unique_ptr<PlaybackSource>& source,
                    std::string& problem) {
        if (tone > 0) {
            source = std::make_unique<ToneSource>(tone, amplitude,
                                                  format.sampleRate,
                                                  format.channels);
            return true;
        }
        if (sweep) {
            // The sweep is computed for the endpoint's own rate, so it needs no conversion; the
            // one channel is then spread over the endpoint's channels.
            std::vector<float> mono = testSweep(amplitude, format.sampleRate);
            source = monoBufferSource(mono, format.channels);
            return true;
        }
        // Copied first, because conformAudio changes `audio` itself and the notice below needs the
        // format the file had.
        const AudioFormat original = audio.format;
        // False ends the attempt with the reason in `problem`. The notice about converting is
        // written only after the conversion has worked.
        if (!conformAudio(wav, audio, format, problem)) return false;
        if (original.channels != format.channels || original.type != format.type) {
            writeNotice("wasrefhost: converting " + wav + " (" +
                     describeFormat(original) + ") to the endpoint's " +
                     describeFormat(format) + "\n");
        }
        source = std::make_unique<BufferSource>(std::move(audio.samples),
                                                format.channels);
        return true;
    }
};

// A session that plays `signal` to `endpoint` for `seconds` (< 0: to its
// end).
SessionConfig playSession(const char* name, const std::string& endpoint,
                          double seconds, PlaySignal& signal) {
    SessionConfig config;
    config.command = name;
    config.playback = endpoint;
    config.seconds = seconds;
    // A tone goes on without end, so only `seconds` or Ctrl+C stops it. A sweep or a file has an
    // end, and playing stops there.
    config.stopWhenPlayed = signal.tone <= 0;
    config.tailSeconds = 0.1;
    config.verb = "playing";
    // Holds a reference to the caller's `signal`, not a copy, so the signal must outlive every use
    // of the returned config. The file's samples are therefore not copied either.
    config.makeSource = [&signal](const AudioFormat& format,
                                  std::unique_ptr<PlaybackSource>& source,
                                  std::string& problem) {
        return signal.makeSource(format, source, problem);
    };
    return config;
}

// "played to ...", how long, and the spans' figures.
std::string playReport(const SessionResult& result) {
    CallbackFigures figures = playbackFigures(result);
    std::string text = formatLine("played to", result.playbackEndpoint,
                                  result.playbackFormat);
    uint64_t written = 0;
    // The spans count frames, so the sum divided by the rate gives seconds: 144000 frames at 48000
    // Hz are 3.00 s. This is the audio handed over, shown next to the time the run took.
    for (const SpanInfo& span : result.spans) written += span.written;
    text += "played " +
            fixed(double(written) / result.playbackFormat.sampleRate, 2) +
            " s in " + fixed(result.runSeconds, 2) + " s" +
            (result.interrupted ? " (stopped by Ctrl+C)" : "") + "\n";
    text += "spans: " + describeFigures(figures, "spans") + "\n";
    return text;
}

// Picks one signal, reads a file if there is one, runs the session and reports. Usage errors and
// an unreadable file end it before the session starts.
int runPlay(CommandContext& context) {
    const char* name = "play";
    PlayArgs args;
    if (!readArgs(name, context.args, args.options(),
                  Operands(args.endpoint, "no ENDPOINT given"))) {
        return kExitUsage;
    }
    // Counts the sources asked for. None is fine, as the 440 Hz tone then steps in; two or more
    // would leave it open which to play.
    const int sources = (args.wav.empty() ? 0 : 1) + (args.tone > 0 ? 1 : 0) +
                        (args.sweep ? 1 : 0);
    if (sources > 1) {
        return usageError(name, "give one of --wav, --tone and --sweep");
    }
    PlaySignal signal;
    signal.wav = args.wav;
    signal.tone = args.tone;
    signal.amplitude = args.amplitude;
    signal.sweep = args.sweep;
    // A WAV file that cannot be read is reported before any device opens.
    std::string error;
    if (!signal.wav.empty() && !readWav(signal.wav, signal.audio, error)) {
        writeErr("wasrefhost: " + error + "\n");
        return kExitFailure;
    }
    // Has to follow the count above, or the default tone would be taken for one the user asked
    // for. makeSource tries the tone first, so it must stay 0 for a file or a sweep.
    if (signal.wav.empty() && !signal.sweep && signal.tone <= 0) signal.tone = kToneHz;
    double seconds = args.seconds;
    // Without this a tone would play until Ctrl+C. For a file or a sweep the negative value is
    // kept and means "to its end"; --seconds 0 counts as given.
    if (signal.tone > 0 && seconds < 0) seconds = 3.0;
    SessionResult result;
    // The config made here refers to `signal`, which lives in this function until runSession has
    // returned.
    int code = runSession(context, playSession(name, args.endpoint, seconds, signal),
                          result);
    if (code != kExitOk) return code;
    writeOut(playReport(result));
    return kExitOk;
}

// ---- record -----------------------------------------------------------------

struct RecordArgs {
    // The arguments of record. Values that stand for "not given": empty strings, seconds below 0
    // (record until Ctrl+C) and channels 0 (as many as the endpoint has). checkRecordArgs may fill
    // in echoOut later.
    std::string endpoint, out, echo, echoOut, play;
    double seconds = -1.0, tone = kToneHz;
    uint32_t channels = 0;
    // Needed because `type` has no spare value for "not given": it starts as Float32, which can
    // also be asked for with --format f32.
    bool typeGiven = false;
    SampleType type = SampleType::Float32;

    // Two of the options hold `this`, so they work on the very object they were made from and must
    // not be used after it is gone.
    std::vector<Option> options() {
        return {
            Option::text("--out FILE", out,
                         "the recording (- for standard output, with the\n"
                         "sizes of its header unknown, as in a pipe)"),
            Option::text("--echo PLAYBACK", echo,
                         "attach PLAYBACK's loopback as echo reference"),
            Option::text("--echo-out FILE", echoOut,
                         "the echo reference (default: FILE with -echo added)"),
            Option::number("--seconds N", 0, 86400, seconds,
                           "stop after N seconds of audio (default: at Ctrl+C)"),
            sampleTypeOption(type,
                             "the files' samples: u8, s16, s24, s32 or f32\n"
                             "(default: the endpoint's own), converted")
                .then([this] { typeGiven = true; }),
            Option::action("--int32",
                           [this] {
                               // Sets both fields, as --format does through its then(). With
                               // `type` alone the choice would be ignored, since recordSession and
                               // recordReport look at typeGiven first.
                               type = SampleType::Int32;
                               typeGiven = true;
                           },
                           "the same as --format s32"),
            Option::integer("--channels C", 1, 8, channels,
                            "the files' channels (default: the endpoint's),\n"
                            "mixed down (5.1 and 7.1 to stereo with the centre\n"
                            "and the surrounds at -3 dB) or up"),
            Option::text("--play PLAYBACK", play,
                         "meanwhile play a tone to PLAYBACK (to hear it in\n"
                         "the recording of its monitor)"),
            Option::number("--tone HZ", 20, 20000, tone,
                           "that tone's frequency (default 440), peak 0.5"),
        };
    }
};

std::string recordHelp() {
    return "usage: wasrefhost record ENDPOINT --out FILE [--echo PLAYBACK\n"
           "                         [--echo-out FILE]] [--seconds N] [--format F]\n"
           "                         [--channels C] [--play PLAYBACK [--tone HZ]]\n"
           "\n"
           "Records a capture endpoint through the plug-in into a WAV file in the\n"
           "endpoint's own format (or the one --format and --channels give), until\n"
           "it holds N seconds of audio or Ctrl+C. With --echo the loopback of the\n"
           "playback endpoint PLAYBACK is attached as echo reference and what\n"
           "comes with each packet is written to a second file. When the echo\n"
           "reference cannot be attached, the reason is shown and the recording\n"
           "goes on without it. With --play a tone plays to a playback endpoint\n"
           "meanwhile: recording \"Monitor of Speakers\" with --play Speakers\n"
           "hears it.\n"
           "\n" +
           optionHelp(RecordArgs().options()) + "\n" + kEndpointHelp;
}

// Whether two paths name one file, as Windows compares them: made absolute,
// without regard to case.
bool samePath(const std::string& a, const std::string& b) {
    // The absolute form of a path. It is worked out from the text and the current directory, so
    // the file need not exist yet, which matters for recordings still to be made.
    auto full = [](const std::string& path) {
        std::wstring wide = toWide(path);
        std::wstring result(MAX_PATH, L'\0');
        DWORD size = GetFullPathNameW(wide.c_str(), DWORD(result.size()),
                                      result.data(), nullptr);
        // When the buffer is too small, GetFullPathNameW returns the size it needs, counting the
        // final null, instead of the length. The second call then has room for it.
        if (size > result.size()) {
            result.resize(size);
            size = GetFullPathNameW(wide.c_str(), size, result.data(), nullptr);
        }
        // 0 means failure; the path is then compared as it was given.
        if (size == 0) return wide;
        // On success the size is the length without the final null, so this cuts off the unused
        // rest of the buffer, which would otherwise take part in the comparison.
        result.resize(size);
        return result;
    };
    const std::wstring x = full(a), y = full(b);
    // TRUE ignores case, by the system's own ordinal rules rather than those of a language. From
    // one directory, take.wav and .\TAKE.WAV come out equal.
    return CompareStringOrdinal(x.c_str(), int(x.size()), y.c_str(),
                                int(y.size()), TRUE) == CSTR_EQUAL;
}

std::string echoPathFor(const std::string& out) {
    size_t dot = out.rfind('.');
    size_t slash = out.find_last_of("/\\");
    // A dot before the last slash belongs to a directory, not to an extension: in my.dir/take the
    // dot is at 2 and the slash at 6, so the result is my.dir/take-echo.wav.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return out + "-echo.wav";
    }
    return out.substr(0, dot) + "-echo" + out.substr(dot);
}

// "wrote FILE: N s" for a WAV file of `bytes` sample bytes in `format`.
std::string wroteLine(const std::string& path, uint64_t bytes,
                      const AudioFormat& format) {
    // Bytes are first turned into whole frames by an integer division, then into seconds. With 4
    // bytes a frame at 48000 Hz, 384000 bytes are 96000 frames or 2.00 s. `format` has to be the
    // file's, not the stream's.
    return "wrote " + path + ": " +
           fixed(double(bytes / format.blockAlign()) / format.sampleRate, 2) +
           " s\n";
}

// The packet part of the reports of record and loop. It goes through result.packets, so the
// session must have kept its records.
std::string captureSummary(const SessionResult& result) {
    std::string text;
    CallbackFigures figures = captureFigures(result);
    size_t silent = 0, dropped = 0, withEcho = 0;
    std::vector<double> echoFrames;
    for (const PacketInfo& packet : result.packets) {
        silent += packet.silent;
        dropped += packet.dropped;
        if (packet.hasEcho) ++withEcho;
        // Collected for every packet while a reference is attached, also for those without echo,
        // so the median and the minimum describe the whole recording and not only the packets that
        // brought some.
        if (result.echoAttached) echoFrames.push_back(packet.echoFrames);
    }
    text += "packets: " + describeFigures(figures, "packets") + "\n";
    text += "silent packets: " + std::to_string(silent) +
            ", dropped by the tool: " + std::to_string(dropped) + "\n";
    if (result.echoAttached) {
        sig::Summary echo = sig::summarize(echoFrames);
        text += "echo frames per packet: median " + fixed(echo.median, 0) +
                " (min " + fixed(echo.min, 0) + ", max " + fixed(echo.max, 0) +
                "), packets with echo: " + std::to_string(withEcho) + " of " +
                std::to_string(result.packets.size()) + "\n";
    }
    return text;
}

// The checks of record's options that its parser cannot make; the echo
// file's default name. kExitOk, or the usage error's code.
int checkRecordArgs(const char* name, RecordArgs& args) {
    // The order of the checks matters: the echo file's name is filled in only after the cases
    // without a usable name are ruled out, and the two names are compared last.
    if (args.out.empty()) return usageError(name, "no --out FILE given");
    if (!args.echoOut.empty() && args.echo.empty()) {
        return usageError(name, "--echo-out needs --echo");
    }
    // The arguments do not record whether --tone was given, so a frequency other than the default
    // stands for it.
    if (args.play.empty() && args.tone != kToneHz) {
        return usageError(name, "--tone needs --play");
    }
    const bool toStdout = args.out == kStandardStream;
    // Standard output has no file name to derive the second one from: echoPathFor("-") would give
    // "--echo.wav".
    if (toStdout && !args.echo.empty() && args.echoOut.empty()) {
        return usageError(name, "--out - with --echo needs --echo-out FILE");
    }
    if (!args.echo.empty() && args.echoOut.empty()) {
        args.echoOut = echoPathFor(args.out);
    }
    // Runs on a derived name as well as a given one. It also refuses "-" for both, which would put
    // two WAV files into one output.
    if (!args.echoOut.empty() && samePath(args.out, args.echoOut)) {
        return usageError(name, "--out and --echo-out name the same file (" +
                                    args.out + ")");
    }
    return kExitOk;
}

// Turns checked arguments into a session. Call it after checkRecordArgs, which settles the echo
// file's name.
SessionConfig recordSession(const char* name, const RecordArgs& args) {
    SessionConfig config;
    config.command = name;
    config.capture = args.endpoint;
    config.echo = args.echo;
    // Left unset otherwise, so that the files keep the endpoint's sample type.
    if (args.typeGiven) config.fileType = args.type;
    config.fileChannels = args.channels;
    if (!args.play.empty()) {
        config.playback = args.play;
        // Copied, so that the source maker does not depend on `args` after this function has
        // returned.
        const double hz = args.tone;
        config.makeSource = [hz](const AudioFormat& format,
                                 std::unique_ptr<PlaybackSource>& source,
                                 std::string&) {
            source = std::make_unique<ToneSource>(hz, 0.5, format.sampleRate,
                                                  format.channels);
            return true;
        };
    }
    config.captureWav = args.out;
    config.echoWav = args.echoOut;
    config.seconds = args.seconds;
    // Makes the limit count recorded audio instead of time passed, so that the file holds the N
    // seconds asked for.
    config.secondsOfAudio = true;
    config.verb = "recording";
    if (args.seconds < 0) config.startMessage = "recording until Ctrl+C\n";
    return config;
}

// The endpoints, the run, the packets and the files written.
std::string recordReport(const RecordArgs& args, const SessionResult& result) {
    std::string text = formatLine("recorded", result.captureEndpoint,
                                  result.captureFormat);
    if (result.echoAttached) {
        text += formatLine("echo reference", result.echoEndpoint,
                           result.echoFormat);
    } else if (!args.echo.empty()) {
        // Reached when --echo was given but the reference could not be attached. The recording
        // itself still succeeded, so this is a line in the report and not an error.
        text += "echo reference: none (" + result.echoError + ")\n";
    }
    if (result.hasPlayback) {
        // The temporary string behind c_str() lives until the end of this statement, after
        // formatLine has copied it.
        text += formatLine(("played a " + fixed(args.tone, 0) + " Hz tone to").c_str(),
                           result.playbackEndpoint, result.playbackFormat);
    }
    text += "ran " + fixed(result.runSeconds, 2) + " s" +
            (result.interrupted ? " (stopped by Ctrl+C)" : "") + "\n";
    text += captureSummary(result);
    // The files' formats: the streams', or the sample type --format asked.
    AudioFormat captureFile = result.captureFormat, echoFile = result.echoFormat;
    // The byte counts below are those of the files, so the frame size must be the files' too:
    // 96000 bytes written as 16-bit mono are 48000 frames, but would pass for 12000 in a stereo
    // float format.
    if (args.typeGiven) captureFile.type = echoFile.type = args.type;
    if (args.channels != 0) captureFile.channels = echoFile.channels = args.channels;
    const bool toStdout = args.out == kStandardStream;
    text += wroteLine(toStdout ? "standard output" : args.out,
                      result.captureFileBytes, captureFile);
    // No second line without a reference, even though echoOut holds a name then.
    if (result.echoAttached) {
        text += wroteLine(args.echoOut, result.echoFileBytes, echoFile);
    }
    return text;
}

// Parses, checks, runs the session and reports. The checks come first, so that a usage error is
// found before the session begins.
int runRecord(CommandContext& context) {
    const char* name = "record";
    RecordArgs args;
    if (!readArgs(name, context.args, args.options(),
                  Operands(args.endpoint, "no ENDPOINT given"))) {
        return kExitUsage;
    }
    if (const int code = checkRecordArgs(name, args); code != kExitOk) return code;
    SessionResult result;
    int code = runSession(context, recordSession(name, args), result);
    if (code != kExitOk) return code;
    // With the recording on standard output, the report goes to standard
    // error.
    (args.out == kStandardStream ? writeErr : writeOut)(recordReport(args, result));
    return kExitOk;
}

// ---- loop -------------------------------------------------------------------

struct LoopArgs {
    // The arguments of loop. Seconds below 0 mean "until Ctrl+C"; the option accepts 0 or more, so
    // the user cannot type that value.
    std::vector<std::string> endpoints;
    double seconds = -1.0, bufferMs = 200.0;

    std::vector<Option> options() {
        return {
            Option::number("--seconds N", 0, 86400, seconds,
                           "stop after N seconds (default: at Ctrl+C)"),
            Option::number("--buffer-ms M", 10, 2000, bufferMs,
                           "audio held between capture and playback, 10 to\n"
                           "2000 ms (default 200)"),
        };
    }
};

std::string loopHelp() {
    return "usage: wasrefhost loop CAPTURE PLAYBACK [--seconds N] [--buffer-ms M]\n"
           "\n"
           "Passes what the capture endpoint CAPTURE records on to the playback\n"
           "endpoint PLAYBACK, through the plug-in's callbacks, until N seconds\n"
           "have passed or Ctrl+C. Channels and sample types are converted; both\n"
           "endpoints must run at the same sample rate.\n"
           "\n" +
           optionHelp(LoopArgs().options()) + "\n" + kEndpointHelp;
}

// Builds a session that feeds the playback from the capture. Unlike the other commands that play,
// it sets no makeSource, since config.loop takes that place.
int runLoop(CommandContext& context) {
    const char* name = "loop";
    LoopArgs args;
    if (!readArgs(name, context.args, args.options(),
                  Operands(args.endpoints, 2))) {
        return kExitUsage;
    }
    const std::vector<std::string>& endpoints = args.endpoints;
    const double seconds = args.seconds, bufferMs = args.bufferMs;
    // An exact count is needed, because both endpoints are read by index below.
    if (endpoints.size() != 2) {
        return usageError(name, "give a CAPTURE and a PLAYBACK endpoint");
    }
    SessionConfig config;
    config.command = name;
    config.capture = endpoints[0];
    config.playback = endpoints[1];
    config.loop = true;
    // The option is in milliseconds and the session wants seconds: the default of 200 becomes 0.2.
    config.loopBufferSeconds = bufferMs / 1000.0;
    config.seconds = seconds;
    config.verb = "passing through";
    if (seconds < 0) config.startMessage = "passing audio through until Ctrl+C\n";
    SessionResult result;
    int code = runSession(context, config, result);
    if (code != kExitOk) return code;
    std::string text =
        formatLine("from", result.captureEndpoint, result.captureFormat) +
        formatLine("to", result.playbackEndpoint, result.playbackFormat);
    text += "ran " + fixed(result.runSeconds, 2) + " s\n";
    text += captureSummary(result);
    text += "spans: " + describeFigures(playbackFigures(result), "spans") + "\n";
    const StreamHost::LoopFigures& loop = result.loop;
    // held + off is the total against which the held spans are shown. Skipped frames become
    // milliseconds at the playback rate: 480 frames at 48000 Hz are 10.0 ms.
    text += "buffer: " + fixed(bufferMs, 0) + " ms, held within a span in " +
            std::to_string(loop.held) + " of " +
            std::to_string(loop.held + loop.off) + " spans; " +
            std::to_string(loop.underruns) +
            " spans short of captured audio (then filled up again), " +
            fixed(double(loop.skippedFrames) * 1000.0 /
                      result.playbackFormat.sampleRate, 1) +
            " ms skipped as the clocks drifted\n";
    writeOut(text);
    // A warning only: the figures are already written and the exit status stays that of success.
    // It goes to standard error, apart from the report.
    if (loop.underruns > 0) {
        writeErr("wasrefhost: warning: the loop could not hold " +
                 fixed(bufferMs, 0) + " ms: " + std::to_string(loop.underruns) +
                 " spans found less captured audio than they needed (a larger "
                 "--buffer-ms holds)\n");
    }
    return kExitOk;
}

// ---- timing -----------------------------------------------------------------

struct TimingArgs {
    // The arguments of timing. Both endpoints are options and not operands, because either may be
    // left out; an empty string means it was.
    std::string capture, playback;
    double seconds = 5.0;
    bool json = false;

    std::vector<Option> options() {
        return {
            Option::text("--capture ENDPOINT", capture, "the capture endpoint"),
            Option::text("--playback ENDPOINT", playback,
                         "the playback endpoint"),
            Option::number("--seconds N", 0.1, 86400, seconds,
                           "run N seconds (default 5)"),
            Option::flag("--json", json, kJsonHelp),
        };
    }
};

std::string timingHelp() {
    return "usage: wasrefhost timing [--capture ENDPOINT] [--playback ENDPOINT]\n"
           "                         [--seconds N] [--json]\n"
           "\n"
           "Runs a capture endpoint, a playback endpoint (which plays silence) or\n"
           "both for N seconds (default 5) and shows, per device, the callbacks per\n"
           "second, the frames per callback and the interval between callbacks:\n"
           "median, 99th percentile and maximum.\n"
           "\n" +
           optionHelp(TimingArgs().options()) + "\n" + kEndpointHelp;
}

// Runs one or both devices for a fixed time and builds the text and the document side by side;
// writeResult picks one of them at the end.
int runTiming(CommandContext& context) {
    const char* name = "timing";
    TimingArgs args;
    if (!readArgs(name, context.args, args.options())) return kExitUsage;
    const std::string &capture = args.capture, &playback = args.playback;
    const double seconds = args.seconds;
    // Each may be missing, but with neither there would be nothing to measure.
    if (capture.empty() && playback.empty()) {
        return usageError(name, "give --capture, --playback or both");
    }
    SessionConfig config;
    config.command = name;
    config.capture = capture;
    config.playback = playback;
    config.seconds = seconds;
    config.verb = "timing";
    // A tone with peak 0.0 is silence: the playback callbacks do their usual work without a sound.
    // It is set even when only a capture endpoint is given.
    config.makeSource = [](const AudioFormat& format,
                           std::unique_ptr<PlaybackSource>& source,
                           std::string&) {
        source = std::make_unique<ToneSource>(1000.0, 0.0, format.sampleRate,
                                              format.channels);
        return true;
    };
    SessionResult result;
    int code = runSession(context, config, result);
    if (code != kExitOk) return code;
    std::string text;
    // Both members exist from the start, so a device that was not asked for shows as null instead
    // of being absent.
    Json document = Json::object().set("capture", Json()).set("playback", Json());
    if (result.hasCapture) {
        const CallbackFigures figures = captureFigures(result);
        text += formatLine("capture", result.captureEndpoint, result.captureFormat);
        text += "  " + describeFigures(figures, "packets") + "\n";
        document.set("capture",
                     toJson(result.captureEndpoint, result.captureFormat)
                         .set("packets", toJson(figures)));
    }
    if (result.hasPlayback) {
        const CallbackFigures figures = playbackFigures(result);
        text += formatLine("playback", result.playbackEndpoint,
                           result.playbackFormat);
        text += "  " + describeFigures(figures, "spans") + "\n";
        document.set("playback",
                     toJson(result.playbackEndpoint, result.playbackFormat)
                         .set("spans", toJson(figures)));
    }
    // The time the session really ran, which can differ from the seconds asked for, for example
    // after Ctrl+C.
    document.set("seconds", result.runSeconds);
    writeResult(args.json, document, text);
    return kExitOk;
}

}  // namespace

// The help and run functions are local to this file; these records are how the rest of the program
// reaches them. The run functions hold the command names a second time for their messages, so
// rename both together.
const Command kPlayCommand = {"play", "play a tone, a sweep or a WAV file",
                              &playHelp, &runPlay, true};
const Command kRecordCommand = {
    "record", "record an endpoint to WAV, optionally with echo reference",
    &recordHelp, &runRecord, true};
const Command kLoopCommand = {"loop",
                              "pass one endpoint's capture to a playback",
                              &loopHelp, &runLoop, true};
const Command kTimingCommand = {"timing",
                                "callback rate and interval median/p99",
                                &timingHelp, &runTiming, true};

}  // namespace refhost

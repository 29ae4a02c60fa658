// demo: the plug-in's main job in one run. It lists the endpoints, plays a
// known signal to a playback endpoint, captures an endpoint that hears it
// with the playback endpoint attached as echo reference, and ends with a
// report, the captured and echo WAV files and a picture of the waveforms
// on one time axis, with spectrograms of what was played and captured.
//
// The command: its options, the signal, the session; then the steps of
// demo.h (finishDemo, at the end).
#include <memory>
#include <string>
#include <vector>

#include "refhost/commands.h"
#include "refhost/console.h"
#include "refhost/demo.h"
#include "refhost/files.h"
#include "refhost/json.h"
#include "refhost/session.h"
#include "refhost/svg.h"
#include "refhost/test_signals.h"
#include "signal/analysis.h"

namespace refhost {

namespace {

struct DemoArgs {
    std::string playback = "Speakers", capture = "Monitor of Speakers";
    std::string echo, signal = "sweep", signalName, outDir = "demo-out";
    bool json = false;

    std::vector<Option> options() {
        return {
            Option::text("--playback EP", playback,
                         "where the signal plays (default \"Speakers\")"),
            Option::text("--capture EP", capture,
                         "what is recorded (default \"Monitor of Speakers\")"),
            Option::text("--echo EP", echo,
                         "the echo reference (default: the playback endpoint)"),
            Option::text("--signal S", signal,
                         "\"sweep\" (default: 2 s from 100 Hz to 10 kHz) or a\n"
                         "WAV file at the playback endpoint's rate"),
            Option::text("--signal-name TEXT", signalName,
                         "what the WAV file holds, for the report and the\n"
                         "picture (e.g. \"speech\")"),
            Option::text("--out-dir DIR", outDir,
                         "where the files go (default \"demo-out\")"),
            Option::flag("--json", json, kJsonHelp),
        };
    }
};

std::string demoHelp() {
    return "usage: wasrefhost demo [--playback ENDPOINT] [--capture ENDPOINT]\n"
           "                       [--echo ENDPOINT] [--signal sweep|FILE]\n"
           "                       [--signal-name TEXT] [--out-dir DIR]\n"
           "                       [--json]\n"
           "\n"
           "Lists the endpoints and defaults, then plays a signal to the playback\n"
           "endpoint while it records the capture endpoint with the echo\n"
           "endpoint's loopback attached as echo reference, and reports: endpoints\n"
           "and formats, packets and spans per second, callback interval median\n"
           "and p99, the round trip from playback to capture (cross-correlation),\n"
           "echo frames per capture packet, dropped and silent packets, and the\n"
           "files written to DIR: capture.wav, echo.wav, played.wav and\n"
           "waveforms.svg (played, captured and echo signal one above the other on\n"
           "one time axis, with spectrograms of the played and the captured one).\n"
           "When the echo reference cannot be attached the reason is reported, the\n"
           "picture says it instead of an echo track, and the demo goes on\n"
           "without it. scripts/demo-run.sh passes a spoken sentence as the signal\n"
           "where espeak-ng is installed.\n"
           "\n" +
           optionHelp(DemoArgs().options()) +
           "\n"
           "On real hardware: wasrefhost demo --playback default --capture default\n"
           "(the microphone then hears the loudspeakers).\n";
}

// The silence before and after the signal.
constexpr double kLeadSeconds = 0.5;
constexpr double kTrailSeconds = 0.5;

// A section's title; with --json a notice, as the document has it all.
void writeSection(bool json, const std::string& title) {
    (json ? writeErr : writeOut)("== " + title + " ==\n");
}

// The signal the demo plays, in `run`, for the playback endpoint's
// `format`: the sweep or the WAV file `file`, between silences. False with
// the reason when the file does not fit the format.
bool makeSignal(const DemoArgs& args, AudioBuffer& file, const AudioFormat& format,
                DemoRun& run, std::string& problem) {
    const uint32_t rate = format.sampleRate;
    std::vector<float> body;
    if (args.signal == "sweep") {
        body = testSweep(0.5, rate);
        run.signalName = "sweep, 2 s from 100 Hz to 10 kHz, peak 0.5";
    } else {
        if (!conformAudio(args.signal, file, format, problem)) return false;
        body = sig::mixToMono(file.samples.data(), file.frames(), format.channels);
        run.signalName = (args.signalName.empty() ? "" : args.signalName + ", ") +
                         args.signal + " (" + fixed(file.seconds(), 2) + " s)";
    }
    std::vector<float>& played = run.played;
    played.assign(size_t(kLeadSeconds * rate), 0.0f);
    played.insert(played.end(), body.begin(), body.end());
    played.insert(played.end(), size_t(kTrailSeconds * rate), 0.0f);
    return true;
}

// The session: the signal played while capture and echo are recorded to
// their files and kept in memory. Once both endpoints are open it
// announces the run, makes the signal and the folder `args.outDir`
// (`madeOutDir`: made now), so that a run refused before that leaves
// nothing behind.
SessionConfig demoSession(const DemoArgs& args, AudioBuffer& file, DemoRun& run,
                          bool& madeOutDir) {
    SessionConfig config;
    config.command = "demo";
    config.playback = args.playback;
    config.capture = args.capture;
    config.echo = args.echo;
    config.captureWav = run.captureWav;
    config.echoWav = run.echoWav;
    config.keepAudio = true;
    config.stopWhenPlayed = true;
    // With the trailing silence of the signal, a second for the signal to
    // arrive after the last frame was handed over.
    config.tailSeconds = 0.5;
    config.verb = "demo";
    config.makeSource = [&args, &file, &run, &madeOutDir](
                            const AudioFormat& format,
                            std::unique_ptr<PlaybackSource>& source,
                            std::string& problem) {
        writeSection(args.json, "playing to \"" + args.playback + "\", capturing \"" +
                                    args.capture + "\" with \"" + args.echo +
                                    "\" as echo reference");
        if (!makeSignal(args, file, format, run, problem)) return false;
        source = monoBufferSource(run.played, format.channels);
        return makeDirectory(args.outDir, madeOutDir, problem);
    };
    return config;
}

int runDemo(CommandContext& context) {
    DemoArgs args;
    if (!readArgs("demo", context.args, args.options())) return kExitUsage;
    if (args.echo.empty()) args.echo = args.playback;

    std::string error;
    AudioBuffer file;
    if (args.signal != "sweep" && !readWav(args.signal, file, error)) {
        writeErr("wasrefhost: " + error + "\n");
        return kExitFailure;
    }
    DemoRun run;
    run.json = args.json;
    run.captureWav = joinPath(args.outDir, "capture.wav");
    run.echoWav = joinPath(args.outDir, "echo.wav");
    run.pictureFile = joinPath(args.outDir, "waveforms.svg");
    run.playedWav = joinPath(args.outDir, "played.wav");

    writeSection(args.json, "endpoints");
    if (listEndpoints(context, false, args.json ? &run.listing : nullptr) != kExitOk) {
        writeErr("wasrefhost: listing failed; the demo goes on\n");
    }
    bool madeOutDir = false;
    SessionResult result;
    int code = runSession(context, demoSession(args, file, run, madeOutDir), result);
    if (code != kExitOk) {
        if (madeOutDir) RemoveDirectoryW(toWide(args.outDir).c_str());
        return code;
    }
    return finishDemo(run, result);
}

// The signal as played, a file beside the others; false when it cannot be
// written (the reason is on standard error).
bool writePlayedWav(const DemoRun& run, const SessionResult& result) {
    AudioBuffer played;
    played.format = result.playbackFormat;
    played.format.channels = 1;
    played.samples = run.played;
    std::string error;
    if (writeWavFile(run.playedWav, played, SampleType::Float32, error)) return true;
    writeErr("wasrefhost: " + error + "\n");
    return false;
}

bool writePicture(const DemoRun& run, const SessionResult& result,
                  const DemoFigures& figures) {
    std::string error;
    if (writeWaveformSvg(run.pictureFile, demoPicture(run, result, figures), error)) {
        return true;
    }
    writeErr("wasrefhost: " + error + "\n");
    return false;
}

}  // namespace

int finishDemo(DemoRun& run, const SessionResult& result) {
    const DemoFigures figures = measureDemo(run, result);
    DemoFiles files;
    files.played = writePlayedWav(run, result);
    // An echo file of an earlier run does not stay behind when there is
    // none this time.
    if (!result.echoAttached) DeleteFileW(toWide(run.echoWav).c_str());
    files.picture = writePicture(run, result, figures);
    writeResult(run.json, demoDocument(run, result, figures, files),
                demoReport(run, result, figures, files));
    if (!files.picture) return kExitFailure;
    // A capture at the played signal's rate must hold it.
    if (!figures.latency.found &&
        result.captureFormat.sampleRate == result.playbackFormat.sampleRate) {
        return kExitFailure;
    }
    return kExitOk;
}

// A const at namespace scope is private to its source file unless declared extern first. The
// declaration in commands.h does that, so the include must stay for the command table to link.
const Command kDemoCommand = {
    "demo", "play, capture with echo reference, and report (the main job)",
    &demoHelp, &runDemo, true};

}  // namespace refhost

// demo: the plug-in's main job in one run. It lists the endpoints, plays a
// known signal to a playback endpoint, captures an endpoint that hears it
// with the playback endpoint attached as echo reference, and ends with a
// report, the captured and echo WAV files and a picture of the waveforms
// on one time axis, with spectrograms of what was played and captured.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "refhost/commands.h"
#include "refhost/demo.h"
#include "refhost/console.h"
#include "refhost/files.h"
#include "refhost/json.h"
#include "refhost/measure.h"
#include "refhost/session.h"
#include "refhost/svg.h"
#include "signal/analysis.h"
#include "signal/generate.h"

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

constexpr double kLeadSeconds = 0.5;
constexpr double kTrailSeconds = 0.5;

int runDemo(CommandContext& context) {
    const char* name = "demo";
    DemoArgs args;
    if (!readArgs(name, context.args, args.options())) return kExitUsage;
    const std::string &playbackName = args.playback,
                      &captureName = args.capture, &signal = args.signal,
                      &outDir = args.outDir;
    std::string& echoName = args.echo;
    if (echoName.empty()) echoName = playbackName;

    std::string error;
    AudioBuffer file;
    if (signal != "sweep" && !readWav(signal, file, error)) {
        writeErr("wasrefhost: " + error + "\n");
        return kExitFailure;
    }
    // The folder is made once the endpoints are open and the signal fits
    // them; a run refused before that leaves nothing behind.
    bool madeOutDir = false;
    const std::string captureWav = joinPath(outDir, "capture.wav");
    const std::string echoWav = joinPath(outDir, "echo.wav");
    const std::string pictureFile = joinPath(outDir, "waveforms.svg");
    const std::string playedWav = joinPath(outDir, "played.wav");

    // With --json the sections' titles are notices; the document has it all.
    auto section = [&args](const std::string& title) {
        (args.json ? writeErr : writeOut)("== " + title + " ==\n");
    };
    section("endpoints");
    Json listing;
    if (listEndpoints(context, false, args.json ? &listing : nullptr) != kExitOk) {
        writeErr("wasrefhost: listing failed; the demo goes on\n");
    }

    std::vector<float> played;  // mono, as handed to the plug-in
    std::string signalName;  // what the report and the picture call it
    SessionConfig config;
    config.command = name;
    config.playback = playbackName;
    config.capture = captureName;
    config.echo = echoName;
    config.captureWav = captureWav;
    config.echoWav = echoWav;
    config.keepAudio = true;
    config.stopWhenPlayed = true;
    // With the trailing silence of the signal, a second for the signal to
    // arrive after the last frame was handed over.
    config.tailSeconds = 0.5;
    config.verb = "demo";
    config.makeSource = [&](const AudioFormat& format,
                            std::unique_ptr<PlaybackSource>& source,
                            std::string& problem) {
        // Announced once both endpoints are found and open.
        section("playing to \"" + playbackName + "\", capturing \"" +
                captureName + "\" with \"" + echoName + "\" as echo reference");
        const uint32_t rate = format.sampleRate;
        std::vector<float> body;
        if (signal == "sweep") {
            body = sig::makeSweep(100.0, 10000.0, 0.5, rate, 2.0);
            signalName = "sweep, 2 s from 100 Hz to 10 kHz, peak 0.5";
        } else {
            if (!conformAudio(signal, file, format, problem)) return false;
            body = sig::mixToMono(file.samples.data(), file.frames(), format.channels);
            signalName = (args.signalName.empty() ? "" : args.signalName + ", ") +
                         signal + " (" + fixed(file.seconds(), 2) + " s)";
        }
        played.assign(size_t(kLeadSeconds * rate), 0.0f);
        played.insert(played.end(), body.begin(), body.end());
        played.insert(played.end(), size_t(kTrailSeconds * rate), 0.0f);
        source = monoBufferSource(played, format.channels);
        return makeDirectory(outDir, madeOutDir, problem);
    };
    SessionResult result;
    int code = runSession(context, config, result);
    if (code != kExitOk) {
        if (madeOutDir) RemoveDirectoryW(toWide(outDir).c_str());
        return code;
    }

    DemoRun run;
    run.json = args.json;
    run.listing = std::move(listing);
    run.signalName = signalName;
    run.played = played;
    run.captureWav = captureWav;
    run.echoWav = echoWav;
    run.pictureFile = pictureFile;
    run.playedWav = playedWav;
    return finishDemo(run, result);
}

}  // namespace

const Command kDemoCommand = {
    "demo", "play, capture with echo reference, and report (the main job)",
    &demoHelp, &runDemo, true};

}  // namespace refhost

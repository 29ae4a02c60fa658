// latency: the round trip from a playback endpoint to a capture endpoint
// that hears it, measured with short noise bursts.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "refhost/commands.h"
#include "refhost/console.h"
#include "refhost/json.h"
#include "refhost/measure.h"
#include "refhost/session.h"
#include "refhost/test_signals.h"
#include "signal/analysis.h"
#include "signal/generate.h"

namespace refhost {

namespace {

struct LatencyArgs {
    std::vector<std::string> endpoints;
    size_t count = 10;
    size_t runs = 1;
    double interval = kBurstIntervalSeconds;
    bool json = false;

    std::vector<Option> options() {
        return {
            Option::integer("--count N", 1, 1000, count,
                            "bursts, 1 to 1000 (default 10)"),
            Option::number("--interval S", 0.1, 10, interval,
                           "seconds between bursts, 0.1 to 10 (default 0.3)"),
            Option::integer("--runs N", 1, 100, runs,
                            "stream starts, 1 to 100 (default 1), each with\n"
                            "its N bursts"),
            Option::flag("--json", json, kJsonHelp),
        };
    }
};

std::string latencyHelp() {
    return "usage: wasrefhost latency [PLAYBACK CAPTURE] [--count N] [--interval S]\n"
           "                          [--runs N] [--json]\n"
           "\n"
           "Plays N short noise bursts (default 10, S seconds apart, default 0.3)\n"
           "into the playback endpoint PLAYBACK while the capture endpoint CAPTURE\n"
           "records, finds each burst in the recording by cross-correlation and\n"
           "prints its round trip and then the median, minimum, maximum and\n"
           "spread within the run. With --runs N the streams are started N times\n"
           "over; each run prints its median and spread, and the last line the\n"
           "spread of the runs' medians across the restarts. Both endpoints\n"
           "default to \"default\"; on the virtual devices of the test rig:\n"
           "wasrefhost latency Speakers \"Monitor of Speakers\".\n"
           "\n"
           "The round trip of a frame runs from the playback callback that hands\n"
           "it to the plug-in to the capture callback that brings it back. Each\n"
           "stream is dated on its own clock: its frames follow each other at the\n"
           "sample rate from the median callback time (a played frame at the\n"
           "start of its span, a captured one at the end of its packet), so a late\n"
           "callback does not count, a lost or repeated piece of audio does. Both\n"
           "endpoints must run at one sample rate. On PulseAudio's null sinks the\n"
           "round trip depends on where the stream starts in the sink's blocks:\n"
           "steady within a run, different from run to run, unless a low-latency\n"
           "reader on the sink's monitor keeps the blocks short.\n"
           "Exit status 1 when a run finds fewer than half its bursts; a Ctrl+C\n"
           "stops the measurement, which reports what it found and exits 130.\n"
           "\n" +
           optionHelp(LatencyArgs().options());
}

constexpr double kLeadSeconds = 0.3;

std::string tripSummary(const sig::Summary& s) {
    return "median " + fixed(s.median, 2) + " ms, min " + fixed(s.min, 2) +
           " ms, max " + fixed(s.max, 2) + " ms, spread " +
           fixed(s.max - s.min, 2) + " ms";
}

// What one start of the two streams measured.
struct Run {
    std::string header;  // the endpoints and formats
    std::string bursts;  // a line per burst
    std::vector<double> trips;  // round trips found, ms
    size_t played = 0;          // bursts played before a Ctrl+C
    bool stopped = false;       // by Ctrl+C
    Json playback, capture;
};

// {"count", "min", "median", "p99", "max"}, or null when there is none.
Json summaryJson(const std::vector<double>& values) {
    return values.empty() ? Json() : toJson(sig::summarize(values));
}
Json spreadJson(const std::vector<double>& values) {
    if (values.empty()) return Json();
    const sig::Summary s = sig::summarize(values);
    return s.max - s.min;
}

// Plays the bursts once and finds each in the capture; each burst's entry
// goes to `bursts`.
int measureRun(CommandContext& context, const LatencyArgs& args, size_t index,
               Run& run, Json& bursts) {
    const size_t count = args.count;
    std::vector<size_t> burstStarts;
    std::vector<float> burst;
    SessionConfig config;
    config.command = "latency";
    config.playback = args.endpoints[0];
    config.capture = args.endpoints[1];
    config.keepAudio = true;
    config.stopWhenPlayed = true;
    // Time for the last burst to come back, also over a slow path.
    config.tailSeconds = 1.0;
    config.verb = "measuring";
    std::vector<float> played;
    config.makeSource = [&](const AudioFormat& format,
                            std::unique_ptr<PlaybackSource>& source,
                            std::string&) {
        const uint32_t rate = format.sampleRate;
        burst = sig::makeBurst(0.5, rate, kBurstSeconds);
        size_t spacing = size_t(args.interval * rate);
        size_t total = size_t(kLeadSeconds * rate) + count * spacing;
        played.assign(total, 0.0f);
        for (size_t i = 0; i < count; ++i) {
            size_t at = size_t(kLeadSeconds * rate) + i * spacing;
            burstStarts.push_back(at);
            std::copy(burst.begin(), burst.end(), played.begin() + long(at));
        }
        source = monoBufferSource(played, format.channels);
        return true;
    };
    SessionResult result;
    int code = runSession(context, config, result);
    if (code != kExitOk) return code;

    const uint32_t rate = result.playbackFormat.sampleRate;
    run.header = "playback: " + endpointLabel(result.playbackEndpoint) + ", " +
                 describeFormat(result.playbackFormat) + "\n" +
                 "capture:  " + endpointLabel(result.captureEndpoint) + ", " +
                 describeFormat(result.captureFormat) + "\n";
    run.playback = toJson(result.playbackEndpoint, result.playbackFormat);
    run.capture = toJson(result.captureEndpoint, result.captureFormat);
    if (result.captureFormat.sampleRate != rate) {
        writeErr("wasrefhost: the endpoints run at different rates (" +
                 std::to_string(rate) + " and " +
                 std::to_string(result.captureFormat.sampleRate) +
                 " Hz); the latency needs one rate\n");
        return kExitFailure;
    }
    // After a Ctrl+C, a burst counts as played when it was handed over a
    // quarter of a second before the stop, time for it to come back.
    run.stopped = result.interrupted;
    uint64_t handed = 0;
    for (const SpanInfo& span : result.spans) handed += span.written;
    const uint64_t returnFrames = run.stopped ? uint64_t(0.25 * rate) : 0;
    std::vector<float> captured = decodeMono(result.captureBytes, result.captureFormat);
    Timeline playedTimes = Timeline::fromSpans(result.spans, rate, result.startCounter);
    Timeline capturedTimes = Timeline::fromPackets(result.packets, rate,
                                                   result.startCounter, false);
    // Where the whole sequence lies, then each burst near its place.
    sig::LagResult coarse = sig::findLag(played, captured, 0, (long long)rate, 0.2);
    const long long margin = (long long)(0.03 * rate);
    for (size_t i = 0; i < burstStarts.size(); ++i) {
        char line[160];
        Json entry = Json::object().set("run", index).set("burst", i + 1);
        const bool wasPlayed =
            !run.stopped || burstStarts[i] + burst.size() + returnFrames <= handed;
        entry.set("played", wasPlayed);
        if (!wasPlayed) {
            snprintf(line, sizeof line, "burst %2zu: not played (stopped)\n", i + 1);
            entry.set("found", false).set("roundTripMs", Json()).set("match", Json());
            bursts.push(std::move(entry));
            run.bursts += line;
            continue;
        }
        ++run.played;
        long long from = (long long)burstStarts[i] + coarse.lag - margin;
        from = std::max(0LL, from);
        long long to = std::min<long long>((long long)captured.size(),
                                           from + (long long)burst.size() + 2 * margin);
        sig::LagResult match;
        if (coarse.found && to - from > (long long)burst.size()) {
            match = sig::findWithin(burst, captured, from,
                               to - (long long)burst.size(), 0.5);
        }
        double tp = 0, tc = 0;
        size_t middle = burst.size() / 2;
        if (match.found &&
            playedTimes.timeOf(burstStarts[i] + middle, tp) &&
            capturedTimes.timeOf(uint64_t(match.lag) + middle, tc)) {
            run.trips.push_back((tc - tp) * 1000.0);
            snprintf(line, sizeof line, "burst %2zu: %7.2f ms (match %.2f)\n",
                     i + 1, run.trips.back(), match.score);
            entry.set("found", true).set("roundTripMs", run.trips.back())
                .set("match", match.score);
        } else {
            snprintf(line, sizeof line, "burst %2zu: not found\n", i + 1);
            entry.set("found", false).set("roundTripMs", Json()).set("match", Json());
        }
        bursts.push(std::move(entry));
        run.bursts += line;
    }
    // A stopped run reports what it measured; only a whole run that found
    // too few bursts asks whether the capture hears the playback.
    if (!run.stopped && (run.trips.size() * 2 < count || run.trips.empty())) {
        writeErr("wasrefhost: only " + std::to_string(run.trips.size()) + " of " +
                 std::to_string(count) +
                 " bursts were found in the capture; does " +
                 endpointLabel(result.captureEndpoint) + " hear " +
                 endpointLabel(result.playbackEndpoint) + "?\n");
        return kExitFailure;
    }
    return kExitOk;
}

int runLatency(CommandContext& context) {
    const char* name = "latency";
    LatencyArgs args;
    if (!readArgs(name, context.args, args.options(),
                  Operands(args.endpoints, 2))) {
        return kExitUsage;
    }
    if (args.endpoints.size() == 1) {
        return usageError(name, "give both PLAYBACK and CAPTURE, or neither");
    }
    if (args.endpoints.empty()) args.endpoints = {"default", "default"};

    // A run that finds too few bursts fails the command after the other
    // runs; one that could not run ends it, and so does a Ctrl+C.
    const bool several = args.runs > 1;
    std::string text;
    Json document = Json::object(), bursts = Json::array(), runList = Json::array();
    std::vector<double> medians, allTrips;
    size_t runsDone = 0;
    bool stopped = false;
    int status = kExitOk;
    for (size_t index = 1; index <= args.runs && !stopped; ++index) {
        Run run;
        const int code = measureRun(context, args, index, run, bursts);
        if (run.header.empty()) return code;
        ++runsDone;
        stopped = run.stopped;
        if (index == 1) {
            text += run.header;
            document.set("playback", std::move(run.playback))
                .set("capture", std::move(run.capture));
        }
        if (!several) text += run.bursts;
        if (!run.trips.empty()) {
            const sig::Summary summary = sig::summarize(run.trips);
            medians.push_back(summary.median);
            text += (several ? "run " + std::to_string(index) + ": round trip "
                             : std::string("round trip: ")) +
                    tripSummary(summary) + " (" + std::to_string(run.trips.size()) +
                    " of " + std::to_string(args.count) + " bursts found)\n";
        }
        if (run.stopped) {
            text += "stopped by Ctrl+C " +
                    (several ? "in run " + std::to_string(index) + " " : std::string()) +
                    "after " + std::to_string(run.played) + " of " +
                    std::to_string(args.count) + " bursts; " +
                    std::to_string(run.trips.size()) + " found\n";
        }
        runList.push(Json::object()
                         .set("run", index)
                         .set("found", run.trips.size())
                         .set("roundTripMs", summaryJson(run.trips))
                         .set("spreadMs", spreadJson(run.trips)));
        allTrips.insert(allTrips.end(), run.trips.begin(), run.trips.end());
        if (code != kExitOk) status = code;
    }
    if (several && !medians.empty()) {
        const sig::Summary across = sig::summarize(medians);
        text += "across " + std::to_string(runsDone) + " runs: their medians " +
                tripSummary(across) + "\n";
    }
    document.set("count", args.count)
        .set("stopped", stopped)
        .set("bursts", std::move(bursts))
        .set("found", allTrips.size())
        .set("roundTripMs", summaryJson(allTrips))
        .set("spreadMs", spreadJson(allTrips))
        .set("runs", std::move(runList))
        .set("runMediansMs", summaryJson(medians))
        .set("spreadAcrossRunsMs", spreadJson(medians));
    writeResult(args.json, document, text);
    return stopped ? kExitInterrupted : status;
}

}  // namespace

const Command kLatencyCommand = {
    "latency", "round-trip latency from a playback to a capture endpoint",
    &latencyHelp, &runLatency, true};

}  // namespace refhost

// latency: the round trip from a playback endpoint to a capture endpoint
// that hears it, measured with short noise bursts.
#include <memory>
#include <string>
#include <vector>

#include "refhost/commands.h"
#include "refhost/console.h"
#include "refhost/json.h"
#include "refhost/latency.h"
#include "refhost/session.h"
#include "refhost/test_signals.h"
#include "signal/analysis.h"

namespace refhost {

namespace {

// Measures round trips by running one playback-and-capture session per run and folding the results
// into a single report. runLatency reads the arguments and loops over the runs; measureRun opens
// the session, whose source callback plans the bursts, and then has them searched for in the
// recording. addRun turns each LatencyRun into text and JSON side by side in one LatencyReport.
// finishReport closes both after the last run, because it moves collected arrays out of the
// report.
struct LatencyArgs {
    // After runLatency's checks this holds exactly two entries, playback at 0 and capture at 1;
    // latencySession indexes them without looking.
    std::vector<std::string> endpoints;
    size_t count = 10;
    size_t runs = 1;
    double interval = kBurstIntervalSeconds;
    bool json = false;

    // The integer rows store references to this object's fields, so the table must not outlive the
    // object it was made from.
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

// The spread is rounded on its own, not taken from the printed limits: 10.004 and 10.016 print as
// 10.00 and 10.02, with a spread of 0.01.
std::string tripSummary(const sig::Summary& s) {
    return "median " + fixed(s.median, 2) + " ms, min " + fixed(s.min, 2) +
           " ms, max " + fixed(s.max, 2) + " ms, spread " +
           fixed(s.max - s.min, 2) + " ms";
}

// {"count", "min", "median", "p99", "max"}, or null when there is none.
Json summaryJson(const std::vector<double>& values) {
    return values.empty() ? Json() : toJson(sig::summarize(values));
}
// Null means that nothing was measured, while a single value gives 0. For 20.0, 20.5 and 21.5 the
// result is 1.5.
Json spreadJson(const std::vector<double>& values) {
    if (values.empty()) return Json();
    const sig::Summary s = sig::summarize(values);
    return s.max - s.min;
}

// A session that plays the bursts of `plan`, made at the playback's rate.
SessionConfig latencySession(const LatencyArgs& args, BurstPlan& plan) {
    SessionConfig config;
    config.command = "latency";
    config.playback = args.endpoints[0];
    config.capture = args.endpoints[1];
    // The bursts are searched for in the recording after the session, so it has to stay in memory;
    // no WAV path is set here.
    config.keepAudio = true;
    config.stopWhenPlayed = true;
    // Time for the last burst to come back, also over a slow path.
    config.tailSeconds = 1.0;
    config.verb = "measuring";
    // The callback holds references to `args` and `plan`, so both must live until the session has
    // ended; measureRun keeps the plan as a local beside the result.
    config.makeSource = [&args, &plan](const AudioFormat& format,
                                       std::unique_ptr<PlaybackSource>& source,
                                       std::string&) {
        // The sample rate is known only from the format passed in here. The plan goes to the
        // caller's object because measureBursts later needs the same bursts that were played.
        plan = planBursts(args.count, args.interval, format.sampleRate);
        source = monoBufferSource(plan.played, format.channels);
        return true;
    };
    return config;
}

// Plays the bursts once and finds each in the capture; each burst's entry
// goes to `bursts`.
int measureRun(CommandContext& context, const LatencyArgs& args, size_t index,
               LatencyRun& run, Json& bursts) {
    // Plan and result are new for each run, so nothing carries over from one stream start to the
    // next.
    BurstPlan plan;
    SessionResult result;
    int code = runSession(context, latencySession(args, plan), result);
    // Returning here leaves `run` untouched; its empty header is how runLatency recognises a run
    // that has nothing to report.
    if (code != kExitOk) return code;
    return measureBursts(result, plan, args.count, index, run, bursts);
}

// What the runs measured, for the report at the end.
struct LatencyReport {
    bool several = false;  // more than one run: a line each
    std::string text;
    // `bursts` gathers the entries of all runs, as measureRun is handed this same array each time;
    // `runs` gets one entry per call of addRun.
    Json document = Json::object(), bursts = Json::array(), runs = Json::array();
    // `medians` has one value per run that found a burst; `allTrips` pools the trips of all runs.
    std::vector<double> medians, allTrips;
    size_t runsDone = 0;
    bool stopped = false;
};

// Adds run `index` to the report.
void addRun(LatencyReport& report, LatencyRun& run, size_t index, size_t count) {
    const bool several = report.several;
    std::string& text = report.text;
    ++report.runsDone;
    report.stopped = run.stopped;
    // Runs count from 1. The header and the endpoint entries are taken from the first run only,
    // and the latter are moved out of it.
    if (index == 1) {
        text += run.header;
        report.document.set("playback", std::move(run.playback))
            .set("capture", std::move(run.capture));
    }
    // With several runs the text leaves out the single bursts; the JSON document still gets them.
    if (!several) text += run.bursts;
    // A run without trips adds neither a summary line nor a median, so it cannot distort the
    // figures across runs.
    if (!run.trips.empty()) {
        const sig::Summary summary = sig::summarize(run.trips);
        report.medians.push_back(summary.median);
        text += (several ? "run " + std::to_string(index) + ": round trip "
                         : std::string("round trip: ")) +
                tripSummary(summary) + " (" + std::to_string(run.trips.size()) +
                " of " + std::to_string(count) + " bursts found)\n";
    }
    // For example "stopped by Ctrl+C in run 2 after 4 of 10 bursts; 3 found"; with a single run
    // the "in run 2" part is absent.
    if (run.stopped) {
        text += "stopped by Ctrl+C " +
                (several ? "in run " + std::to_string(index) + " " : std::string()) +
                "after " + std::to_string(run.played) + " of " +
                std::to_string(count) + " bursts; " +
                std::to_string(run.trips.size()) + " found\n";
    }
    // A run that found nothing is entered too, with found 0 and null for its figures.
    report.runs.push(Json::object()
                         .set("run", index)
                         .set("found", run.trips.size())
                         .set("roundTripMs", summaryJson(run.trips))
                         .set("spreadMs", spreadJson(run.trips)));
    report.allTrips.insert(report.allTrips.end(), run.trips.begin(), run.trips.end());
}

// The last line across the runs and the whole document.
void finishReport(LatencyReport& report, size_t count) {
    if (report.several && !report.medians.empty()) {
        const sig::Summary across = sig::summarize(report.medians);
        report.text += "across " + std::to_string(report.runsDone) +
                       " runs: their medians " + tripSummary(across) + "\n";
    }
    // `count` is the number of bursts asked for per run, whereas `found` covers all runs: --count
    // 10 --runs 3 gives count 10 beside a found that may reach 30.
    report.document.set("count", count)
        .set("stopped", report.stopped)
        .set("bursts", std::move(report.bursts))
        .set("found", report.allTrips.size())
        .set("roundTripMs", summaryJson(report.allTrips))
        .set("spreadMs", spreadJson(report.allTrips))
        .set("runs", std::move(report.runs))
        .set("runMediansMs", summaryJson(report.medians))
        .set("spreadAcrossRunsMs", spreadJson(report.medians));
}

int runLatency(CommandContext& context) {
    const char* name = "latency";
    LatencyArgs args;
    // A third operand finds no room and is refused as an unknown argument.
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
    LatencyReport report;
    // Must be set before the first addRun, which picks its wording by it.
    report.several = args.runs > 1;
    int status = kExitOk;
    for (size_t index = 1; index <= args.runs && !report.stopped; ++index) {
        LatencyRun run;
        const int code = measureRun(context, args, index, run, report.bursts);
        // Leaves at once with the run's code, before addRun and writeResult, so the report is not
        // written, even for earlier runs.
        if (run.header.empty()) return code;
        addRun(report, run, index, args.count);
        // A later good run does not reset the status: if run 1 fails and run 2 succeeds, the
        // command still returns run 1's code.
        if (code != kExitOk) status = code;
    }
    finishReport(report, args.count);
    writeResult(args.json, report.document, report.text);
    // A Ctrl+C takes precedence over a failed run's status, and the report has been written by
    // then.
    return report.stopped ? kExitInterrupted : status;
}

}  // namespace

const Command kLatencyCommand = {
    "latency", "round-trip latency from a playback to a capture endpoint",
    &latencyHelp, &runLatency, true};

}  // namespace refhost

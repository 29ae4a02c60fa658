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
#include "signal/analysis.h"
#include "signal/generate.h"

namespace refhost {

namespace {

struct LatencyArgs {
    std::vector<std::string> endpoints;
    size_t count = 10;
    double interval = 0.3;
    bool int32 = false, json = false;

    std::vector<Option> options() {
        return {
            Option::integer("--count N", 1, 1000, count,
                            "bursts, 1 to 1000 (default 10)"),
            Option::number("--interval S", 0.1, 10, interval,
                           "seconds between bursts, 0.1 to 10 (default 0.3)"),
            Option::flag("--int32", int32,
                         "take 32-bit device samples as integers"),
            Option::flag("--json", json, kJsonHelp),
        };
    }
};

std::string latencyHelp() {
    return "usage: wasrefhost latency [PLAYBACK CAPTURE] [--count N] [--interval S]\n"
           "                          [--int32] [--json]\n"
           "\n"
           "Plays N short noise bursts (default 10, S seconds apart, default 0.3)\n"
           "into the playback endpoint PLAYBACK while the capture endpoint CAPTURE\n"
           "records, finds each burst in the recording by cross-correlation and\n"
           "prints its round trip and then the median, minimum, maximum and\n"
           "spread. Both endpoints default to \"default\"; on the virtual devices\n"
           "of the test rig: wasrefhost latency Speakers \"Monitor of Speakers\".\n"
           "\n"
           "The round trip of a frame runs from the playback callback that hands\n"
           "it to the plug-in to the capture callback that brings it back. Each\n"
           "stream is dated on its own clock: its frames follow each other at the\n"
           "sample rate from the median callback time (a played frame at the\n"
           "start of its span, a captured one at the end of its packet), so a late\n"
           "callback does not count, a lost or repeated piece of audio does. Both\n"
           "endpoints must run at one sample rate.\n"
           "Exit status 1 when fewer than half the bursts are found.\n"
           "\n" +
           optionHelp(LatencyArgs().options());
}

constexpr double kBurstSeconds = 0.010;
constexpr double kLeadSeconds = 0.3;

int runLatency(CommandContext& context) {
    const char* name = "latency";
    LatencyArgs args;
    if (!readArgs(name, context.args, args.options(),
                  Operands(args.endpoints, 2))) {
        return kExitUsage;
    }
    std::vector<std::string>& endpoints = args.endpoints;
    const size_t bursts = args.count;
    const double interval = args.interval;
    if (endpoints.size() == 1) {
        return usageError(name, "give both PLAYBACK and CAPTURE, or neither");
    }
    if (endpoints.empty()) endpoints = {"default", "default"};

    std::vector<size_t> burstStarts;
    std::vector<float> burst;
    SessionConfig config;
    config.command = name;
    config.playback = endpoints[0];
    config.capture = endpoints[1];
    config.int32IsInteger = args.int32;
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
        size_t spacing = size_t(interval * rate);
        size_t total = size_t(kLeadSeconds * rate) + bursts * spacing;
        played.assign(total, 0.0f);
        for (size_t i = 0; i < bursts; ++i) {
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
    std::string text = "playback: " + endpointLabel(result.playbackEndpoint) +
                       ", " + describeFormat(result.playbackFormat) + "\n" +
                       "capture:  " + endpointLabel(result.captureEndpoint) +
                       ", " + describeFormat(result.captureFormat) + "\n";
    Json document = Json::object();
    document.set("playback", toJson(result.playbackEndpoint, result.playbackFormat));
    document.set("capture", toJson(result.captureEndpoint, result.captureFormat));
    Json burstList = Json::array();
    auto show = [&] {
        if (!args.json) {
            writeOut(text);
            return;
        }
        document.set("bursts", std::move(burstList));
        writeJson(document);
    };
    if (result.captureFormat.sampleRate != rate) {
        show();
        writeErr("wasrefhost: the endpoints run at different rates (" +
                 std::to_string(rate) + " and " +
                 std::to_string(result.captureFormat.sampleRate) +
                 " Hz); the latency needs one rate\n");
        return kExitFailure;
    }
    std::vector<float> captured = decodeMono(result.captureBytes, result.captureFormat);
    Timeline playedTimes = Timeline::fromSpans(result.spans, rate, result.startCounter);
    Timeline capturedTimes = Timeline::fromPackets(result.packets, rate,
                                                   result.startCounter, false);
    // Where the whole sequence lies, then each burst near its place.
    sig::LagResult coarse = sig::findLag(played, captured, 0, (long long)rate, 0.2);
    std::vector<double> trips;
    const long long margin = (long long)(0.03 * rate);
    for (size_t i = 0; i < burstStarts.size(); ++i) {
        char line[160];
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
        Json entry = Json::object().set("burst", i + 1);
        if (match.found &&
            playedTimes.timeOf(burstStarts[i] + middle, tp) &&
            capturedTimes.timeOf(uint64_t(match.lag) + middle, tc)) {
            trips.push_back((tc - tp) * 1000.0);
            snprintf(line, sizeof line, "burst %2zu: %7.2f ms (match %.2f)\n",
                     i + 1, trips.back(), match.score);
            entry.set("found", true).set("roundTripMs", trips.back())
                .set("match", match.score);
        } else {
            snprintf(line, sizeof line, "burst %2zu: not found\n", i + 1);
            entry.set("found", false);
        }
        burstList.push(std::move(entry));
        text += line;
    }
    sig::Summary summary = sig::summarize(trips);
    if (!trips.empty()) {
        text += "round trip: median " + fixed(summary.median, 2) + " ms, min " +
                fixed(summary.min, 2) + " ms, max " + fixed(summary.max, 2) +
                " ms, spread " + fixed(summary.max - summary.min, 2) + " ms (" +
                std::to_string(trips.size()) + " of " +
                std::to_string(bursts) + " bursts found)\n";
    }
    document.set("found", trips.size()).set("count", bursts);
    document.set("roundTripMs", trips.empty() ? Json() : toJson(summary));
    if (!trips.empty()) document.set("spreadMs", summary.max - summary.min);
    show();
    if (trips.size() * 2 < bursts || trips.empty()) {
        writeErr("wasrefhost: only " + std::to_string(trips.size()) + " of " +
                 std::to_string(bursts) +
                 " bursts were found in the capture; does " +
                 endpointLabel(result.captureEndpoint) + " hear " +
                 endpointLabel(result.playbackEndpoint) + "?\n");
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

const Command kLatencyCommand = {
    "latency", "round-trip latency from a playback to a capture endpoint",
    &latencyHelp, &runLatency, true};

}  // namespace refhost

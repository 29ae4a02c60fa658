#include <algorithm>
#include <cstdio>

#include "refhost/console.h"
#include "refhost/latency.h"
#include "refhost/measure.h"
#include "refhost/test_signals.h"
#include "signal/analysis.h"
#include "signal/generate.h"

namespace refhost {

BurstPlan planBursts(size_t count, double interval, uint32_t rate) {
    BurstPlan plan;
    plan.burst = sig::makeBurst(0.5, rate, kBurstSeconds);
    size_t spacing = size_t(interval * rate);
    size_t total = size_t(kLeadSeconds * rate) + count * spacing;
    plan.played.assign(total, 0.0f);
    for (size_t i = 0; i < count; ++i) {
        size_t at = size_t(kLeadSeconds * rate) + i * spacing;
        plan.starts.push_back(at);
        std::copy(plan.burst.begin(), plan.burst.end(),
                  plan.played.begin() + long(at));
    }
    return plan;
}

namespace {

// The capture of a run and each stream's clock.
struct Heard {
    std::vector<float> captured;
    Timeline playedTimes, capturedTimes;
    sig::LagResult coarse;  // where the whole sequence lies
};

// Where in `heard` the burst that begins at `start` of the played signal
// came back, and its round trip in ms; false when it is not found.
bool findBurst(const BurstPlan& plan, const Heard& heard, size_t start,
               uint32_t rate, sig::LagResult& match, double& tripMs) {
    const std::vector<float>& burst = plan.burst;
    const long long margin = (long long)(0.03 * rate);
    long long from = (long long)start + heard.coarse.lag - margin;
    from = std::max(0LL, from);
    long long to = std::min<long long>((long long)heard.captured.size(),
                                       from + (long long)burst.size() + 2 * margin);
    if (heard.coarse.found && to - from > (long long)burst.size()) {
        match = sig::findWithin(burst, heard.captured, from,
                                to - (long long)burst.size(), 0.5);
    }
    double tp = 0, tc = 0;
    size_t middle = burst.size() / 2;
    if (!match.found || !heard.playedTimes.timeOf(start + middle, tp) ||
        !heard.capturedTimes.timeOf(uint64_t(match.lag) + middle, tc)) {
        return false;
    }
    tripMs = (tc - tp) * 1000.0;
    return true;
}

// The endpoints and formats of the run, as its header and its JSON.
void describeEndpoints(const SessionResult& result, LatencyRun& run) {
    run.header = "playback: " + endpointLabel(result.playbackEndpoint) + ", " +
                 describeFormat(result.playbackFormat) + "\n" +
                 "capture:  " + endpointLabel(result.captureEndpoint) + ", " +
                 describeFormat(result.captureFormat) + "\n";
    run.playback = toJson(result.playbackEndpoint, result.playbackFormat);
    run.capture = toJson(result.captureEndpoint, result.captureFormat);
}

// The capture decoded, both streams' clocks and where the whole sequence
// of bursts lies in the capture.
Heard hear(const SessionResult& result, const BurstPlan& plan, uint32_t rate) {
    Heard heard;
    heard.captured = decodeMono(result.captureBytes, result.captureFormat);
    heard.playedTimes = Timeline::fromSpans(result.spans, rate, result.startCounter);
    heard.capturedTimes = Timeline::fromPackets(result.packets, rate,
                                                result.startCounter, false);
    heard.coarse = sig::findLag(plan.played, heard.captured, 0, (long long)rate, 0.2);
    return heard;
}

// Burst `i`'s line and entry: not played, its round trip, or not found.
void addBurst(const BurstPlan& plan, const Heard& heard, uint32_t rate,
              size_t index, size_t i, bool wasPlayed, LatencyRun& run,
              Json& bursts) {
    char line[160];
    Json entry = Json::object().set("run", index).set("burst", i + 1);
    entry.set("played", wasPlayed);
    sig::LagResult match;
    double tripMs = 0;
    if (!wasPlayed) {
        snprintf(line, sizeof line, "burst %2zu: not played (stopped)\n", i + 1);
        entry.set("found", false).set("roundTripMs", Json()).set("match", Json());
    } else if (findBurst(plan, heard, plan.starts[i], rate, match, tripMs)) {
        run.trips.push_back(tripMs);
        snprintf(line, sizeof line, "burst %2zu: %7.2f ms (match %.2f)\n",
                 i + 1, tripMs, match.score);
        entry.set("found", true).set("roundTripMs", tripMs)
            .set("match", match.score);
    } else {
        snprintf(line, sizeof line, "burst %2zu: not found\n", i + 1);
        entry.set("found", false).set("roundTripMs", Json()).set("match", Json());
    }
    bursts.push(std::move(entry));
    run.bursts += line;
}

}  // namespace

int measureBursts(const SessionResult& result, const BurstPlan& plan,
                  size_t count, size_t index, LatencyRun& run, Json& bursts) {
    const uint32_t rate = result.playbackFormat.sampleRate;
    describeEndpoints(result, run);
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
    const Heard heard = hear(result, plan, rate);
    // Each burst near its place.
    for (size_t i = 0; i < plan.starts.size(); ++i) {
        const bool wasPlayed =
            !run.stopped || plan.starts[i] + plan.burst.size() + returnFrames <= handed;
        if (wasPlayed) ++run.played;
        addBurst(plan, heard, rate, index, i, wasPlayed, run, bursts);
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

}  // namespace refhost

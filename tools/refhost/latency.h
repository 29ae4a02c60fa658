// The latency command's bursts: the signal one run plays (planBursts) and,
// once its session has run, each burst found in the capture and its round
// trip (measureBursts), in latency_bursts.cpp. commands_latency.cpp runs
// the sessions and reports on the runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "refhost/json.h"
#include "refhost/session.h"

namespace refhost {

// Silence before the first burst.
inline constexpr double kLeadSeconds = 0.3;

// What one run plays: `count` noise bursts `interval` seconds apart after
// the lead.
struct BurstPlan {
    std::vector<float> burst;   // one burst, mono
    std::vector<size_t> starts;  // where each begins in `played`
    std::vector<float> played;   // the whole signal, mono
};
BurstPlan planBursts(size_t count, double interval, uint32_t rate);

// What one start of the two streams measured.
struct LatencyRun {
    std::string header;  // the endpoints and formats
    std::string bursts;  // a line per burst
    std::vector<double> trips;  // round trips found, ms
    size_t played = 0;          // bursts played before a Ctrl+C
    bool stopped = false;       // by Ctrl+C
    Json playback, capture;
};

// Finds each burst of `plan` in the capture of `result` (run `index` of
// `count` bursts); each burst's entry goes to `bursts`. Returns the exit
// code: a failure (reported) when the endpoints run at different rates or
// a whole run found too few bursts.
int measureBursts(const SessionResult& result, const BurstPlan& plan,
                  size_t count, size_t index, LatencyRun& run, Json& bursts);

}  // namespace refhost

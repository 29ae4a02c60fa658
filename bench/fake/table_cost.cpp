#include <windows.h>
#include <process.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bare_loop.h"
#include "clock.h"
#include "driver.h"
#include "plugin_host.h"
#include "report.h"
#include "tables.h"

namespace fakebench {
namespace {

// Waits for a round's stream to be done; false (with a line) after a
// minute, or when the driver did not start.
bool waitDone(Stream& s, const Driver& driver) {
    if (!driver.running()) {
        std::fprintf(stderr, "wasbench_fake: the driver thread did not start\n");
        return false;
    }
    if (WaitForSingleObject(s.done.Get(), 60000) == WAIT_OBJECT_0) return true;
    std::fprintf(stderr, "wasbench_fake: a round ended after %u of %u callbacks\n", s.delivered, s.doneAt);
    return false;
}

// One figure over the rounds of one loop: every value, and each round's
// median (NaN for a round that failed), so that rounds run back to back
// can be compared.
struct Figure {
    std::vector<double> values;
    std::vector<double> roundMedians;
    void addRound(const std::vector<double>& round) {
        values.insert(values.end(), round.begin(), round.end());
        roundMedians.push_back(round.empty() ? std::nan("") : summarize(round).median);
    }
};

// What the rounds of one loop gave.
struct Samples {
    Figure wallUs;  // per packet, one value per batch
    Figure cpuUs;   // per packet, one value per round
    Figure signalToCallbackUs;
    uint32_t misordered = 0;
};

// A round's figures; a failed round (nothing or not everything came)
// adds no value, and NaN as its median.
void collect(const Stream& s, bool asFastAsPossible, Samples& out) {
    out.misordered += s.misordered;
    std::vector<double> wall, cpu, signal;
    if (asFastAsPossible && s.marks.size() == s.marksWanted && s.cpuMarks.size() == 2) {
        for (size_t k = 1; k < s.marks.size(); ++k)
            wall.push_back(microseconds(s.marks[k] - s.marks[k - 1]) / s.markEvery);
        const double packets = static_cast<double>(s.markEvery) * (s.marks.size() - 1);
        cpu.push_back((s.cpuMarks[1] - s.cpuMarks[0]) / 10.0 / packets);
    } else if (!asFastAsPossible && s.delivered >= s.doneAt) {
        // The round's packets, not those that came before the driver stopped.
        signal.assign(s.signalToCallbackUs.begin(),
                      s.signalToCallbackUs.begin() + std::min<size_t>(s.doneAt, s.signalToCallbackUs.size()));
    }
    out.wallUs.addRound(wall);
    out.cpuUs.addRound(cpu);
    out.signalToCallbackUs.addRound(signal);
}

// One round of one loop on a fresh engine.
void costRound(Flow flow, bool plugin, bool asFastAsPossible, const Scale& scale, Samples& out) {
    fake::Engine engine;
    engine.keepRecords(false);
    const uint32_t packets = asFastAsPossible ? scale.warmup + scale.batches * scale.batchPackets + 1
                                              : scale.pacedPackets;
    Stream s(engine, flow, 1, packets + 16);
    if (asFastAsPossible) {
        s.firstMark = scale.warmup;
        s.markEvery = scale.batchPackets;
        s.marksWanted = scale.batches + 1;
    }
    s.doneAt = packets;
    s.asFastAsPossible = asFastAsPossible;
    if (plugin) {
        Host host;
        host.streams = {&s};
        Plugin backend(host);
        if (backend.backend() && backend.openAndStart(s)) {
            Driver driver({&s}, asFastAsPossible ? 0 : scale.pacedPeriodMs);
            waitDone(s, driver);
        }
        backend.stopAndClose(s);
        if (backend.backend()) kvosoundbackend_waitForClosedDevices(backend.backend());
    } else {
        was::CriticalSection hostLock;
        BareLoop loop(s, hostLock);
        if (loop.started()) {
            Driver driver({&s}, asFastAsPossible ? 0 : scale.pacedPeriodMs);
            waitDone(s, driver);
        }
    }  // the loop has ended
    collect(s, asFastAsPossible, out);
}

// The same-round ratios plug-in / bare (rounds run back to back): their
// median, which the target is read on, and their range.
Summary sameRoundRatios(const Figure& bare, const Figure& plugin) {
    std::vector<double> ratios;
    for (size_t r = 0; r < std::min(bare.roundMedians.size(), plugin.roundMedians.size()); ++r)
        if (bare.roundMedians[r] > 0 && !std::isnan(plugin.roundMedians[r]))
            ratios.push_back(plugin.roundMedians[r] / bare.roundMedians[r]);
    return summarize(ratios);
}

// One row of the table: a figure of both loops and their same-round ratio.
void addCostRow(Table& table, const std::string& figure, const Figure& bare, const Figure& plugin) {
    const Summary sb = summarize(bare.values), sp = summarize(plugin.values);
    const Summary ratio = sameRoundRatios(bare, plugin);
    // A bare figure of 0 (no CPU tick in a short round) has no ratio.
    const bool none = sb.count != 0 && sp.count != 0 && ratio.count == 0;
    table.add({figure, std::to_string(sb.count) + "/" + std::to_string(sp.count),
               cell(sb, &Summary::median, 1), cell(sb, &Summary::p99, 1),
               cell(sp, &Summary::median, 1), cell(sp, &Summary::p99, 1),
               none ? "n/a"
                    : cell(ratio, &Summary::median, 2) + " [" + fixed(ratio.min, 2) + "-" +
                          fixed(ratio.max, 2) + "]",
               // Judged on the ratio as printed.
               ratio.count == 0 ? "n/a" : (std::round(ratio.median * 100) <= 110 ? "met" : "missed")});
}

// The rounds of one direction and mode, alternating bare, plug-in, plug-in,
// bare, ...; their rows. Returns the capture packets that came out of order.
uint32_t measureCost(Table& table, Flow flow, bool asFast, const Scale& scale) {
    Samples bare, plugin;
    for (int round = 0; round < scale.costRounds; ++round) {
        const bool pluginFirst = round % 2 == 1;
        costRound(flow, pluginFirst, asFast, scale, pluginFirst ? plugin : bare);
        costRound(flow, !pluginFirst, asFast, scale, pluginFirst ? bare : plugin);
    }
    const std::string unit = flow == Flow::Capture ? "packet" : "span";
    const std::string name = flow == Flow::Capture ? "capture" : "playback";
    if (asFast) {
        addCostRow(table, name + ", as fast as possible: wall us/" + unit, bare.wallUs, plugin.wallUs);
        addCostRow(table, name + ", as fast as possible: thread CPU us/" + unit, bare.cpuUs, plugin.cpuUs);
    } else {
        addCostRow(table, name + ", every " + std::to_string(scale.pacedPeriodMs) + " ms: signal to callback us",
                   bare.signalToCallbackUs, plugin.signalToCallbackUs);
    }
    return bare.misordered + plugin.misordered;
}

}  // namespace

void tableCost(const Scale& scale) {
    say("1. Cost per capture packet and per playback span: the plug-in against a bare loop on the same fake");
    say("   (as fast as possible: the driver queues the next packet when the loop found nothing left;");
    say("   every " + std::to_string(scale.pacedPeriodMs) +
        " ms: the driver's signal to the host's callback; wall: per batch of " +
        std::to_string(scale.batchPackets) + ", CPU: the loop thread's, per round of " +
        std::to_string(scale.batches * scale.batchPackets) + ";");
    say("   ratio: plug-in / bare of the medians of rounds run back to back, the median over " +
        std::to_string(scale.costRounds) + " round pairs [min-max])");
    Table table({"figure", "count bare/plug-in", "bare median", "bare p99", "plug-in median",
                 "plug-in p99", "ratio [range]", "target <= 1.10"});
    uint32_t misordered = 0;
    for (Flow flow : {Flow::Capture, Flow::Playback})
        for (bool asFast : {true, false}) misordered += measureCost(table, flow, asFast, scale);
    table.print();
    if (misordered != 0) {
        say("   " + std::to_string(misordered) + " capture packet(s) arrived out of order or altered");
        ++gMissing;
    }
    say("");
}

}  // namespace fakebench

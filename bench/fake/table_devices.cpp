/*
 * Measures how well packets reach the host as more capture devices run at once. tableDevices runs
 * 1, 8 and 64 devices on one plug-in backend, then 64 bare loops. For each, runDevices builds a
 * fresh engine and streams, has a Driver feed them and ends the loops before it reads the streams'
 * plain, unsynchronized host fields. The streams hold delays in microseconds, DeviceRun in
 * milliseconds.
 */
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

// What one run of many devices gave.
struct DeviceRun {
    // Every device or loop started; whether all packets arrived is judged from the counts below.
    bool ok = false;
    uint64_t expected = 0;   // packets queued
    uint64_t delivered = 0;  // capture callbacks
    uint32_t misordered = 0;
    std::vector<double> signalMs, releaseMs;
};

// `count` capture devices fed every kDevicePeriodMs, on one backend of the
// plug-in or on bare loops that share one host lock; once every packet is
// queued the devices get 2 s to deliver the last ones.
DeviceRun runDevices(int count, bool plugin, const Scale& scale) {
    // Also each stream's capacity, at which feed() stops: 10 s at 10 ms gives 1000 packets, a
    // quick run's 0.5 s gives 50.
    const uint32_t packets = static_cast<uint32_t>(scale.deviceSeconds * 1000 / kDevicePeriodMs);
    fake::Engine engine;
    engine.keepRecords(false);
    std::vector<std::unique_ptr<Stream>> streams;
    Host host;
    for (int i = 0; i < count; ++i) {
        streams.push_back(std::make_unique<Stream>(engine, Flow::Capture, i + 1, packets));
        streams.back()->doneAt = packets;
        // Index i holds context id i + 1, the order Host::streams expects.
        host.streams.push_back(streams.back().get());
    }
    // The driver lives only inside this call, so it is gone before a device is stopped or a loop
    // destroyed.
    auto feedAll = [&] {
        Driver driver(host.streams, kDevicePeriodMs);
        driver.waitQueued(static_cast<DWORD>(scale.deviceSeconds * 1000) + 30000);
        // One deadline for all devices: 64 silent ones cost 2 s together, not 2 s each.
        const int64_t deadline = now() + static_cast<int64_t>(qpcFrequency() * 2);
        for (auto& s : streams) {
            const int64_t left = deadline - now();
            // Past the deadline this only polls. A timeout needs no handling here, as it shows up
            // as delivered below expected.
            WaitForSingleObject(s->done.Get(), left > 0 ? DWORD(left * 1000 / qpcFrequency()) : 0);
        }
    };
    DeviceRun run;
    if (plugin) {
        Plugin backend(host);
        run.ok = backend.backend() != nullptr;
        // The && skips the remaining devices after a failure, and all of them when there is no
        // backend.
        for (auto& s : streams) run.ok = run.ok && backend.openAndStart(*s);
        if (run.ok) feedAll();
        for (auto& s : streams) backend.stopAndClose(*s);
        if (backend.backend()) kvosoundbackend_waitForClosedDevices(backend.backend());
    } else {
        was::CriticalSection hostLock;
        // Declared after hostLock, so the loops are destroyed while the lock they share still
        // exists.
        std::vector<std::unique_ptr<BareLoop>> loops;
        run.ok = true;
        for (auto& s : streams) {
            loops.push_back(std::make_unique<BareLoop>(*s, hostLock));
            run.ok = run.ok && loops.back()->started();
        }
        if (run.ok) feedAll();
    }  // every loop has ended
    for (auto& s : streams) {
        run.expected += s->queued.load();
        run.delivered += s->delivered;
        run.misordered += s->misordered;
        for (float us : s->signalToCallbackUs) run.signalMs.push_back(us / 1000.0);
        for (float us : s->releaseToCallbackUs) run.releaseMs.push_back(us / 1000.0);
    }
    // Without delays the row's cells read "missing" and raise gMissing, so a failed start also
    // fails the program.
    if (!run.ok) run.signalMs.clear(), run.releaseMs.clear();
    return run;
}

}  // namespace

void tableDevices(const Scale& scale) {
    say("2. Capture devices, each signalled every " + std::to_string(kDevicePeriodMs) + " ms for " +
        fixed(scale.deviceSeconds, 1) + " s: callbacks delivered, the driver's signal to the host's");
    say("   callback, the packet's ReleaseBuffer to the callback (the DSP lock taken), in ms; the last");
    say("   row is the same on bare loops sharing one host lock, for reference");
    Table table({"devices", "expected", "delivered", "signal median", "p99", "max", "release median",
                 "p99", "max", "over 10 ms", "target: all, none over"});
    for (auto [count, plugin] : {std::pair{1, true}, {8, true}, {64, true}, {64, false}}) {
        const DeviceRun run = runDevices(count, plugin, scale);
        const Summary signal = summarize(run.signalMs), release = summarize(run.releaseMs);
        const size_t over = static_cast<size_t>(std::count_if(
            run.signalMs.begin(), run.signalMs.end(), [](double v) { return v > kDevicePeriodMs; }));
        // run.ok is needed: when nothing started, 0 expected equals 0 delivered and would pass.
        const bool met = run.ok && run.expected == run.delivered && run.misordered == 0 && over == 0;
        table.add({std::to_string(count) + (plugin ? "" : ", bare loops"), std::to_string(run.expected),
                   std::to_string(run.delivered), cell(signal, &Summary::median, 3),
                   cell(signal, &Summary::p99, 3), cell(signal, &Summary::max, 3),
                   cell(release, &Summary::median, 3), cell(release, &Summary::p99, 3),
                   cell(release, &Summary::max, 3), std::to_string(over),
                   plugin ? (met ? "met" : "missed") : ""});
        if (run.misordered != 0) {
            say("   " + std::to_string(count) + " devices: " + std::to_string(run.misordered) +
                " packet(s) out of order or altered");
            // Raised once per row, however many packets were wrong.
            ++gMissing;
        }
    }
    table.print();
    say("");
}

}  // namespace fakebench

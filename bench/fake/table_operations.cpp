/*
 * Times single backend operations on an engine where no packet is ever queued. Each run
 * initializes a backend, lists the playback endpoints, opens, starts and closes the one
 * microphone, waits for closed devices and finalizes; then one Sleeper wake is timed for
 * reference. The Rig is shared by all runs and has to outlive each backend, which is handed
 * pointers into it. A failed step adds no value to Latencies, so the counts of the rows can
 * differ.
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

// closeDevice wakes the deletion worker with SetEvent on the event it
// waits on; the same on its own, for reference: a thread that waits on a
// manual-reset event, resets it and answers.
class Sleeper {
public:
    Sleeper()
        : wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          woke_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        // Started in the body, when all three events exist, because the thread reads them at once.
        thread_.Reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Sleeper::entry, this, 0, nullptr)));
    }
    ~Sleeper() {
        SetEvent(stop_.Get());
        // The thread has to end before the event handles it waits on are destroyed with the
        // members.
        if (thread_) WaitForSingleObject(thread_.Get(), INFINITE);
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // The SetEvent call's own time, in ticks; then waits for the answer.
    int64_t wake() {
        // Without a thread nobody would set woke_, and the wait below would never return.
        if (!thread_) return -1;
        const int64_t start = now();
        SetEvent(wake_.Get());
        const int64_t took = now() - start;
        // The answer also tells that wake_ has been reset, so the next call again signals an
        // unsignalled event.
        WaitForSingleObject(woke_.Get(), INFINITE);
        return took;
    }

private:
    static unsigned __stdcall entry(void* self) {
        auto& sleeper = *static_cast<Sleeper*>(self);
        // stop_ comes first because the lowest signalled index is reported: it wins when both are
        // set. A failed wait ends the loop too.
        const HANDLE waits[2] = {sleeper.stop_.Get(), sleeper.wake_.Get()};
        while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            // Reset before answering. The other way round, the next wake() could set the event
            // just before this reset wiped it out, and then wait forever.
            ResetEvent(sleeper.wake_.Get());
            SetEvent(sleeper.woke_.Get());
        }
        return 0;
    }

    was::Handle wake_, woke_, stop_, thread_;
};

// The context is the caller's uint32_t counter, raised once per device listed.
void collectDevice(const SoundDeviceInfo*, void* context) { ++*static_cast<uint32_t*>(context); }

// Milliseconds since `start` (performance counter ticks).
double msSince(int64_t start) { return microseconds(now() - start) / 1000; }

// The latencies of every run, in ms.
struct Latencies {
    std::vector<double> openStart, close, waitClosed, initFinal, enumerate, wakes;
};

// The engine of the table: one capture endpoint, and the playback endpoints
// enumDevices lists.
struct Rig {
    // Declared before mic, so it is destroyed after the stream that has its endpoint on it.
    fake::Engine engine;
    std::unique_ptr<Stream> mic;
    Host host;
    SoundBackendCallbacks callbacks{};

    Rig() {
        engine.keepRecords(false);
        // Nothing feeds this stream, so a capacity of one packet is enough.
        mic = std::make_unique<Stream>(engine, Flow::Capture, 1, 1);
        for (uint32_t i = 0; i < kEnumeratedEndpoints; ++i)
            engine.addEndpoint({.id = L"{0.0.0.00000000}.{fake-speakers-" + std::to_wstring(i) + L"}",
                                .name = L"Speakers " + std::to_wstring(i)});
        host.streams = {mic.get()};
        callbacks.hostContext = &host;
        callbacks.logCallback = &onLog;
    }
};

void timeEnumeration(void* backend, Latencies& out) {
    uint32_t listed = 0;
    const int64_t start = now();
    const int32_t code =
        kvosoundbackend_enumDevices(backend, DEVICE_DIRECTION_PLAYBACK, &collectDevice, &listed);
    // Read before the check, so that printing an error is not timed.
    const double ms = msSince(start);
    // A list that succeeds but does not have the Rig's 16 endpoints is dropped without a line;
    // only the row's count shows it.
    if (Plugin::check("enumDevices", code) && listed == kEnumeratedEndpoints) out.enumerate.push_back(ms);
}

// openDevice + startDevice, then closeDevice of the running device, under the
// DSP lock taken before the clocks start.
void timeOpenAndClose(void* backend, const Stream& mic, Latencies& out) {
    // Held across both timings and released on return, so kvosoundbackend_waitForClosedDevices is
    // later called without the lock.
    Plugin::Hold hold(backend);
    uint32_t channels = 0, bits = 0, rate = 0, mask = 0;
    int64_t start = now();
    int32_t code = kvosoundbackend_openDevice(backend, DEVICE_DIRECTION_CAPTURE, mic.idUtf8.c_str(),
                                              mic.contextId, &channels, &bits, &rate, &mask);
    if (code == BACKEND_OK)
        code = kvosoundbackend_startDevice(backend, DEVICE_DIRECTION_CAPTURE, mic.idUtf8.c_str(),
                                           mic.contextId);
    double ms = msSince(start);
    if (Plugin::check("open and start", code)) out.openStart.push_back(ms);
    start = now();
    // Called without stopDevice first, unlike Plugin::stopAndClose, so the figure is for closing a
    // device that still runs.
    code = kvosoundbackend_closeDevice(backend, DEVICE_DIRECTION_CAPTURE, mic.idUtf8.c_str(), mic.contextId);
    ms = msSince(start);
    if (Plugin::check("closeDevice", code)) out.close.push_back(ms);
}

// One run: initialize, the operations, finalize. False when initialize failed.
bool timeOneRun(Rig& rig, Latencies& out) {
    void* backend = nullptr;
    int64_t start = now();
    if (!Plugin::check("initialize", kvosoundbackend_initialize(&backend, &rig.callbacks))) return false;
    // Kept in ticks and added to finalize's below, which leaves out the operations between. With a
    // 10 MHz counter, 30000 + 20000 ticks give 5 ms.
    const int64_t initialized = now() - start;

    timeEnumeration(backend, out);
    timeOpenAndClose(backend, *rig.mic, out);

    start = now();
    kvosoundbackend_waitForClosedDevices(backend);
    out.waitClosed.push_back(msSince(start));

    start = now();
    kvosoundbackend_finalize(backend);
    out.initFinal.push_back(microseconds(initialized + (now() - start)) / 1000);
    return true;
}

void printOperations(const Latencies& l) {
    Table table({"operation", "count", "median", "p99", "target"});
    auto row = [&](const std::string& name, const std::vector<double>& values, const std::string& target) {
        const Summary s = summarize(values);
        table.add({name, std::to_string(s.count), cell(s, &Summary::median, 3), cell(s, &Summary::p99, 3),
                   target});
    };
    const Summary closing = summarize(l.close);
    // Judged on the unrounded median: 0.09996 prints as 0.100 and is still met. Without any value
    // the target is n/a, while the row's cells count as missing.
    row("closeDevice, running device", l.close,
        closing.count == 0 ? "n/a" : (closing.median < 0.1 ? "median < 0.1: met" : "median < 0.1: missed"));
    row("waitForClosedDevices, after it", l.waitClosed, "");
    row("openDevice + startDevice", l.openStart, "");
    row("initialize + finalize", l.initFinal, "");
    row("enumDevices, " + std::to_string(kEnumeratedEndpoints) + " endpoints", l.enumerate, "");
    row("reference: SetEvent waking a waiting thread", l.wakes, "(closeDevice makes one)");
    table.print();
}

}  // namespace

void tableOperations(const Scale& scale) {
    say("3. Operation latencies in ms (the entry points' own time; device operations under the DSP lock,");
    say("   which the host took before the clock started; the device runs with no packets coming)");
    Rig rig;
    Sleeper sleeper;
    Latencies latencies;
    for (int run = 0; run < scale.operationRuns; ++run) {
        // A failed initialize ends the repetitions, but what earlier runs gave is still printed.
        if (!timeOneRun(rig, latencies)) break;
        const int64_t woken = sleeper.wake();
        if (woken >= 0) latencies.wakes.push_back(microseconds(woken) / 1000);
    }
    printOperations(latencies);
    say("");
}

}  // namespace fakebench

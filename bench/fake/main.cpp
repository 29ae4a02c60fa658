// wasbench_fake: the plug-in on the fake engine (fakeengine), no audio
// server, linked from the plug-in's own code as the behaviour tests are.
// A driver thread of the benchmark feeds the fake endpoints; the host's
// callbacks stamp what they get. Three tables:
//
//   1. The cost per capture packet and per playback span, the plug-in
//      against a bare loop on the same fake: a thread of the benchmark's own
//      that makes the WASAPI calls the plug-in's loop makes (capture: wait,
//      GetNextPacketSize, GetBuffer, copy to a heap buffer, ReleaseBuffer,
//      the host callback under a lock; playback: GetCurrentPadding, the host
//      fills the free frames under the lock, GetBuffer, copy, ReleaseBuffer)
//      and calls the same host callbacks. The fake is fed as fast as the
//      loop takes packets (the driver queues the next packet, or span, when
//      the loop found nothing left: wall time and the loop thread's CPU per
//      packet), and at a set period (the time from the driver's signal to
//      the host's callback). Rounds alternate bare, plug-in, plug-in,
//      bare, ...; the ratio is read on rounds run back to back.
//   2. 1, 8 and 64 capture devices of one backend at a 10 ms period:
//      callbacks delivered against packets queued, the time from the
//      driver's signal to the host's callback, and from the packet's
//      ReleaseBuffer to the callback (what the device thread spent taking
//      the DSP lock, and the little around it); the same 64 streams on
//      bare loops sharing one host lock, for reference.
//   3. Operation latencies: openDevice + startDevice, closeDevice of a
//      running device, waitForClosedDevices after it, initialize +
//      finalize, enumDevices over 16 endpoints; a lone SetEvent waking a
//      thread, for reference.
//
// Figures are medians and 99th percentiles over the counts printed beside
// them; targets are printed, never enforced. The program fails only when a
// run fails or a figure could not be measured.
//
//   wasbench_fake.exe [--quick] [--part 1|2|3]
//
// The files, one subject each: scale.h (how much a run measures), clock,
// report (cells, tables, missing figures), stream.h and host_work.cpp (a
// fake endpoint and the host's work on it), driver.h (the feeding thread),
// plugin_host (the plug-in as a host drives it), bare_loop.h (the loop
// without the plug-in), table_cost, table_devices, table_operations.
#include <windows.h>

#include <cstring>
#include <string>

#include "crashguard/crash_guard.h"
#include "raii/raii.h"
#include "report.h"
#include "scale.h"
#include "tables.h"

using namespace fakebench;

int main(int argc, char** argv) {
    test::installCrashGuard();
    Scale scale = kFull;
    int part = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            scale = kQuick;
        } else if (arg == "--part" && i + 1 < argc && std::strlen(argv[i + 1]) == 1 &&
                   argv[i + 1][0] >= '1' && argv[i + 1][0] <= '3') {
            part = argv[++i][0] - '0';
        } else {
            std::fprintf(stderr, "usage: wasbench_fake.exe [--quick] [--part 1|2|3]\n");
            return 2;
        }
    }
    // COM for the benchmark's own thread, as a host has it.
    was::ComApartment apartment(COINIT_MULTITHREADED);
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    say(std::string("wasbench_fake: the plug-in on the fake engine, ") +
        (scale.costRounds == kQuick.costRounds ? "quick" : "full") + " run, " +
        std::to_string(system.dwNumberOfProcessors) + " processors");
    say("");
    if (part == 0 || part == 1) tableCost(scale);
    if (part == 0 || part == 2) tableDevices(scale);
    if (part == 0 || part == 3) tableOperations(scale);
    if (gMissing != 0) {
        say("wasbench_fake: " + std::to_string(gMissing) + " figure(s) missing");
        return 1;
    }
    say("wasbench_fake: every figure measured");
    return 0;
}

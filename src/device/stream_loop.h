// StreamLoopContext: a DeviceContext whose running stream is the one stream
// loop (runLoop), with what the loop offers a direction: the packet reader
// of a capture client and the host section under the DSP lock. Capture,
// playback and the echo reference derive from it; each gives its policy
// and texts in a LoopTable (below) and services the endpoint in
// serviceStream. Everything here runs on the device thread: getCaptureClient
// inside openStream, the rest inside runStream, without the context's lock
// (device_context.h).
//
// Each round services the endpoint (serviceStream: drain every ready
// packet, or fill every free frame), then waits for commandEvent_ or
// audioEvent_ (the endpoint's event, or the echo timer) with the long
// time-out. The host is called only inside underDspLock, which takes the
// DSP lock by trying (dsp_acquisition.h) and goes no further once a stop
// was requested.
#pragma once

#include <windows.h>
#include <audioclient.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/platform.h"
#include "core/raii.h"
#include "core/thread_mark.h"
#include "device/device_context.h"
#include "device/dsp_acquisition.h"
#include "sound_backend.h"

namespace was {

// What the stream loop does when its wait fails.
enum class WaitFailure {
    FailStream,     // the stream fails with LoopPolicy::waitFailureCode
    GoOn,           // the next round begins at once
    PauseThenGoOn,  // after a pause on the command event (no spin)
};

// The loop's decisions.
struct LoopPolicy {
    // Time-outs of the long wait in a row (an audio event resets the count)
    // that fail the stream with waitFailureCode; 0: they are only reported.
    uint8_t timeoutsBeforeFailure;
    WaitFailure onWaitFailure;
    int32_t waitFailureCode;
    // The DSP lock's "looped N times" line after this many attempts
    // (DspWaitNames::attemptLimit).
    unsigned dspAttemptLimit;
    // A host section under the DSP lock longer than this is reported.
    int64_t sectionBudgetMs;
    // Whether a failed GetNextPacketSize fails the stream (logged) or
    // counts as no packet (not logged).
    bool packetSizeFailureFails;
};

// The loop's log lines, each written as the direction's tag, the text and
// what the comment says follows it.
struct LoopTexts {
    const char* tag;  // "[Capture] ": in front of every line but the DSP lock's
    // The long wait: each line is followed by the wait's result.
    const char* waitExceeded;
    const char* waitFailed;
    // Start of the DSP lock's lines, tag included (DspWaitNames::linePrefix).
    const char* dspWait;
    // Followed by the milliseconds of a section longer than its budget.
    const char* sectionLong;
    // Packets (capture and echo): the lines of readPacket(); null for a
    // direction without packets.
    const char* packetTooLarge;  // GetNextPacketSize above ten seconds
    const char* framesTooLarge;  // GetBuffer above ten seconds
    const char* framesMismatch;  // followed by "<frames> <packet length>"
    const char* packetDropped;   // followed by "<frames> frames dropped"
};

// What one direction's loop decides and what it logs; each direction
// (capture, playback, echo) writes one of its own.
struct LoopTable {
    LoopPolicy policy;
    LoopTexts texts;
};

class StreamLoopContext : public DeviceContext {
public:
    using DeviceContext::DeviceContext;

protected:
    enum class Round { Wait, Stop, Failed };
    // One round of service; on Failed, *code holds the stream's result.
    virtual Round serviceStream(int32_t* code) = 0;
    // The loop itself, run by runStream. Without an audioEvent_ it waits on
    // commandEvent_ alone for pauseMs each round, reporting nothing;
    // pauseMs is also the pause of WaitFailure::PauseThenGoOn.
    int32_t runLoop(const LoopTable& table, DWORD pauseMs = 0);

    // One packet of a capture client, copied to the C heap. The endpoint
    // buffer goes back before anything else happens, also when the copy
    // could not be had.
    struct Packet {
        HeapBlock copy;   // the newest `bytes` bytes, zeros for a silent packet
        UINT32 frames = 0;
        size_t bytes = 0;
    };
    enum class PacketRead { None, Ready, Dropped, Failed };
    // The capture client of an initialised stream (capture and echo); the
    // failure logged with `tag`.
    int32_t getCaptureClient(const char* tag, ComRef<IAudioCaptureClient>* client);
    // keepBytes: at most this many of the newest bytes are copied.
    PacketRead readPacket(IAudioCaptureClient* client, const LoopTable& table,
                          size_t keepBytes, Packet* packet, int32_t* code);

    // Takes the DSP lock (acquireDspLock), runs `work` under it, reports a
    // section longer than the policy's budget, releases the lock. False
    // when a stop came first (work did not run).
    template <class Work>
    bool underDspLock(const LoopTable& table, Work&& work) {
        if (!lockForHostSection(table)) return false;
        // Released also when work throws: the thread then ends, and the
        // lock must not stay with it.
        DspRelease release(*backend());
        const int64_t start = performanceCounter();
        {
            const MarkFlag section(&ThreadMark::inHostSection);
            work();
        }
        reportHostSection(table, start);
        return true;
    }

    using DeviceContext::log;
    // A line with the direction's tag in front.
    void log(const LoopTable& table, const std::string& message,
             LogLevel level) const {
        log(table.texts.tag + message, level);
    }

private:
    bool lockForHostSection(const LoopTable& table);
    // The "inner loop lasted" line when the section took too long.
    void reportHostSection(const LoopTable& table, int64_t start);
};

}  // namespace was

// What one direction's stream loop (DeviceContext::runLoop, stream_loop.cpp)
// decides and what it logs. Each direction (capture, playback, echo) writes
// one LoopTable of its own, its policy apart from its texts.
#pragma once

#include <cstdint>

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

struct LoopTable {
    LoopPolicy policy;
    LoopTexts texts;
};

}  // namespace was

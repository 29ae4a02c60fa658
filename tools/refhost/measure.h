// Dating audio frames by their callbacks, and the round-trip latency from
// the playback stream to the capture stream.
//
// A played frame is dated when the playback callback hands it over: the
// callback's time plus its distance from the start of the span. A captured
// frame is dated back from the capture callback that delivered it by its
// distance from the end of the packet. The round trip of a frame is the
// difference: what a host sees between giving a frame to the plug-in and
// getting it back, frame by frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "refhost/session.h"
#include "refhost/svg.h"

namespace refhost {

class Timeline {
public:
    // Chunks of a played stream: one per span with frames.
    static Timeline fromSpans(const std::vector<SpanInfo>& spans,
                              uint32_t rate, int64_t originCounter);
    // Chunks of a captured stream, or of its echo records (echo = true).
    static Timeline fromPackets(const std::vector<PacketInfo>& packets,
                                uint32_t rate, int64_t originCounter,
                                bool echo);

    // Seconds since the origin at which frame `index` was handed over or
    // received, on the stream's own clock: frames follow each other at the
    // sample rate from the stream's anchor, the median over all chunks of
    // (chunk time - chunk position / rate). A late callback thus does not
    // move its frames; audio that a stream lost or repeated moves all
    // later frames. False when the stream has no such frame.
    bool timeOf(uint64_t index, double& seconds) const;
    // The same for one chunk's own callback time.
    bool chunkTimeOf(uint64_t index, double& seconds) const;
    uint64_t frames() const { return total_; }
    double anchor() const { return anchor_; }
    // Callback times: how far each chunk's own time lies from the anchor,
    // in seconds (positive: late).
    sig::Summary lateness() const;
    // `mono` (the stream's samples) as one picture segment on the stream's
    // clock.
    std::vector<WaveSegment> segments(const std::vector<float>& mono) const;

private:
    struct Chunk {
        double start;  // time of the chunk's first frame
        uint64_t first;
        uint32_t count;
    };
    std::vector<Chunk> chunks_;
    void computeAnchor();
    uint64_t total_ = 0;
    uint32_t rate_ = 1;
    double anchor_ = 0.0;
};

struct LatencyFigure {
    bool found = false;
    long long lagFrames = 0;  // captured index = played index + lag
    double score = 0.0;       // cross-correlation match of the whole signal
    double seconds = 0.0;     // round trip on the two streams' clocks
    // The signal cut in 100 ms pieces, each found on its own near the lag:
    // pieces found, and the spread of their round trips. A dropout or a
    // repeat on the way shows as pieces at other lags.
    size_t pieces = 0, piecesFound = 0;
    double pieceMinSeconds = 0.0, pieceMaxSeconds = 0.0;
};

// The round trip of the played signal (mono, indices of the played stream)
// found in the captured stream (mono), both at `rate`; the lag is searched
// from `minLagSeconds` to `maxLagSeconds`.
LatencyFigure measureLatency(const std::vector<float>& played,
                             const Timeline& playedTimes,
                             const std::vector<float>& captured,
                             const Timeline& capturedTimes, uint32_t rate,
                             double maxLagSeconds, double minLagSeconds = 0.0);

// Decodes captured bytes of `format` into mono floats.
std::vector<float> decodeMono(const std::vector<uint8_t>& bytes,
                              const AudioFormat& format);

}  // namespace refhost

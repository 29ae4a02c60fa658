/*
 * Turns callback records into timelines of audio frames and measures the delay between two of
 * them. fromSpans and fromPackets reduce their records to chunks and end with computeAnchor, whose
 * result timeOf, lateness, segments and measureLatency build on. measureLatency adds the lag found
 * by correlating the samples to the distance between the two anchors, then repeats the search on
 * short pieces. Both timelines need the same origin counter, or their anchors cannot be compared.
 */
#include "refhost/measure.h"

#include <algorithm>

#include "signal/analysis.h"

namespace refhost {

Timeline Timeline::fromSpans(const std::vector<SpanInfo>& spans, uint32_t rate,
                             int64_t originCounter) {
    Timeline timeline;
    // A rate of zero becomes 1 because rate_ is a divisor throughout the class.
    timeline.rate_ = rate ? rate : 1;
    const double origin = counterSeconds(originCounter);
    for (const SpanInfo& span : spans) {
        // Without empty chunks, the first indices rise strictly, as the binary search in
        // chunkTimeOf expects.
        if (span.written == 0) continue;
        timeline.chunks_.push_back(
            {counterSeconds(span.counter) - origin, timeline.total_, span.written});
        timeline.total_ += span.written;
    }
    timeline.computeAnchor();
    return timeline;
}

Timeline Timeline::fromPackets(const std::vector<PacketInfo>& packets,
                               uint32_t rate, int64_t originCounter,
                               bool echo) {
    Timeline timeline;
    timeline.rate_ = rate ? rate : 1;
    const double origin = counterSeconds(originCounter);
    for (const PacketInfo& packet : packets) {
        // Dropped packets, and in echo mode packets without a usable echo, count as zero frames,
        // so indices run over the kept frames only.
        uint32_t count = echo ? (packet.hasEcho && !packet.echoDropped
                                     ? packet.echoFrames : 0)
                              : (packet.dropped ? 0 : packet.frames);
        if (count == 0) continue;
        // The callback's time marks the end of the packet: 480 frames at 48000 Hz delivered at
        // 1.000 s start at 0.990 s.
        double end = counterSeconds(packet.counter) - origin;
        timeline.chunks_.push_back(
            {end - double(count) / timeline.rate_, timeline.total_, count});
        timeline.total_ += count;
    }
    timeline.computeAnchor();
    return timeline;
}

void Timeline::computeAnchor() {
    std::vector<double> offsets;
    for (const Chunk& chunk : chunks_) {
        // Each chunk gives its own estimate of when frame 0 took place. At 48000 Hz a chunk
        // starting at 2.012 s with first frame 96000 gives 0.012 s.
        offsets.push_back(chunk.start - double(chunk.first) / rate_);
    }
    anchor_ = sig::summarize(offsets).median;
}

sig::Summary Timeline::lateness() const {
    std::vector<double> offsets;
    for (const Chunk& chunk : chunks_) {
        offsets.push_back(chunk.start - double(chunk.first) / rate_ - anchor_);
    }
    return sig::summarize(offsets);
}

bool Timeline::timeOf(uint64_t index, double& seconds) const {
    if (index >= total_) return false;
    seconds = anchor_ + double(index) / rate_;
    return true;
}

bool Timeline::chunkTimeOf(uint64_t index, double& seconds) const {
    if (index >= total_ || chunks_.empty()) return false;
    // Finds the first chunk that begins after the index; the one before it holds the frame. With
    // chunks at 0, 480 and 960, index 500 finds 960 and steps back to 480, 20 frames in. The first
    // chunk begins at 0, so there is always one to step back to.
    auto it = std::upper_bound(
        chunks_.begin(), chunks_.end(), index,
        [](uint64_t value, const Chunk& chunk) { return value < chunk.first; });
    const Chunk& chunk = *(it - 1);
    seconds = chunk.start + double(index - chunk.first) / rate_;
    return true;
}

std::vector<WaveSegment> Timeline::segments(const std::vector<float>& mono) const {
    std::vector<WaveSegment> result;
    if (mono.empty() || chunks_.empty()) return result;
    WaveSegment segment;
    segment.start = anchor_;
    segment.rate = rate_;
    // Borrows the caller's buffer: `mono` must stay alive and unchanged in size while the segment
    // is in use.
    segment.samples = mono.data();
    segment.count = size_t(std::min<uint64_t>(total_, mono.size()));
    result.push_back(segment);
    return result;
}

LatencyFigure measureLatency(const std::vector<float>& played,
                             const Timeline& playedTimes,
                             const std::vector<float>& captured,
                             const Timeline& capturedTimes, uint32_t rate,
                             double maxLagSeconds, double minLagSeconds) {
    LatencyFigure figure;
    sig::LagResult lag = sig::findLag(played, captured,
                                      (long long)(minLagSeconds * rate),
                                      (long long)(maxLagSeconds * rate));
    // Filled in before the test, so the score is reported even when no lag was accepted.
    figure.lagFrames = lag.lag;
    figure.score = lag.score;
    if (!lag.found || playedTimes.frames() == 0 || capturedTimes.frames() == 0) {
        return figure;
    }
    figure.found = true;
    // The lag counts frames, while the streams may have started at different times. A lag of 480
    // at 48000 Hz is 10 ms; with the capture anchor 5 ms after the playback anchor the round trip
    // is 15 ms.
    const double clocks = capturedTimes.anchor() - playedTimes.anchor();
    figure.seconds = clocks + double(lag.lag) / rate;

    size_t first = 0, last = 0;
    if (!sig::activeRegion(played, 0.01f, first, last)) return figure;
    const size_t piece = std::max<size_t>(rate / 10, 16);
    const long long margin = (long long)(0.06 * rate);
    std::vector<double> trips;
    // `last` is taken as the index of the final active frame, so a piece may end exactly on it; a
    // shorter remainder is left out.
    for (size_t at = first; at + piece <= last + 1; at += piece) {
        ++figure.pieces;
        const sig::Samples reference(played.data() + at, piece);
        // A near-silent piece has nothing to correlate; it counts in `pieces` but not in
        // `piecesFound`.
        if (sig::rms(reference) < 0.01) continue;
        const long long expected = (long long)at + lag.lag;
        sig::LagResult local = sig::findWithin(reference, captured,
                                               expected - margin,
                                               expected + margin, 0.5);
        if (!local.found) continue;
        ++figure.piecesFound;
        // The search returns a position in the captured stream for a reference that starts at its
        // own frame 0, so the piece's place in the played signal is taken off again.
        long long pieceLag = local.lag - (long long)at;
        trips.push_back(clocks + double(pieceLag) / rate);
    }
    if (!trips.empty()) {
        sig::Summary summary = sig::summarize(trips);
        figure.pieceMinSeconds = summary.min;
        figure.pieceMaxSeconds = summary.max;
    }
    return figure;
}

std::vector<float> decodeMono(const std::vector<uint8_t>& bytes,
                              const AudioFormat& format) {
    if (!format.valid() || format.blockAlign() == 0) return {};
    // Integer division drops an incomplete last frame: 10 bytes with a block of 4 give 2 frames.
    size_t frames = bytes.size() / format.blockAlign();
    std::vector<float> samples(frames * format.channels);
    decodeSamples(bytes.data(), format.type, samples.size(), samples.data());
    return sig::mixToMono(samples.data(), frames, format.channels);
}

}  // namespace refhost

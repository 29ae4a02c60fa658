// The demo's figures: its streams dated, the round trips, the callbacks'
// figures, the packets' counts and the dropouts inside the signal.
#include "refhost/demo.h"

namespace refhost {

namespace {

void countPackets(const SessionResult& result, DemoFigures& f) {
    std::vector<double> echoFrames;
    for (const PacketInfo& packet : result.packets) {
        f.silent += packet.silent;
        f.dropped += packet.dropped;
        f.echoDropped += packet.echoDropped;
        f.withEcho += packet.hasEcho;
        echoFrames.push_back(packet.echoFrames);
    }
    f.echoPerPacket = sig::summarize(echoFrames);
}

// Silence inside the captured signal from captured frame `from` to `to`,
// beside the signal's own (as between spoken words) from played frame
// `first` to `last`.
void measureGaps(const DemoRun& run, uint32_t rate, size_t first, size_t last,
                 long long from, long long to, DemoFigures& f) {
    if (from < 0 || to >= (long long)f.captured.size()) return;
    const sig::Samples inside(f.captured.data() + from, size_t(to - from + 1));
    f.longestGapMs = double(sig::findGaps(inside, 0.001f).longest) * 1000.0 / rate;
    const sig::Samples own(run.played.data() + first, last - first + 1);
    f.ownGapMs = double(sig::findGaps(own, 0.001f).longest) * 1000.0 / rate;
}

// Packets kept all zero that overlap captured frames `from` to `to`.
long long silentPacketsWithin(const SessionResult& result, long long from,
                              long long to) {
    long long silent = 0;
    long long position = 0;
    for (const PacketInfo& packet : result.packets) {
        if (packet.dropped) continue;
        long long end = position + packet.frames;
        if (packet.silent && end > from && position <= to) ++silent;
        position = end;
    }
    return silent;
}

// Dropouts inside the signal as it arrived: silence, and packets that were
// all zero.
void measureDropouts(const DemoRun& run, const SessionResult& result,
                     DemoFigures& f) {
    if (!f.latency.found || !f.sounding) return;
    const size_t first = f.soundFirst, last = f.soundLast;
    const long long from = (long long)first + f.latency.lagFrames;
    const long long to = (long long)last + f.latency.lagFrames;
    measureGaps(run, result.playbackFormat.sampleRate, first, last, from, to, f);
    f.silentInside = silentPacketsWithin(result, from, to);
}

}  // namespace

DemoFigures measureDemo(const DemoRun& run, const SessionResult& result) {
    DemoFigures f;
    const uint32_t rate = result.playbackFormat.sampleRate;
    const int64_t origin = result.startCounter;
    f.captured = decodeMono(result.captureBytes, result.captureFormat);
    f.echo = decodeMono(result.echoBytes, result.echoFormat);
    f.playedTimes = Timeline::fromSpans(result.spans, rate, origin);
    f.capturedTimes = Timeline::fromPackets(
        result.packets, result.captureFormat.sampleRate, origin, false);
    f.echoTimes = Timeline::fromPackets(
        result.packets, result.echoFormat.sampleRate, origin, true);
    if (result.captureFormat.sampleRate == rate) {
        f.latency = measureLatency(run.played, f.playedTimes, f.captured,
                                   f.capturedTimes, rate, 1.0);
    }
    if (!f.echo.empty() && result.echoFormat.sampleRate == rate) {
        f.echoLatency = measureLatency(run.played, f.playedTimes, f.echo,
                                       f.echoTimes, rate, 1.0);
    }
    f.packets = captureFigures(result);
    f.spans = playbackFigures(result);
    f.sounding = sig::activeRegion(run.played, 0.01f, f.soundFirst, f.soundLast);
    countPackets(result, f);
    measureDropouts(run, result, f);
    return f;
}

}  // namespace refhost

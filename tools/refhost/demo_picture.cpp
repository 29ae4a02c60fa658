// The demo's picture: the played, captured and echo signal one above the
// other on one time axis, where the signal starts and arrives, and the
// packets that brought no audio.
#include "refhost/demo.h"

#include "refhost/console.h"

namespace refhost {

namespace {

constexpr size_t kPlayedTrack = 0, kCapturedTrack = 1, kEchoTrack = 2;

// The tracks; their segments point into `run` and `f`.
std::vector<WaveTrack> demoTracks(const DemoRun& run, const SessionResult& result,
                                  const DemoFigures& f) {
    std::vector<WaveTrack> tracks(result.echoAttached ? 3 : 2);
    WaveTrack& played = tracks[kPlayedTrack];
    played.name = "played";
    played.title = "played to " + result.playbackEndpoint.name + " (" +
                   describeFormat(result.playbackFormat) +
                   "), when handed to the plug-in";
    played.color = "#1f77b4";
    played.segments = f.playedTimes.segments(run.played);
    played.spectrogram = true;
    WaveTrack& captured = tracks[kCapturedTrack];
    captured.name = "captured";
    captured.title = "captured from " + result.captureEndpoint.name + " (" +
                     describeFormat(result.captureFormat) + ")";
    captured.color = "#2ca02c";
    captured.segments = f.capturedTimes.segments(f.captured);
    captured.spectrogram = true;
    captured.missingLegend = "packets the tool dropped";
    if (result.echoAttached) {
        WaveTrack& echo = tracks[kEchoTrack];
        echo.name = "echo";
        echo.title = "echo reference: loopback of " + result.echoEndpoint.name +
                     " (" + describeFormat(result.echoFormat) + ")";
        echo.color = "#ff7f0e";
        echo.segments = f.echoTimes.segments(f.echo);
        echo.missingLegend = "capture packets without echo";
    }
    return tracks;
}

// Where the signal starts, and where it arrives on each track that found it.
std::vector<TimeMarker> arrivalMarkers(const DemoFigures& f) {
    std::vector<TimeMarker> markers;
    if (!f.sounding) return markers;
    const size_t first = f.soundFirst;
    auto arrival = [&](const LatencyFigure& latency, const Timeline& times,
                       size_t track) {
        double t = 0;
        if (latency.found &&
            times.timeOf(uint64_t((long long)first + latency.lagFrames), t)) {
            markers.push_back({t, "+" + fixed(latency.seconds * 1000.0, 1) + " ms", track});
        }
    };
    double t = 0;
    if (f.playedTimes.timeOf(first, t)) markers.push_back({t, "signal starts", kPlayedTrack});
    arrival(f.latency, f.capturedTimes, kCapturedTrack);
    arrival(f.echoLatency, f.echoTimes, kEchoTrack);
    return markers;
}

// The packets that brought no capture, or no echo, at their callback times.
void markMissing(const SessionResult& result, std::vector<WaveTrack>& tracks) {
    const double originSeconds = counterSeconds(result.startCounter);
    for (const PacketInfo& packet : result.packets) {
        double t = counterSeconds(packet.counter) - originSeconds;
        if (packet.dropped) tracks[kCapturedTrack].missing.push_back(t);
        if (result.echoAttached && (!packet.hasEcho || packet.echoDropped)) {
            tracks[kEchoTrack].missing.push_back(t);
        }
    }
}

}  // namespace

WavePicture demoPicture(const DemoRun& run, const SessionResult& result,
                        const DemoFigures& figures) {
    WavePicture picture;
    picture.title = "wasrefhost demo through windowsaudiosession_win64.dll";
    picture.notes.push_back("signal: " + run.signalName);
    if (!result.echoAttached) {
        picture.notes.push_back("no echo reference, so no echo track: " + result.echoError);
    }
    picture.tracks = demoTracks(run, result, figures);
    picture.markers = arrivalMarkers(figures);
    picture.markerLegend = "where the signal starts, and arrives after its round trip";
    markMissing(result, picture.tracks);
    picture.to = result.runSeconds;
    // 100 ms from just before the signal starts.
    if (!picture.markers.empty()) {
        picture.zoomFrom = picture.markers.front().time - 0.010;
        picture.zoomTo = picture.zoomFrom + 0.100;
    }
    return picture;
}

}  // namespace refhost

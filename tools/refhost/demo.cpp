// The demo's work once its session has run (commands_demo.cpp runs it).
#include "refhost/demo.h"

#include <cmath>
#include <string>
#include <vector>

#include "refhost/console.h"
#include "refhost/measure.h"
#include "refhost/svg.h"
#include "signal/analysis.h"

namespace refhost {

namespace {

// Shorter labels are filled with spaces up to 22 characters, so that the values line up; a longer
// one is kept whole and nothing is cut. "signal" gets 16 spaces, and an empty label becomes 22
// spaces, which sets further file names under the first.
std::string pad(const std::string& label) {
    std::string text = label;
    if (text.size() < 22) text.resize(22, ' ');
    return text;
}

}  // namespace

// Works in a fixed order: the streams are decoded and dated, then measured, then the played file
// and the picture are written, and the report comes last because it names just those of the two
// files that could be written. `run` is not const because the JSON branch moves its listing out,
// so the listing must not be read after the call.
int finishDemo(DemoRun& run, const SessionResult& result) {
    const std::vector<float>& played = run.played;
    const std::string& signalName = run.signalName;
    const std::string &captureWav = run.captureWav, &echoWav = run.echoWav,
                      &pictureFile = run.pictureFile, &playedWav = run.playedWav;
    Json& listing = run.listing;
    const struct {
        bool json;
    } args{run.json};
    std::string error;

    // ---- figures ----
    const uint32_t rate = result.playbackFormat.sampleRate;
    // The common zero of all three timelines. The marks for missing packets subtract the same
    // counter further down, so everything in the picture shares one time axis.
    const int64_t origin = result.startCounter;
    // Mono makes a sample index the same as a frame index. The lag arithmetic, the gap search and
    // the lengths in seconds in the report all count on that.
    std::vector<float> captured = decodeMono(result.captureBytes, result.captureFormat);
    std::vector<float> echo = decodeMono(result.echoBytes, result.echoFormat);
    Timeline playedTimes = Timeline::fromSpans(result.spans, rate, origin);
    // Capture and echo are dated from the same packet list; the last argument tells which of the
    // two streams is meant, false here and true for the echo.
    Timeline capturedTimes = Timeline::fromPackets(
        result.packets, result.captureFormat.sampleRate, origin, false);
    Timeline echoTimes = Timeline::fromPackets(
        result.packets, result.echoFormat.sampleRate, origin, true);
    LatencyFigure latency;
    // A lag in frames only has a meaning when both streams run at one rate. With different rates
    // `latency` keeps its defaults, and the report and the exit code below test the rates again to
    // tell "not measured" from "not found".
    if (result.captureFormat.sampleRate == rate) {
        latency = measureLatency(played, playedTimes, captured, capturedTimes,
                                 rate, 1.0);
    }
    LatencyFigure echoLatency;
    // The echo has its own rate and may be empty, so it is tested apart from the capture; either
    // round trip can be found without the other.
    if (!echo.empty() && result.echoFormat.sampleRate == rate) {
        echoLatency = measureLatency(played, playedTimes, echo, echoTimes, rate, 1.0);
    }
    CallbackFigures packets = captureFigures(result);
    CallbackFigures spans = playbackFigures(result);
    size_t silent = 0, dropped = 0, withEcho = 0, echoDropped = 0;
    std::vector<double> echoFrames;
    for (const PacketInfo& packet : result.packets) {
        silent += packet.silent;
        dropped += packet.dropped;
        echoDropped += packet.echoDropped;
        withEcho += packet.hasEcho;
        // Each packet adds an entry, also one without echo, so the median, minimum and maximum
        // describe all packets and not just those counted in withEcho.
        echoFrames.push_back(packet.echoFrames);
    }
    sig::Summary echoPer = sig::summarize(echoFrames);
    // Dropouts inside the signal as it arrived: silence (beside the
    // signal's own, as between spoken words), and packets that were all
    // zero.
    double longestGapMs = -1.0, ownGapMs = 0.0;
    // Negative means not counted, as with longestGapMs above. Zero cannot serve for that, since it
    // is a proper result: counted, and none found.
    long long silentInside = -1;
    if (latency.found) {
        size_t first = 0, last = 0;
        // `first` and `last` are frames of the played signal and both belong to the region, hence
        // the + 1 wherever a length is made from them.
        if (sig::activeRegion(played, 0.01f, first, last)) {
            // Moves the region from played to captured frames. With a lag of 960 frames, played
            // frames 4800 to 52799 arrive as captured frames 5760 to 53759. The sum is signed so
            // that a start before the capture shows as a negative number.
            long long from = (long long)first + latency.lagFrames;
            long long to = (long long)last + latency.lagFrames;
            // The whole region must lie within the capture, or the view below would reach outside
            // the samples. If it does not, the gap stays at -1, but the silent packets are still
            // counted.
            if (from >= 0 && to < (long long)captured.size()) {
                const sig::Samples inside(captured.data() + from,
                                     size_t(to - from + 1));
                // Frames become milliseconds: 480 frames at 48000 Hz are 10 ms. The playback rate
                // fits the captured samples too, because a round trip is only measured when both
                // rates are equal. The level 0.001 is the -60 dBFS that the report names.
                longestGapMs = double(sig::findGaps(inside, 0.001f).longest) *
                               1000.0 / rate;
                // The same search at the same level over the signal as played, so that a pause
                // that belongs to the signal can be told from a dropout.
                const sig::Samples own(played.data() + first, last - first + 1);
                ownGapMs = double(sig::findGaps(own, 0.001f).longest) * 1000.0 / rate;
            }
            silentInside = 0;
            long long position = 0;
            for (const PacketInfo& packet : result.packets) {
                // `position` counts frames of the kept packets only. If a dropped packet advanced
                // it, all later packets would be compared with the wrong part of the signal.
                if (packet.dropped) continue;
                long long end = position + packet.frames;
                // A packet covers `position` up to but not including `end`, while `to` is still
                // inside the signal, hence > on one side and <= on the other. With `from` at 5760,
                // a packet over 5280 to 5759 has its end at 5760 and does not count; the next one
                // does.
                if (packet.silent && end > from && position <= to) ++silentInside;
                position = end;
            }
        }
    }

    // What was played, as a file beside the others; an echo file of an
    // earlier run does not stay behind when there is none this time.
    bool playedOk = false;
    {
        AudioBuffer playedAudio;
        playedAudio.format = result.playbackFormat;
        // The samples are mono whatever the device was given, so the channel count taken over from
        // the playback format has to be replaced; the rate stays.
        playedAudio.format.channels = 1;
        playedAudio.samples = played;
        playedOk = writeWavFile(playedWav, playedAudio, SampleType::Float32, error);
        // A failure here is told and leaves the file out of the report's list, but does not change
        // the exit code. The message must go out now, as the picture uses the same `error` again.
        if (!playedOk) writeErr("wasrefhost: " + error + "\n");
    }
    // The result is not looked at: usually there is no such file, and that is no error.
    if (!result.echoAttached) DeleteFileW(toWide(echoWav).c_str());

    // ---- picture ----
    WavePicture picture;
    picture.title = "wasrefhost demo through windowsaudiosession_win64.dll";
    picture.notes.push_back("signal: " + signalName);
    // The third track exists only with an echo, so each use of tracks[2] below stands behind the
    // same test.
    picture.tracks.resize(result.echoAttached ? 3 : 2);
    std::vector<WaveTrack>& tracks = picture.tracks;
    tracks[0].name = "played";
    tracks[0].title = "played to " + result.playbackEndpoint.name + " (" +
                      describeFormat(result.playbackFormat) +
                      "), when handed to the plug-in";
    tracks[0].color = "#1f77b4";
    // The segments point into the samples instead of holding their own, so `played`, `captured`
    // and `echo` must stay alive and unchanged until the picture is written.
    tracks[0].segments = playedTimes.segments(played);
    tracks[0].spectrogram = true;
    tracks[1].name = "captured";
    tracks[1].title = "captured from " + result.captureEndpoint.name + " (" +
                      describeFormat(result.captureFormat) + ")";
    tracks[1].color = "#2ca02c";
    tracks[1].segments = capturedTimes.segments(captured);
    tracks[1].spectrogram = true;
    tracks[1].missingLegend = "packets the tool dropped";
    if (result.echoAttached) {
        tracks[2].name = "echo";
        tracks[2].title = "echo reference: loopback of " + result.echoEndpoint.name +
                          " (" + describeFormat(result.echoFormat) + ")";
        tracks[2].color = "#ff7f0e";
        tracks[2].segments = echoTimes.segments(echo);
        tracks[2].missingLegend = "capture packets without echo";
    } else {
        picture.notes.push_back("no echo reference, so no echo track: " + result.echoError);
    }
    size_t first = 0, last = 0;
    // Searched again, outside the test for a found round trip: the start of the signal is marked
    // even when its arrival is unknown.
    if (sig::activeRegion(played, 0.01f, first, last)) {
        double t = 0;
        // timeOf fills `t` and returns whether it could date the frame; without a date there is no
        // marker. The last value of a marker is the index of its track.
        if (playedTimes.timeOf(first, t)) picture.markers.push_back({t, "signal starts", 0});
        // The lag is only used once a match was found, so the order of the two conditions matters.
        // The marker's place comes from the capture's own timeline, its label from the measured
        // round trip: 0.0204 s reads "+20.4 ms".
        if (latency.found &&
            capturedTimes.timeOf(uint64_t((long long)first + latency.lagFrames), t)) {
            picture.markers.push_back({t, "+" + fixed(latency.seconds * 1000.0, 1) + " ms", 1});
        }
        if (echoLatency.found &&
            echoTimes.timeOf(uint64_t((long long)first + echoLatency.lagFrames), t)) {
            picture.markers.push_back({t, "+" + fixed(echoLatency.seconds * 1000.0, 1) + " ms", 2});
        }
    }
    picture.markerLegend = "where the signal starts, and arrives after its round trip";
    const double originSeconds = counterSeconds(origin);
    for (const PacketInfo& packet : result.packets) {
        double t = counterSeconds(packet.counter) - originSeconds;
        if (packet.dropped) tracks[1].missing.push_back(t);
        // A packet counts as missing on the echo track when it had no echo record or when that
        // record was dropped. One packet can be marked on both tracks.
        if (result.echoAttached && (!packet.hasEcho || packet.echoDropped)) {
            tracks[2].missing.push_back(t);
        }
    }
    picture.to = result.runSeconds;
    // The front marker is the start of the signal, or the first arrival if the start could not be
    // dated. A marker at 0.500 s gives a window from 0.490 to 0.590 s; with no marker the zoom
    // keeps its defaults.
    if (!picture.markers.empty()) {
        picture.zoomFrom = picture.markers.front().time - 0.010;
        picture.zoomTo = picture.zoomFrom + 0.100;
    }
    bool pictureOk = writeWaveformSvg(pictureFile, picture, error);
    if (!pictureOk) writeErr("wasrefhost: " + error + "\n");

    // ---- report ----
    std::string r = "== report ==\n";
    r += pad("signal") + signalName + "\n";
    r += pad("playback") + endpointLabel(result.playbackEndpoint) + ": " +
         describeFormat(result.playbackFormat) + "\n";
    r += pad("capture") + endpointLabel(result.captureEndpoint) + ": " +
         describeFormat(result.captureFormat) + "\n";
    if (result.echoAttached) {
        r += pad("echo reference") + "loopback of " +
             endpointLabel(result.echoEndpoint) + ": " +
             describeFormat(result.echoFormat) + ", echo context id " +
             std::to_string(result.echoContextId) + "\n";
    } else {
        r += pad("echo reference") + "NONE: " + result.echoError + "\n";
    }
    r += pad("capture packets") + fixed(packets.perSecond, 1) + "/s, " +
         fixed(packets.frames.median, 0) + " frames each; interval median " +
         fixed(packets.intervalMs.median, 2) + " ms, p99 " +
         fixed(packets.intervalMs.p99, 2) + " ms (" +
         std::to_string(packets.callbacks) + " packets)\n";
    r += pad("playback spans") + fixed(spans.perSecond, 1) + "/s, " +
         fixed(spans.frames.median, 0) + " frames each; interval median " +
         fixed(spans.intervalMs.median, 2) + " ms, p99 " +
         fixed(spans.intervalMs.p99, 2) + " ms (" +
         std::to_string(spans.callbacks) + " spans)\n";
    if (latency.found) {
        r += pad("round trip") + fixed(latency.seconds * 1000.0, 1) +
             " ms play -> capture (cross-correlation match " +
             fixed(latency.score, 3) + ")\n";
        // Round trips of the pieces that lie more than 2 ms apart mean that the delay changed
        // along the way: 20.1 to 20.9 ms still counts as unbroken, 20.1 to 30.1 ms as cut or
        // delayed.
        r += pad("continuity") + std::to_string(latency.piecesFound) + " of " +
             std::to_string(latency.pieces) +
             " pieces of 100 ms found, their round trips " +
             fixed(latency.pieceMinSeconds * 1000.0, 1) + " to " +
             fixed(latency.pieceMaxSeconds * 1000.0, 1) + " ms" +
             (latency.pieceMaxSeconds - latency.pieceMinSeconds > 0.002
                  ? " (the signal was cut or delayed on the way)"
                  : " (one unbroken piece)") + "\n";
    } else if (result.captureFormat.sampleRate != rate) {
        r += pad("round trip") + "not measured: capture runs at " +
             std::to_string(result.captureFormat.sampleRate) + " Hz, playback at " +
             std::to_string(rate) + " Hz\n";
    } else {
        r += pad("round trip") + "NOT FOUND (best match " +
             fixed(latency.score, 3) + "): the capture does not hold the signal\n";
    }
    if (result.echoAttached) {
        r += pad("echo frames/packet") + "median " + fixed(echoPer.median, 0) +
             ", min " + fixed(echoPer.min, 0) + ", max " + fixed(echoPer.max, 0) +
             "; " + std::to_string(withEcho) + " of " +
             std::to_string(result.packets.size()) + " packets had echo\n";
        if (echoLatency.found) {
            r += pad("echo round trip") +
                 fixed(echoLatency.seconds * 1000.0, 1) +
                 " ms play -> echo record (match " +
                 fixed(echoLatency.score, 3) + ")";
            if (latency.found) {
                // Positive when the capture's round trip is the longer one: 30.0 ms against 21.5
                // ms reads "8.5 ms before". The sign is put into the words, so the number is
                // printed without it.
                double lead = latency.seconds - echoLatency.seconds;
                r += "; the echo comes " + fixed(std::fabs(lead) * 1000.0, 1) +
                     (lead >= 0 ? " ms before" : " ms after") + " the capture";
            }
            r += "\n";
        } else {
            r += pad("echo round trip") + "signal not found in the echo\n";
        }
    } else {
        r += pad("echo frames/packet") + "0 (no echo reference)\n";
    }
    r += pad("dropped packets") + std::to_string(dropped) + " capture, " +
         std::to_string(echoDropped) + " echo" +
         (dropped + echoDropped == 0
              ? " (the tool's rings never ran full)\n"
              : " lost by the tool: its rings ran full\n");
    r += pad("silent packets") + std::to_string(silent) + " of " +
         std::to_string(result.packets.size()) + " all zero";
    if (silentInside >= 0) {
        r += ", " + std::to_string(silentInside) + " of them while the signal was arriving";
    }
    r += "\n";
    if (longestGapMs >= 0) {
        r += pad("gaps in the signal") + "longest " + fixed(longestGapMs, 2) +
             " ms below -60 dBFS while the signal played (the signal's own: " +
             fixed(ownGapMs, 2) + " ms)\n";
    }
    if (result.callbackFailures > 0) {
        r += pad("callback failures") + std::to_string(result.callbackFailures) + "\n";
    }
    // Samples divided by the rate give seconds because the stream is mono: 240000 at 48000 Hz are
    // 5.00 s. The echo below is divided by its own rate.
    r += pad("files") + captureWav + " (" +
         fixed(double(captured.size()) / result.captureFormat.sampleRate, 2) +
         " s)\n";
    if (result.echoAttached) {
        r += pad("") + echoWav + " (" +
             fixed(double(echo.size()) / result.echoFormat.sampleRate, 2) + " s)\n";
    }
    if (playedOk) r += pad("") + playedWav + " (the signal as played, mono)\n";
    if (pictureOk) r += pad("") + pictureFile + "\n";
    if (args.json) {
        Json files = Json::array().push(captureWav);
        if (result.echoAttached) files.push(echoWav);
        if (playedOk) files.push(playedWav);
        if (pictureOk) files.push(pictureFile);
        const bool attached = result.echoAttached;
        // The keys are the same with and without an echo; those that do not apply hold an empty
        // Json(). "error" goes the other way round and is filled only when no echo was attached.
        Json echoJson =
            Json::object()
                .set("attached", attached)
                .set("endpoint", attached ? toJson(result.echoEndpoint, result.echoFormat)
                                          : Json())
                .set("contextId", attached ? Json(result.echoContextId) : Json())
                .set("framesPerPacket", attached ? toJson(echoPer) : Json())
                .set("packetsWithEcho", attached ? Json(withEcho) : Json())
                .set("roundTrip", attached ? toJson(echoLatency) : Json())
                .set("error", attached ? Json() : Json(result.echoError));
        // The listing, the echo object and the file list are moved in, as this is their last use.
        // Negative gap and packet figures become an empty Json() here, so a reader never meets the
        // -1.
        writeJson(Json::object()
                      .set("endpoints", std::move(listing))
                      .set("signal", signalName)
                      .set("playback", toJson(result.playbackEndpoint,
                                              result.playbackFormat))
                      .set("capture", toJson(result.captureEndpoint,
                                             result.captureFormat))
                      .set("echoReference", std::move(echoJson))
                      .set("capturePackets", toJson(packets))
                      .set("playbackSpans", toJson(spans))
                      .set("roundTrip", toJson(latency))
                      .set("droppedPackets", Json::object()
                                                 .set("capture", dropped)
                                                 .set("echo", echoDropped))
                      .set("silentPackets", silent)
                      .set("silentPacketsInSignal",
                           silentInside >= 0 ? Json(silentInside) : Json())
                      .set("longestGapMs",
                           longestGapMs >= 0 ? Json(longestGapMs) : Json())
                      .set("signalOwnGapMs",
                           longestGapMs >= 0 ? Json(ownGapMs) : Json())
                      .set("callbackFailures", result.callbackFailures)
                      .set("files", std::move(files)));
    } else {
        writeOut(r);
    }
    if (!pictureOk) return kExitFailure;
    // A signal that was looked for and not found is a failure. Different rates are not, because
    // then nothing was looked for.
    if (!latency.found && result.captureFormat.sampleRate == rate) return kExitFailure;
    return kExitOk;
}

}  // namespace refhost

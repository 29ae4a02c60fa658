// The demo's report: one "label  value" line per figure, or the same
// figures as one JSON document.
#include "refhost/demo.h"

#include <cmath>

#include "refhost/console.h"

namespace refhost {

namespace {

// The label in a column of its own.
std::string pad(const std::string& label) {
    std::string text = label;
    // Only shorter labels are changed: "playback" has 8 characters and gets 14 spaces. The test
    // keeps resize from cutting a longer label.
    if (text.size() < 22) text.resize(22, ' ');
    return text;
}

// Names the signal and the endpoints with their formats. Without an echo its line stays and gives
// the session's error instead.
std::string endpointsPart(const DemoRun& run, const SessionResult& result) {
    std::string r = pad("signal") + run.signalName + "\n";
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
    return r;
}

// "capture packets  100.0/s, 480 frames each; interval median ..."
std::string callbacksLine(const char* label, const CallbackFigures& figures,
                          const char* unit) {
    // The p99 stands beside the median because a few late callbacks hardly move the median. `unit`
    // only names what the count in brackets counts.
    return pad(label) + fixed(figures.perSecond, 1) + "/s, " +
           fixed(figures.frames.median, 0) + " frames each; interval median " +
           fixed(figures.intervalMs.median, 2) + " ms, p99 " +
           fixed(figures.intervalMs.p99, 2) + " ms (" +
           std::to_string(figures.callbacks) + " " + unit + ")\n";
}

// Gives one of three answers: the round trip with its continuity line, not measured because the
// rates differ, or not found. Only the last carries the score of a match that was not accepted.
std::string roundTripPart(const SessionResult& result, const LatencyFigure& latency) {
    const uint32_t rate = result.playbackFormat.sampleRate;
    // Tested first, so the two cases below can take it that there is no round trip. The continuity
    // line compares the shortest and longest round trip of the pieces; a spread above 0.002 s,
    // such as 20.0 to 25.0 ms, is reported as a cut or delay.
    if (latency.found) {
        return pad("round trip") + fixed(latency.seconds * 1000.0, 1) +
               " ms play -> capture (cross-correlation match " +
               fixed(latency.score, 3) + ")\n" +
               pad("continuity") + std::to_string(latency.piecesFound) + " of " +
               std::to_string(latency.pieces) +
               " pieces of 100 ms found, their round trips " +
               fixed(latency.pieceMinSeconds * 1000.0, 1) + " to " +
               fixed(latency.pieceMaxSeconds * 1000.0, 1) + " ms" +
               (latency.pieceMaxSeconds - latency.pieceMinSeconds > 0.002
                    ? " (the signal was cut or delayed on the way)"
                    : " (one unbroken piece)") + "\n";
    }
    if (result.captureFormat.sampleRate != rate) {
        return pad("round trip") + "not measured: capture runs at " +
               std::to_string(result.captureFormat.sampleRate) + " Hz, playback at " +
               std::to_string(rate) + " Hz\n";
    }
    return pad("round trip") + "NOT FOUND (best match " + fixed(latency.score, 3) +
           "): the capture does not hold the signal\n";
}

// The number of lines depends on the session: one without an echo, otherwise the frames per packet
// and a line on the round trip.
std::string echoPart(const SessionResult& result, const DemoFigures& f) {
    if (!result.echoAttached) return pad("echo frames/packet") + "0 (no echo reference)\n";
    const sig::Summary& perPacket = f.echoPerPacket;
    std::string r = pad("echo frames/packet") + "median " + fixed(perPacket.median, 0) +
                    ", min " + fixed(perPacket.min, 0) + ", max " +
                    fixed(perPacket.max, 0) + "; " + std::to_string(f.withEcho) +
                    " of " + std::to_string(result.packets.size()) +
                    " packets had echo\n";
    if (!f.echoLatency.found) return r + pad("echo round trip") + "signal not found in the echo\n";
    r += pad("echo round trip") + fixed(f.echoLatency.seconds * 1000.0, 1) +
         " ms play -> echo record (match " + fixed(f.echoLatency.score, 3) + ")";
    // The comparison needs both round trips; the echo's own was settled above. With 30.0 ms for
    // the capture and 21.5 ms for the echo, `lead` is 8.5 ms and the echo comes before; equal
    // times also read "before".
    if (f.latency.found) {
        double lead = f.latency.seconds - f.echoLatency.seconds;
        r += "; the echo comes " + fixed(std::fabs(lead) * 1000.0, 1) +
             (lead >= 0 ? " ms before" : " ms after") + " the capture";
    }
    return r + "\n";
}

// Dropped and silent packets, gaps and failed callbacks.
std::string lossesPart(const SessionResult& result, const DemoFigures& f) {
    // The brackets around the choice are needed, since + binds tighter than ?:. The remark goes by
    // both counts together, so one dropped echo record is enough to change it.
    std::string r = pad("dropped packets") + std::to_string(f.dropped) + " capture, " +
                    std::to_string(f.echoDropped) + " echo" +
                    (f.dropped + f.echoDropped == 0
                         ? " (the tool's rings never ran full)\n"
                         : " lost by the tool: its rings ran full\n");
    r += pad("silent packets") + std::to_string(f.silent) + " of " +
         std::to_string(result.packets.size()) + " all zero";
    // Negative means that the packets were not counted within the signal, and the line then ends
    // after the total. Zero is printed, as it tells that none was silent there.
    if (f.silentInside >= 0) {
        r += ", " + std::to_string(f.silentInside) + " of them while the signal was arriving";
    }
    r += "\n";
    // Left out when the gap was not measured. The signal's own longest gap is given too, so a
    // pause between words does not read as a loss.
    if (f.longestGapMs >= 0) {
        r += pad("gaps in the signal") + "longest " + fixed(f.longestGapMs, 2) +
             " ms below -60 dBFS while the signal played (the signal's own: " +
             fixed(f.ownGapMs, 2) + " ms)\n";
    }
    if (result.callbackFailures > 0) {
        r += pad("callback failures") + std::to_string(result.callbackFailures) + "\n";
    }
    return r;
}

// Lists only files that are there: the capture always, the echo if one was attached, the other two
// if writing them succeeded. So the flags in `files` must be settled before the report is made.
std::string filesPart(const DemoRun& run, const SessionResult& result,
                      const DemoFigures& f, DemoFiles files) {
    // The stream is mono, so its sample count over its rate is its length: 96000 at 48000 Hz are
    // 2.00 s.
    std::string r = pad("files") + run.captureWav + " (" +
                    fixed(double(f.captured.size()) / result.captureFormat.sampleRate, 2) +
                    " s)\n";
    if (result.echoAttached) {
        r += pad("") + run.echoWav + " (" +
             fixed(double(f.echo.size()) / result.echoFormat.sampleRate, 2) + " s)\n";
    }
    if (files.played) r += pad("") + run.playedWav + " (the signal as played, mono)\n";
    if (files.picture) r += pad("") + run.pictureFile + "\n";
    return r;
}

// Keeps the same keys in both cases, so a reader need not test for them; what does not apply is an
// empty Json(). Either "error" or the figures are filled, as `attached` decides.
Json echoDocument(const SessionResult& result, const DemoFigures& f) {
    const bool attached = result.echoAttached;
    return Json::object()
        .set("attached", attached)
        .set("endpoint", attached ? toJson(result.echoEndpoint, result.echoFormat) : Json())
        .set("contextId", attached ? Json(result.echoContextId) : Json())
        .set("framesPerPacket", attached ? toJson(f.echoPerPacket) : Json())
        .set("packetsWithEcho", attached ? Json(f.withEcho) : Json())
        .set("roundTrip", attached ? toJson(f.echoLatency) : Json())
        .set("error", attached ? Json() : Json(result.echoError));
}

// Follows the same conditions and order as filesPart, so both forms of the report name the same
// files; a change to one belongs in the other.
Json filesDocument(const DemoRun& run, const SessionResult& result, DemoFiles files) {
    Json list = Json::array().push(run.captureWav);
    if (result.echoAttached) list.push(run.echoWav);
    if (files.played) list.push(run.playedWav);
    if (files.picture) list.push(run.pictureFile);
    return list;
}

}  // namespace

std::string demoReport(const DemoRun& run, const SessionResult& result,
                       const DemoFigures& figures, DemoFiles files) {
    // The parts are simply joined, which works because each ends its last line itself; a new part
    // has to do the same.
    return "== report ==\n" + endpointsPart(run, result) +
           callbacksLine("capture packets", figures.packets, "packets") +
           callbacksLine("playback spans", figures.spans, "spans") +
           roundTripPart(result, figures.latency) + echoPart(result, figures) +
           lossesPart(result, figures) + filesPart(run, result, figures, files);
}

// Takes `run` as non-const because the listing is moved out instead of copied. A second call on
// the same `run` would not have it any more; the other members are only read.
Json demoDocument(DemoRun& run, const SessionResult& result,
                  const DemoFigures& f, DemoFiles files) {
    // One test serves both gap figures. ownGapMs starts at 0.0 and so cannot tell by itself
    // whether it was measured, but the two are set together.
    const bool gapsMeasured = f.longestGapMs >= 0;
    return Json::object()
        .set("endpoints", std::move(run.listing))
        .set("signal", run.signalName)
        .set("playback", toJson(result.playbackEndpoint, result.playbackFormat))
        .set("capture", toJson(result.captureEndpoint, result.captureFormat))
        .set("echoReference", echoDocument(result, f))
        .set("capturePackets", toJson(f.packets))
        .set("playbackSpans", toJson(f.spans))
        .set("roundTrip", toJson(f.latency))
        .set("droppedPackets",
             Json::object().set("capture", f.dropped).set("echo", f.echoDropped))
        .set("silentPackets", f.silent)
        .set("silentPacketsInSignal", f.silentInside >= 0 ? Json(f.silentInside) : Json())
        .set("longestGapMs", gapsMeasured ? Json(f.longestGapMs) : Json())
        .set("signalOwnGapMs", gapsMeasured ? Json(f.ownGapMs) : Json())
        .set("callbackFailures", result.callbackFailures)
        .set("files", filesDocument(run, result, files));
}

}  // namespace refhost

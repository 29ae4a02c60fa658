// The demo's work once its session has run, step by step: the figures of
// what was played and captured (demo_figures.cpp), the picture of the
// waveforms (demo_picture.cpp) and the report, as text or as one JSON
// document (demo_report.cpp). commands_demo.cpp runs the session and then
// these steps (finishDemo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "refhost/json.h"
#include "refhost/measure.h"
#include "refhost/session.h"
#include "refhost/svg.h"
#include "signal/analysis.h"

namespace refhost {

// What the demo knows of its run besides the session's result.
struct DemoRun {
    bool json = false;  // the report as one JSON document
    Json listing;       // the endpoints (with json)
    std::string signalName;     // what the report and the picture call it
    std::vector<float> played;  // mono, as handed to the plug-in
    // The files: the session wrote the first two.
    std::string captureWav, echoWav, pictureFile, playedWav;
};

// What the demo measures of its run.
struct DemoFigures {
    // The captured stream and its echo records (mono), each dated on its
    // own clock, as the played signal.
    std::vector<float> captured, echo;
    Timeline playedTimes, capturedTimes, echoTimes;
    // The round trips from playback to capture and to the echo record; not
    // found where the rates differ.
    LatencyFigure latency, echoLatency;
    CallbackFigures packets, spans;
    // Where the played signal sounds (at or above 0.01), in played frames.
    bool sounding = false;
    size_t soundFirst = 0, soundLast = 0;
    // Capture packets: all zero, dropped by the tool, with an echo record,
    // with a dropped echo record; echo frames per packet.
    size_t silent = 0, dropped = 0, withEcho = 0, echoDropped = 0;
    sig::Summary echoPerPacket;
    // Dropouts inside the signal as it arrived, once it was found: the
    // longest silence (< 0: not measured) beside the signal's own, and
    // the packets all zero (< 0: not counted).
    double longestGapMs = -1.0, ownGapMs = 0.0;
    long long silentInside = -1;
};

// Which of the demo's own files it could write.
struct DemoFiles {
    bool played = false, picture = false;
};

DemoFigures measureDemo(const DemoRun& run, const SessionResult& result);

// The picture's tracks point into the samples of `run` and `figures`,
// which outlive it.
WavePicture demoPicture(const DemoRun& run, const SessionResult& result,
                        const DemoFigures& figures);

// The report's lines, from "== report ==" on.
std::string demoReport(const DemoRun& run, const SessionResult& result,
                       const DemoFigures& figures, DemoFiles files);
// The same as one document, with the endpoints (moved out of `run`).
Json demoDocument(DemoRun& run, const SessionResult& result,
                  const DemoFigures& figures, DemoFiles files);

// Writes the played signal's file and the picture, removes an echo file
// left from an earlier run, and reports; returns the exit code.
int finishDemo(DemoRun& run, const SessionResult& result);

}  // namespace refhost

// The demo's work once its session has run: figures from what was played
// and captured, the files beside the recordings, the picture and the
// report.
#pragma once

#include <string>
#include <vector>

#include "refhost/json.h"
#include "refhost/session.h"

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

// Writes the played signal's file and the picture, removes an echo file
// left from an earlier run, and reports; returns the exit code.
int finishDemo(DemoRun& run, const SessionResult& result);

}  // namespace refhost

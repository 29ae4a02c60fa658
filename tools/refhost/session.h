// One run of audio through the plug-in, as the streaming commands use it:
// a backend, a capture device (optionally with an echo reference) and/or a
// playback device, started together and run until a time limit, the end
// of the signal or Ctrl+C; WAV files written as the audio arrives; then
// everything stopped, closed and finalized.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "refhost/cli.h"
#include "refhost/stream.h"
#include "refhost/wav.h"
#include "signal/analysis.h"

namespace refhost {

struct SessionConfig {
    const char* command = "";  // for messages
    std::string capture;       // endpoint id, name or "default"; empty: no capture
    std::string playback;      // endpoint id, name or "default"; empty: no playback
    std::string echo;          // playback endpoint of the echo reference
    bool loop = false;          // capture goes on to playback
    double loopBufferSeconds = 0.2;
    std::string captureWav;     // written as the audio arrives
    std::string echoWav;
    // The sample type and channel count of those files; without them, the
    // stream's own (other channels are mixed as mapChannels does).
    std::optional<SampleType> fileType;
    uint32_t fileChannels = 0;
    bool keepAudio = false;     // keep captured and echo bytes in memory
    double seconds = -1.0;      // < 0: no time limit
    // The limit counts captured frames, not time: the capture's files hold
    // exactly `seconds` of audio (the run ends, with a warning, when that
    // much has not come some seconds after the time is up).
    bool secondsOfAudio = false;
    bool stopWhenPlayed = false;  // end once the source is finished ...
    double tailSeconds = 0.5;     // ... and this much later
    const char* verb = "running";  // the progress line's first word
    std::string startMessage;      // shown on standard error once running
    // Called once the playback device is open and its format known.
    std::function<bool(const AudioFormat&, std::unique_ptr<PlaybackSource>&,
                       std::string&)>
        makeSource;
    // Echo failures are reported and the run goes on without echo.
    bool echoOptional = true;
    // Whether the result keeps every packet's and span's record (long
    // runs that look only at onDrained keep none), and whether a progress
    // line is shown.
    bool keepRecords = true;
    bool showProgress = true;
    double progressSeconds = -1.0;  // >= 0: the progress line only that long
    // Called on the main thread with what each drain (every 20 ms) took
    // from the callbacks, and the seconds since the start.
    std::function<void(double, const StreamHost::Drained&)> onDrained;
};

struct SessionResult {
    bool hasCapture = false, hasPlayback = false, echoAttached = false;
    Endpoint captureEndpoint, playbackEndpoint, echoEndpoint;
    AudioFormat captureFormat, playbackFormat, echoFormat;
    uint32_t echoContextId = 0;
    std::string echoError;  // why there is no echo reference
    std::unique_ptr<PlaybackSource> source;
    std::vector<PacketInfo> packets;
    std::vector<SpanInfo> spans;
    std::vector<uint8_t> captureBytes;  // when keepAudio
    std::vector<uint8_t> echoBytes;
    int64_t startCounter = 0;  // just before the first start
    double runSeconds = 0.0;   // start to stop
    bool interrupted = false;  // Ctrl+C
    StreamHost::LoopFigures loop;
    uint32_t callbackFailures = 0;
    uint64_t captureFileBytes = 0, echoFileBytes = 0;
};

// Runs a session; returns the exit code (kExitOk on success). Errors have
// been reported on standard error, one line each.
int runSession(CommandContext& context, const SessionConfig& config,
               SessionResult& result);

// Figures of one device's callbacks.
struct CallbackFigures {
    size_t callbacks = 0;
    double seconds = 0.0;     // first to last callback
    double perSecond = 0.0;
    sig::Summary intervalMs;  // between consecutive callbacks
    sig::Summary frames;      // frames per callback
};
CallbackFigures captureFigures(const SessionResult& result);
CallbackFigures playbackFigures(const SessionResult& result);
// "packets 100.0/s, interval median 10.00 ms, p99 10.90 ms, max 12.10 ms".
std::string describeFigures(const CallbackFigures& figures, const char* unit);

}  // namespace refhost

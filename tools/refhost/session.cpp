/*
 * Runs one audio session on the main thread and then condenses its callback records into figures.
 * Endpoints are resolved first, devices are opened next, and each format found is handed to a
 * StreamHost, whose rings must be allocated before the devices start. While audio runs, a polling
 * loop drains those rings into the WAV files and the result until a limit, the end of the signal
 * or an interrupt. Teardown then closes the devices, drains once more and finalizes the backend,
 * so that packets delivered late still reach the files.
 */
#include "refhost/session.h"

#include <cstdio>

#include "refhost/console.h"

namespace refhost {

namespace {

// Each id goes both to the Device and to the StreamHost. A callback whose record carries a
// different id is counted as foreign and its audio is ignored, so the two sides must be given the
// same value.
constexpr uint32_t kCaptureContextId = 101;
constexpr uint32_t kPlaybackContextId = 102;

int64_t counterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Returns the exit code so that a caller can report and leave in one statement.
int fail(const std::string& message) {
    writeErr("wasrefhost: " + message + "\n");
    return kExitFailure;
}

// Writes what was drained to the files and, when kept, to the result.
bool store(StreamHost::Drained& drained, WavWriter& captureFile,
           WavWriter& echoFile, bool keep, bool keepRecords,
           SessionResult& result, std::string& error) {
    // A failed write returns before the drained data is cleared or added to the result. runSession
    // then stops its loop and skips the final store.
    if (captureFile.isOpen() && !drained.captureBytes.empty() &&
        !captureFile.write(drained.captureBytes.data(),
                           drained.captureBytes.size(), error)) {
        return false;
    }
    if (echoFile.isOpen() && !drained.echoBytes.empty() &&
        !echoFile.write(drained.echoBytes.data(), drained.echoBytes.size(),
                        error)) {
        return false;
    }
    if (keep) {
        result.captureBytes.insert(result.captureBytes.end(),
                                   drained.captureBytes.begin(),
                                   drained.captureBytes.end());
        result.echoBytes.insert(result.echoBytes.end(),
                                drained.echoBytes.begin(),
                                drained.echoBytes.end());
    }
    if (keepRecords) {
        result.packets.insert(result.packets.end(), drained.packets.begin(),
                              drained.packets.end());
        result.spans.insert(result.spans.end(), drained.spans.begin(),
                            drained.spans.end());
    }
    // drainInto appends, so anything left here would be stored twice on the next pass. Clearing
    // keeps the vectors' capacity, which spares the loop new allocations.
    drained.captureBytes.clear();
    drained.echoBytes.clear();
    drained.packets.clear();
    drained.spans.clear();
    return true;
}

std::string progressText(const SessionConfig& config, double elapsed,
                         StreamHost& host, const SessionResult& result) {
    char text[200];
    int used = snprintf(text, sizeof text, "%s %.1f s", config.verb, elapsed);
    if (config.seconds > 0) {
        used += snprintf(text + used, sizeof text - size_t(used), " of %.1f s",
                         config.seconds);
    }
    if (result.hasCapture) {
        float level = host.recentPeak();
        // A level of 0 has no finite dB value, hence the "-inf". StreamHost measures levels for
        // Float32 capture only.
        used += snprintf(text + used, sizeof text - size_t(used),
                         "  packets %llu  peak %s dBFS",
                         (unsigned long long)host.captureCallbacks(),
                         level > 0 ? fixed(sig::toDb(level), 1).c_str() : "-inf");
    }
    if (result.hasPlayback) {
        snprintf(text + used, sizeof text - size_t(used), "  spans %llu",
                 (unsigned long long)host.playbackCallbacks());
    }
    return text;
}

}  // namespace

int runSession(CommandContext& context, const SessionConfig& config,
               SessionResult& result) {
    StopSignal stop;
    if (!stop.ready()) return kExitFailure;

    // Declaration order matters from here on: locals are destroyed in reverse, so on every early
    // return the devices close first, then the backend finalizes, and the host that receives the
    // callbacks goes last.
    StreamHost host;
    Backend backend(context.plugin, host, context.backendOptions(false));
    int32_t code = backend.initialize();
    if (code != BACKEND_OK) return callFailed(context.plugin, "initialize", code);

    std::string error;
    std::unique_ptr<Device> capture, playback;
    if (!config.capture.empty()) {
        if (!resolveEndpoint(backend, DEVICE_DIRECTION_CAPTURE, config.capture,
                             result.captureEndpoint, error)) {
            return fail(error);
        }
    }
    if (!config.playback.empty()) {
        if (!resolveEndpoint(backend, DEVICE_DIRECTION_PLAYBACK,
                             config.playback, result.playbackEndpoint, error)) {
            return fail(error);
        }
    }
    bool wantEcho = !config.echo.empty();
    // A reference that cannot be resolved ends the run even when echoOptional is set; that option
    // covers only the attach step further down.
    if (wantEcho && !resolveEndpoint(backend, DEVICE_DIRECTION_PLAYBACK,
                                     config.echo, result.echoEndpoint, error)) {
        return fail("echo reference: " + error);
    }

    if (!config.capture.empty()) {
        capture = std::make_unique<Device>(backend, DEVICE_DIRECTION_CAPTURE,
                                           result.captureEndpoint,
                                           kCaptureContextId);
        if (!capture->open(config.int32IsInteger, error)) return fail(error);
        result.hasCapture = true;
        result.captureFormat = capture->format();
        StreamOptions options;
        // This allocates the rings that the capture callback writes to, so it has to come before
        // start.
        host.setCapture(kCaptureContextId, result.captureFormat, options);
        if (wantEcho) {
            if (capture->attachEcho(result.echoEndpoint, config.int32IsInteger,
                                    result.echoFormat, result.echoContextId,
                                    error)) {
                result.echoAttached = true;
                host.setEcho(result.echoContextId, result.echoFormat, options);
            } else {
                // echoAttached stays false on this path, so no echo file is created later even if
                // echoWav names one.
                result.echoError = error;
                if (!config.echoOptional) return fail(error);
                writeErr("wasrefhost: " + error + "; going on without echo "
                         "reference\n");
            }
        }
    }
    if (!config.playback.empty()) {
        playback = std::make_unique<Device>(backend, DEVICE_DIRECTION_PLAYBACK,
                                            result.playbackEndpoint,
                                            kPlaybackContextId);
        if (!playback->open(config.int32IsInteger, error)) return fail(error);
        result.hasPlayback = true;
        result.playbackFormat = playback->format();
        // The source is made only now because the sample rate and channel count are known only
        // once the device is open.
        if (config.makeSource &&
            !config.makeSource(result.playbackFormat, result.source, error)) {
            return fail(error);
        }
        // The host keeps a plain pointer while the result owns the source, so result.source must
        // not be replaced or reset while the device runs.
        host.setPlayback(kPlaybackContextId, result.playbackFormat,
                         result.source.get());
        // The loop maps channels but does not resample, so 44100 Hz in and 48000 Hz out is
        // refused. setLoop sizes its buffers from both formats, so it must follow setCapture and
        // setPlayback. Once set, the loop takes precedence over a source.
        if (config.loop) {
            if (!result.hasCapture) return fail("loop needs a capture endpoint");
            if (result.captureFormat.sampleRate !=
                result.playbackFormat.sampleRate) {
                return fail("capture runs at " +
                            std::to_string(result.captureFormat.sampleRate) +
                            " Hz and playback at " +
                            std::to_string(result.playbackFormat.sampleRate) +
                            " Hz; passing audio through needs one rate");
            }
            host.setLoop(config.loopBufferSeconds);
        }
    }

    // A run that fails before it starts leaves no files behind.
    WavWriter captureFile, echoFile;
    auto failBeforeStart = [&] {
        captureFile.discard();
        echoFile.discard();
        return fail(error);
    };
    if (!config.captureWav.empty() &&
        !captureFile.open(config.captureWav, result.captureFormat, error)) {
        return fail(error);
    }
    if (!config.echoWav.empty() && result.echoAttached &&
        !echoFile.open(config.echoWav, result.echoFormat, error)) {
        return failBeforeStart();
    }

    // Capture first, so that it hears the playback from its first frame.
    result.startCounter = counterNow();
    {
        // Both starts share one hold of the DSP lock. Device::start takes the lock again inside,
        // so this relies on lockDSP nesting on the same thread.
        DspLock lock(backend);
        if (capture && !capture->start(error)) return failBeforeStart();
        if (playback && !playback->start(error)) return failBeforeStart();
    }
    const double start = counterSeconds(result.startCounter);
    if (!config.startMessage.empty()) writeErr(config.startMessage);

    // Progress stays quiet for runs of one second or less. With stopWhenPlayed the length is not
    // known here, so 2.0 merely switches the display on.
    Progress progress(config.stopWhenPlayed ? 2.0 : config.seconds);
    StreamHost::Drained drained;
    double playedAt = -1.0;
    int exitCode = kExitOk;
    for (;;) {
        bool interrupted = stop.wait(20);
        double elapsed = counterSeconds(counterNow()) - start;
        host.drain(drained);
        // The hook runs before store, which empties the drained data.
        if (config.onDrained) config.onDrained(elapsed, drained);
        if (!store(drained, captureFile, echoFile, config.keepAudio,
                   config.keepRecords, result, error)) {
            exitCode = fail(error);
            break;
        }
        if (config.showProgress)
            progress.update(elapsed, progressText(config, elapsed, host, result));
        // The stop request is acted on only after the drain and store of this pass, so audio that
        // had already arrived is kept.
        if (interrupted) {
            result.interrupted = true;
            break;
        }
        // A limit of 0 still gets one pass; a negative one never ends the run.
        if (config.seconds >= 0 && elapsed >= config.seconds) break;
        if (config.stopWhenPlayed && result.source && result.source->finished()) {
            // The time is latched on the first pass that sees the source finished, and the tail
            // counts from there: finished at 3.00 s with a tail of 0.5 s, the run ends on the
            // first pass at or after 3.50 s.
            if (playedAt < 0) playedAt = elapsed;
            if (elapsed - playedAt >= config.tailSeconds) break;
        }
    }
    progress.finish();
    result.runSeconds = counterSeconds(counterNow()) - start;

    // Playback closes before capture, the reverse of the start order, so capture is still running
    // while playback ends. The last drain comes after both closes and the wait, to collect what
    // the callbacks delivered since the loop's final pass.
    if (playback) playback->close();
    if (capture) capture->close();
    backend.api().waitForClosedDevices(backend.handle());
    host.drain(drained);
    if (exitCode == kExitOk &&
        !store(drained, captureFile, echoFile, config.keepAudio,
               config.keepRecords, result, error)) {
        exitCode = fail(error);
    }
    result.loopUnderruns = host.loopUnderruns();
    result.captureFileBytes = captureFile.dataBytes();
    result.echoFileBytes = echoFile.dataBytes();
    // A close error changes the exit code but does not return, so the second file is still closed
    // and the backend still finalized.
    if (captureFile.isOpen() && !captureFile.close(error)) exitCode = fail(error);
    if (echoFile.isOpen() && !echoFile.close(error)) exitCode = fail(error);
    // Finalizing here rather than leaving it to the destructor makes the code available to report.
    // A failure here replaces any earlier exit code.
    code = backend.finalize();
    result.callbackFailures = backend.callbackFailures();
    if (code != BACKEND_OK) return callFailed(context.plugin, "finalize", code);
    // This is only a warning; the exit code stays as it was.
    if (host.foreignCallbacks() > 0) {
        writeErr("wasrefhost: warning: " +
                 std::to_string(host.foreignCallbacks()) +
                 " callbacks came with an unknown context id\n");
    }
    return exitCode;
}

namespace {

// The member pointer picks which frame count to summarize, so packets and spans share one
// calculation. Infos must be in callback order, since intervals are taken between neighbours.
template <class Info>
CallbackFigures figuresOf(const std::vector<Info>& infos,
                          uint32_t Info::*frames) {
    CallbackFigures figures;
    figures.callbacks = infos.size();
    if (infos.empty()) return figures;
    std::vector<double> intervals, counts;
    for (size_t i = 0; i < infos.size(); ++i) {
        counts.push_back(double(infos[i].*frames));
        if (i > 0) {
            intervals.push_back(
                (counterSeconds(infos[i].counter) -
                 counterSeconds(infos[i - 1].counter)) * 1000.0);
        }
    }
    figures.seconds = counterSeconds(infos.back().counter) -
                      counterSeconds(infos.front().counter);
    // There is one interval fewer than callbacks: 101 callbacks spread over 1.0 s give 100 per
    // second. A single callback spans 0 s and leaves the rate at 0.
    if (figures.seconds > 0) {
        figures.perSecond = double(infos.size() - 1) / figures.seconds;
    }
    figures.intervalMs = sig::summarize(intervals);
    figures.frames = sig::summarize(counts);
    return figures;
}

}  // namespace

// Dropped packets count too, because their records are written all the same. With keepRecords off
// there are no records and the figures stay at zero.
CallbackFigures captureFigures(const SessionResult& result) {
    return figuresOf(result.packets, &PacketInfo::frames);
}

CallbackFigures playbackFigures(const SessionResult& result) {
    return figuresOf(result.spans, &SpanInfo::offered);
}

// A typical line reads "101 packets, 100.0/s, 480 frames each (480-480); interval median 10.00 ms,
// p99 10.90 ms, max 12.10 ms".
std::string describeFigures(const CallbackFigures& figures, const char* unit) {
    if (figures.callbacks == 0) return std::string("no ") + unit;
    return std::to_string(figures.callbacks) + " " + unit + ", " +
           fixed(figures.perSecond, 1) + "/s, " +
           fixed(figures.frames.median, 0) + " frames each (" +
           fixed(figures.frames.min, 0) + "-" + fixed(figures.frames.max, 0) +
           "); interval median " + fixed(figures.intervalMs.median, 2) +
           " ms, p99 " + fixed(figures.intervalMs.p99, 2) + " ms, max " +
           fixed(figures.intervalMs.max, 2) + " ms";
}

}  // namespace refhost

/*
 * Runs one capture and/or playback session against the plug-in's backend and turns its recorded
 * callbacks into timing figures. runSession sets up the stop signal, the callback host and the
 * backend, then hands them to a Session that resolves endpoints, opens devices and files, starts,
 * streams and shuts down in that order. While streaming, the main thread drains what the host
 * collected, writes it to the WAV files and copies it into the SessionResult when asked. The
 * figure functions read the packet and span records of that result, which are there only when the
 * config had keepRecords set.
 */
#include "refhost/session.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "refhost/console.h"

namespace refhost {

namespace {

constexpr uint32_t kCaptureContextId = 101;
constexpr uint32_t kPlaybackContextId = 102;

// Raw performance counter ticks; counterSeconds turns them into seconds before any times are
// subtracted.
int64_t counterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Prints the message and returns the failure code, so that a step can report and leave in one
// statement.
int fail(const std::string& message) {
    writeErr("wasrefhost: " + message + "\n");
    return kExitFailure;
}

// How many frames the files of a run take at most.
struct FileLimits {
    // The default means no limit; streamUntilDone lowers it when the run is measured in audio.
    uint64_t frames = UINT64_MAX;
};

// Appends `bytes`, frames of the stream's `format`, to `file` (converted
// when the file's sample type or channels are others), no further than
// `limit` frames in all.
bool append(WavWriter& file, const std::vector<uint8_t>& bytes,
            const AudioFormat& format, uint64_t limit, std::vector<float>& scratch,
            std::vector<float>& mapped, std::string& error) {
    // An unopened file counts as success, so callers need not know which files the run has. The
    // test comes first because the formats are divided by below.
    if (!file.isOpen() || bytes.empty()) return true;
    const uint64_t done = file.dataBytes() / file.format().blockAlign();
    if (done >= limit) return true;
    // Takes whole frames only and cuts the last block at the limit: with a limit of 48000, 47900
    // frames in the file and 480 drained, 100 are written. Later calls then stop at the test
    // above.
    const size_t frames = size_t(std::min<uint64_t>(bytes.size() / format.blockAlign(),
                                                    limit - done));
    const uint32_t channels = file.format().channels;
    // Matching type and channel count means the bytes go out untouched; otherwise everything
    // passes through float, and the channel mapping runs only if the counts differ.
    if (file.format().type == format.type && channels == format.channels) {
        return file.write(bytes.data(), frames * format.blockAlign(), error);
    }
    scratch.resize(frames * format.channels);
    decodeSamples(bytes.data(), format.type, scratch.size(), scratch.data());
    if (channels == format.channels) {
        return file.writeFloat(scratch.data(), scratch.size(), error);
    }
    mapped.resize(frames * channels);
    mapChannels(scratch.data(), format.channels, mapped.data(), channels, frames);
    return file.writeFloat(mapped.data(), mapped.size(), error);
}

// Writes what was drained to the files and, when kept, to the result.
bool store(StreamHost::Drained& drained, WavWriter& captureFile,
           WavWriter& echoFile, const FileLimits& limits, bool keep,
           bool keepRecords, SessionResult& result, std::string& error) {
    // Shared by both append calls, so the second can reuse the memory of the first.
    std::vector<float> scratch, mapped;
    if (!append(captureFile, drained.captureBytes, result.captureFormat,
                limits.frames, scratch, mapped, error) ||
        !append(echoFile, drained.echoBytes, result.echoFormat, limits.frames,
                scratch, mapped, error)) {
        return false;
    }
    // Unlike the files, the kept copy is not cut at the frame limit, and it grows for the whole
    // run.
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
    // Reached only when both files took their data; a failed write returns earlier, with the
    // buffers still full and nothing added to the result.
    drained.captureBytes.clear();
    drained.echoBytes.clear();
    drained.packets.clear();
    drained.spans.clear();
    return true;
}

std::string progressText(const SessionConfig& config, double elapsed,
                         StreamHost& host, const SessionResult& result) {
    char text[200];
    // `used` is the offset of the terminating NUL, where the next piece starts writing. The last
    // piece does not add to it because nothing follows.
    int used = snprintf(text, sizeof text, "%s %.1f s", config.verb, elapsed);
    if (config.seconds > 0) {
        used += snprintf(text + used, sizeof text - size_t(used), " of %.1f s",
                         config.seconds);
    }
    if (result.hasCapture) {
        float level = host.recentPeak();
        // Silence has no finite decibel value, hence the test for a level above 0. The string that
        // fixed returns lives until snprintf is done, so its c_str stays valid for the call.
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

// Opens the device of `endpoint` as `contextId` into `device`, its format
// into `format`. False with `error`.
bool openDevice(Backend& backend, DeviceDirection direction, const Endpoint& endpoint,
                uint32_t contextId, std::unique_ptr<Device>& device,
                AudioFormat& format, std::string& error) {
    // The device is stored before it is opened, so after a failed open the caller's pointer still
    // owns it and destroys it.
    device = std::make_unique<Device>(backend, direction, endpoint, contextId);
    if (!device->open(error)) return false;
    format = device->format();
    return true;
}

// The format of the file of a stream in `format`: the sample type and
// channel count that `config` asks for, where it does.
AudioFormat fileFormat(const SessionConfig& config, AudioFormat format) {
    // `format` is a copy, so the stream's own format stays as the device reported it and append
    // can compare the two. A fileChannels of 0 keeps the stream's count.
    if (config.fileType) format.type = *config.fileType;
    if (config.fileChannels != 0 && config.fileChannels != format.channels) {
        format.channels = config.fileChannels;
        format.channelMask = 0;  // the usual layout of the count
    }
    return format;
}

// One session from its endpoints to the finalized backend, step by step.
// The devices and files are its own; the stop signal, the host and the
// backend (initialized) outlive it.
class Session {
public:
    Session(const SessionConfig& config, SessionResult& result, const StopSignal& stop,
            StreamHost& host, Backend& backend)
        : config_(config), result_(result), stop_(stop), host_(host), backend_(backend) {}

    // Runs every step; returns the exit code.
    int run(const Plugin& plugin);

private:
    bool resolveEndpoints();
    bool openCapture();
    bool openPlayback();
    bool startDevices();
    // Drains the callbacks every 20 ms until the run is over; the exit code.
    int streamUntilDone(double start);
    // Stops and closes the devices, stores what is left, closes the files
    // and finalizes the backend; the exit code.
    int finish(const Plugin& plugin, int exitCode);
    // What was drained, to the files and the result.
    bool store() {
        return refhost::store(drained_, captureFile_, echoFile_, limits_, config_.keepAudio,
                              config_.keepRecords, result_, error_);
    }
    // A run that fails before it starts leaves no files behind.
    int failBeforeStart() {
        // Both files are discarded, whichever of them was opened.
        captureFile_.discard();
        echoFile_.discard();
        return fail(error_);
    }

    const SessionConfig& config_;
    SessionResult& result_;
    const StopSignal& stop_;
    StreamHost& host_;
    Backend& backend_;
    // The text of the latest failure: a step fills it and returns false, and its caller prints it.
    std::string error_;
    // Null for a direction the run does not use, which startDevices and finish test for.
    std::unique_ptr<Device> capture_, playback_;
    WavWriter captureFile_, echoFile_;
    StreamHost::Drained drained_;
    FileLimits limits_;
};

// Devices open before the files because the files take their format from the streams, and capture
// opens before playback because the loop check in openPlayback reads the capture format.
int Session::run(const Plugin& plugin) {
    if (!resolveEndpoints()) return fail(error_);
    if (!config_.capture.empty() && !openCapture()) return fail(error_);
    if (!config_.playback.empty() && !openPlayback()) return fail(error_);
    if (!config_.captureWav.empty() &&
        !captureFile_.open(config_.captureWav, fileFormat(config_, result_.captureFormat),
                           error_)) {
        return fail(error_);
    }
    // No echo file is created when the optional reference could not be attached. From here on a
    // failure must also discard the capture file, which may already exist.
    if (!config_.echoWav.empty() && result_.echoAttached &&
        !echoFile_.open(config_.echoWav, fileFormat(config_, result_.echoFormat), error_)) {
        return failBeforeStart();
    }
    // Taken before the devices start, so the elapsed time includes starting them.
    result_.startCounter = counterNow();
    if (!startDevices()) return failBeforeStart();
    const double start = counterSeconds(result_.startCounter);
    if (!config_.startMessage.empty()) writeNotice(config_.startMessage);
    const int exitCode = streamUntilDone(start);
    result_.runSeconds = counterSeconds(counterNow()) - start;
    return finish(plugin, exitCode);
}

bool Session::resolveEndpoints() {
    if (!config_.capture.empty() &&
        !resolveEndpoint(backend_, DEVICE_DIRECTION_CAPTURE, config_.capture,
                         result_.captureEndpoint, error_)) {
        return false;
    }
    if (!config_.playback.empty() &&
        !resolveEndpoint(backend_, DEVICE_DIRECTION_PLAYBACK, config_.playback,
                         result_.playbackEndpoint, error_)) {
        return false;
    }
    // An echo reference is a playback endpoint, hence the direction. A name that does not resolve
    // ends the run even with echoOptional, which covers only a failure to attach.
    if (!config_.echo.empty() &&
        !resolveEndpoint(backend_, DEVICE_DIRECTION_PLAYBACK, config_.echo,
                         result_.echoEndpoint, error_)) {
        error_ = "echo reference: " + error_;
        return false;
    }
    return true;
}

// The capture device and its echo reference; an echo reference that cannot
// be attached is reported and left out, unless it is not optional.
bool Session::openCapture() {
    if (!openDevice(backend_, DEVICE_DIRECTION_CAPTURE, result_.captureEndpoint,
                    kCaptureContextId, capture_, result_.captureFormat, error_)) {
        return false;
    }
    result_.hasCapture = true;
    StreamOptions options;
    // The host must know the context id before the devices start, since callbacks with an id it
    // does not know are only counted and warned about in finish.
    host_.setCapture(kCaptureContextId, result_.captureFormat, options);
    if (config_.echo.empty()) return true;
    if (capture_->attachEcho(result_.echoEndpoint, result_.echoFormat,
                             result_.echoContextId, error_)) {
        result_.echoAttached = true;
        host_.setEcho(result_.echoContextId, result_.echoFormat, options);
        return true;
    }
    // Kept in the result too, so that a caller can still see why the echo is missing when the run
    // goes on without it.
    result_.echoError = error_;
    if (!config_.echoOptional) return false;
    writeErr("wasrefhost: " + error_ + "; going on without echo reference\n");
    return true;
}

// The playback device, its source and, for a loop, the check that capture
// runs beside it at its rate.
bool Session::openPlayback() {
    if (!openDevice(backend_, DEVICE_DIRECTION_PLAYBACK, result_.playbackEndpoint,
                    kPlaybackContextId, playback_, result_.playbackFormat, error_)) {
        return false;
    }
    result_.hasPlayback = true;
    if (config_.makeSource &&
        !config_.makeSource(result_.playbackFormat, result_.source, error_)) {
        return false;
    }
    // The host gets a bare pointer, null when there is no source; the result keeps the object, and
    // it outlives the host.
    host_.setPlayback(kPlaybackContextId, result_.playbackFormat, result_.source.get());
    if (!config_.loop) return true;
    if (!result_.hasCapture) {
        error_ = "loop needs a capture endpoint";
        return false;
    }
    // The loop hands captured audio on without resampling, so 44100 Hz against 48000 Hz is refused
    // here rather than letting the two sides drift apart.
    if (result_.captureFormat.sampleRate != result_.playbackFormat.sampleRate) {
        error_ = "capture runs at " + std::to_string(result_.captureFormat.sampleRate) +
                 " Hz and playback at " +
                 std::to_string(result_.playbackFormat.sampleRate) +
                 " Hz; passing audio through needs one rate";
        return false;
    }
    host_.setLoop(config_.loopBufferSeconds);
    return true;
}

// Capture first, so that it hears the playback from its first frame.
bool Session::startDevices() {
    // Held across both starts and released on every return, including a failed one.
    DspLock lock(backend_);
    if (capture_ && !capture_->start(error_)) return false;
    if (playback_ && !playback_->start(error_)) return false;
    return true;
}

int Session::streamUntilDone(double start) {
    // Each round waits, drains, stores and only then tests the ends of the run, so even the round
    // that sees an interrupt saves its audio. Whatever arrives after the last drain is left to
    // finish.
    Progress progress(config_.stopWhenPlayed ? 2.0 : config_.seconds);
    // A limit in audio ends the run when the files have it, or some
    // seconds after the time is up.
    const bool audioLimit = config_.secondsOfAudio && config_.seconds >= 0 &&
                            result_.hasCapture;
    uint64_t limitFrames = 0;
    if (audioLimit) {
        // Adding 0.5 rounds to the nearest frame: 0.3333 s at 44100 Hz is 14698.53, which gives
        // 14699. The same count also caps the echo file.
        limitFrames = uint64_t(config_.seconds * result_.captureFormat.sampleRate + 0.5);
        limits_.frames = limitFrames;
    }
    constexpr double kAudioLateSeconds = 5.0;
    // Negative until the source is first seen finished.
    double playedAt = -1.0;
    int exitCode = kExitOk;
    for (;;) {
        // Paces the loop: it sleeps for up to 20 ms, but a stop signal ends the wait.
        bool interrupted = stop_.wait(20);
        double elapsed = counterSeconds(counterNow()) - start;
        host_.drain(drained_);
        // Must come before store, which empties the buffers.
        if (config_.onDrained) config_.onDrained(elapsed, drained_);
        if (!store()) {
            exitCode = fail(error_);
            break;
        }
        if (config_.showProgress &&
            (config_.progressSeconds < 0 || elapsed < config_.progressSeconds)) {
            progress.update(elapsed, progressText(config_, elapsed, host_, result_));
        } else {
            progress.finish();
        }
        if (interrupted) {
            result_.interrupted = true;
            break;
        }
        if (audioLimit) {
            if (host_.capturedFrames() >= limitFrames) break;
            // Guards against a device that delivers too little: a 10 s request gives up once 15 s
            // have passed, and keeps what came in.
            if (elapsed >= config_.seconds + kAudioLateSeconds) {
                writeErr("wasrefhost: warning: only " +
                         fixed(double(host_.capturedFrames()) /
                                   result_.captureFormat.sampleRate, 2) +
                         " s of audio came in " + fixed(elapsed, 2) +
                         " s; stopping\n");
                break;
            }
        } else if (config_.seconds >= 0 && elapsed >= config_.seconds) {
            break;
        }
        // Playback may go on for a tail after the source ends: finished at 3.2 s with a tail of
        // 0.5 s, the run stops in the first round at or after 3.7 s.
        if (config_.stopWhenPlayed && result_.source && result_.source->finished()) {
            if (playedAt < 0) playedAt = elapsed;
            if (elapsed - playedAt >= config_.tailSeconds) break;
        }
    }
    progress.finish();
    return exitCode;
}

int Session::finish(const Plugin& plugin, int exitCode) {
    // Playback closes first, the reverse of the start, so capture also hears its end. The final
    // drain comes after the wait for closed devices, so that it picks up the last packets they
    // delivered.
    if (playback_) playback_->close();
    if (capture_) capture_->close();
    backend_.api().waitForClosedDevices(backend_.handle());
    host_.drain(drained_);
    // After a failed write no second one is tried, but the files are still closed and the backend
    // finalized below.
    if (exitCode == kExitOk && !store()) exitCode = fail(error_);
    result_.loop = host_.loopFigures();
    result_.captureFileBytes = captureFile_.dataBytes();
    result_.echoFileBytes = echoFile_.dataBytes();
    if (captureFile_.isOpen() && !captureFile_.close(error_)) exitCode = fail(error_);
    if (echoFile_.isOpen() && !echoFile_.close(error_)) exitCode = fail(error_);
    // A failed finalize takes precedence over the exit code so far. The failure count is read
    // afterwards, so it includes callbacks that threw during finalize.
    int32_t code = backend_.finalize();
    result_.callbackFailures = backend_.callbackFailures();
    if (code != BACKEND_OK) return callFailed(plugin, "finalize", code);
    if (host_.foreignCallbacks() > 0) {
        writeErr("wasrefhost: warning: " + std::to_string(host_.foreignCallbacks()) +
                 " callbacks came with an unknown context id\n");
    }
    return exitCode;
}

}  // namespace

int runSession(CommandContext& context, const SessionConfig& config,
               SessionResult& result) {
    StopSignal stop;
    if (!stop.ready()) return kExitFailure;

    // Declaration order matters: the backend is destroyed before the host whose callbacks it uses,
    // and the temporary Session, with its devices, goes before both.
    StreamHost host;
    Backend backend(context.plugin, host, context.backendOptions(false));
    int32_t code = backend.initialize();
    if (code != BACKEND_OK) return callFailed(context.plugin, "initialize", code);
    return Session(config, result, stop, host, backend).run(context.plugin);
}

namespace {

// One routine for packets and spans; `frames` selects the member that holds the frame count.
// Packets at 0, 10 and 20 ms give two intervals of 10 ms, 0.02 s in all and 2 / 0.02 = 100 per
// second.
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
    // A single callback spans no time, so the rate keeps its default instead of being divided by
    // zero.
    if (figures.seconds > 0) {
        figures.perSecond = double(infos.size() - 1) / figures.seconds;
    }
    figures.intervalMs = sig::summarize(intervals);
    figures.frames = sig::summarize(counts);
    return figures;
}

}  // namespace

CallbackFigures captureFigures(const SessionResult& result) {
    return figuresOf(result.packets, &PacketInfo::frames);
}

CallbackFigures playbackFigures(const SessionResult& result) {
    return figuresOf(result.spans, &SpanInfo::offered);
}

std::string describeFigures(const CallbackFigures& figures, const char* unit) {
    // Without callbacks there are no statistics to print, so the text is just "no packets" or
    // whatever the unit is.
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

#include "refhost/session.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "refhost/console.h"

namespace refhost {

namespace {

constexpr uint32_t kCaptureContextId = 101;
constexpr uint32_t kPlaybackContextId = 102;

int64_t counterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

int fail(const std::string& message) {
    writeErr("wasrefhost: " + message + "\n");
    return kExitFailure;
}

// How many frames the files of a run take at most.
struct FileLimits {
    uint64_t frames = UINT64_MAX;
};

// Appends `bytes`, frames of the stream's `format`, to `file` (converted
// when the file's sample type or channels are others), no further than
// `limit` frames in all.
bool append(WavWriter& file, const std::vector<uint8_t>& bytes,
            const AudioFormat& format, uint64_t limit, std::vector<float>& scratch,
            std::vector<float>& mapped, std::string& error) {
    if (!file.isOpen() || bytes.empty()) return true;
    const uint64_t done = file.dataBytes() / file.format().blockAlign();
    if (done >= limit) return true;
    const size_t frames = size_t(std::min<uint64_t>(bytes.size() / format.blockAlign(),
                                                    limit - done));
    const uint32_t channels = file.format().channels;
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
    std::vector<float> scratch, mapped;
    if (!append(captureFile, drained.captureBytes, result.captureFormat,
                limits.frames, scratch, mapped, error) ||
        !append(echoFile, drained.echoBytes, result.echoFormat, limits.frames,
                scratch, mapped, error)) {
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
    device = std::make_unique<Device>(backend, direction, endpoint, contextId);
    if (!device->open(error)) return false;
    format = device->format();
    return true;
}

}  // namespace

int runSession(CommandContext& context, const SessionConfig& config,
               SessionResult& result) {
    StopSignal stop;
    if (!stop.ready()) return kExitFailure;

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
    if (wantEcho && !resolveEndpoint(backend, DEVICE_DIRECTION_PLAYBACK,
                                     config.echo, result.echoEndpoint, error)) {
        return fail("echo reference: " + error);
    }

    if (!config.capture.empty()) {
        if (!openDevice(backend, DEVICE_DIRECTION_CAPTURE, result.captureEndpoint,
                        kCaptureContextId, capture, result.captureFormat, error)) {
            return fail(error);
        }
        result.hasCapture = true;
        StreamOptions options;
        host.setCapture(kCaptureContextId, result.captureFormat, options);
        if (wantEcho) {
            if (capture->attachEcho(result.echoEndpoint, result.echoFormat, result.echoContextId,
                                    error)) {
                result.echoAttached = true;
                host.setEcho(result.echoContextId, result.echoFormat, options);
            } else {
                result.echoError = error;
                if (!config.echoOptional) return fail(error);
                writeErr("wasrefhost: " + error + "; going on without echo "
                         "reference\n");
            }
        }
    }
    if (!config.playback.empty()) {
        if (!openDevice(backend, DEVICE_DIRECTION_PLAYBACK, result.playbackEndpoint,
                        kPlaybackContextId, playback, result.playbackFormat, error)) {
            return fail(error);
        }
        result.hasPlayback = true;
        if (config.makeSource &&
            !config.makeSource(result.playbackFormat, result.source, error)) {
            return fail(error);
        }
        host.setPlayback(kPlaybackContextId, result.playbackFormat,
                         result.source.get());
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
    auto fileFormat = [&config](AudioFormat format) {
        if (config.fileType) format.type = *config.fileType;
        if (config.fileChannels != 0 && config.fileChannels != format.channels) {
            format.channels = config.fileChannels;
            format.channelMask = 0;  // the usual layout of the count
        }
        return format;
    };
    if (!config.captureWav.empty() &&
        !captureFile.open(config.captureWav, fileFormat(result.captureFormat),
                          error)) {
        return fail(error);
    }
    if (!config.echoWav.empty() && result.echoAttached &&
        !echoFile.open(config.echoWav, fileFormat(result.echoFormat), error)) {
        return failBeforeStart();
    }

    // Capture first, so that it hears the playback from its first frame.
    result.startCounter = counterNow();
    {
        DspLock lock(backend);
        if (capture && !capture->start(error)) return failBeforeStart();
        if (playback && !playback->start(error)) return failBeforeStart();
    }
    const double start = counterSeconds(result.startCounter);
    if (!config.startMessage.empty()) writeNotice(config.startMessage);

    Progress progress(config.stopWhenPlayed ? 2.0 : config.seconds);
    StreamHost::Drained drained;
    // A limit in audio: the files get that many frames and the run ends
    // when they have them, or some seconds after the time is up.
    FileLimits limits;
    const bool audioLimit = config.secondsOfAudio && config.seconds >= 0 &&
                            result.hasCapture;
    uint64_t limitFrames = 0;
    if (audioLimit) {
        limitFrames = uint64_t(config.seconds * result.captureFormat.sampleRate + 0.5);
        limits.frames = limitFrames;
    }
    constexpr double kAudioLateSeconds = 5.0;
    double playedAt = -1.0;
    int exitCode = kExitOk;
    for (;;) {
        bool interrupted = stop.wait(20);
        double elapsed = counterSeconds(counterNow()) - start;
        host.drain(drained);
        if (config.onDrained) config.onDrained(elapsed, drained);
        if (!store(drained, captureFile, echoFile, limits, config.keepAudio,
                   config.keepRecords, result, error)) {
            exitCode = fail(error);
            break;
        }
        if (config.showProgress &&
            (config.progressSeconds < 0 || elapsed < config.progressSeconds)) {
            progress.update(elapsed, progressText(config, elapsed, host, result));
        } else {
            progress.finish();
        }
        if (interrupted) {
            result.interrupted = true;
            break;
        }
        if (audioLimit) {
            if (host.capturedFrames() >= limitFrames) break;
            if (elapsed >= config.seconds + kAudioLateSeconds) {
                writeErr("wasrefhost: warning: only " +
                         fixed(double(host.capturedFrames()) /
                                   result.captureFormat.sampleRate, 2) +
                         " s of audio came in " + fixed(elapsed, 2) +
                         " s; stopping\n");
                break;
            }
        } else if (config.seconds >= 0 && elapsed >= config.seconds) {
            break;
        }
        if (config.stopWhenPlayed && result.source && result.source->finished()) {
            if (playedAt < 0) playedAt = elapsed;
            if (elapsed - playedAt >= config.tailSeconds) break;
        }
    }
    progress.finish();
    result.runSeconds = counterSeconds(counterNow()) - start;

    if (playback) playback->close();
    if (capture) capture->close();
    backend.api().waitForClosedDevices(backend.handle());
    host.drain(drained);
    if (exitCode == kExitOk &&
        !store(drained, captureFile, echoFile, limits, config.keepAudio,
               config.keepRecords, result, error)) {
        exitCode = fail(error);
    }
    result.loop = host.loopFigures();
    result.captureFileBytes = captureFile.dataBytes();
    result.echoFileBytes = echoFile.dataBytes();
    if (captureFile.isOpen() && !captureFile.close(error)) exitCode = fail(error);
    if (echoFile.isOpen() && !echoFile.close(error)) exitCode = fail(error);
    code = backend.finalize();
    result.callbackFailures = backend.callbackFailures();
    if (code != BACKEND_OK) return callFailed(context.plugin, "finalize", code);
    if (host.foreignCallbacks() > 0) {
        writeErr("wasrefhost: warning: " +
                 std::to_string(host.foreignCallbacks()) +
                 " callbacks came with an unknown context id\n");
    }
    return exitCode;
}

namespace {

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

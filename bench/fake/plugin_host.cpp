/*
 * Connects the plug-in's callbacks to the benchmark's host work. The Host pointer given at
 * initialisation comes back as each callback's context, and a record's contextId picks the stream
 * to serve.
 */
#include "plugin_host.h"

#include <cstdio>

namespace fakebench {

namespace {

// Ids count from 1: id 1 is streams[0]. Zero or an id past the end gives null, and playback then
// reports 0 frames.
Stream* streamOf(void* context, uint32_t contextId) {
    auto& host = *static_cast<Host*>(context);
    return contextId >= 1 && contextId <= host.streams.size() ? host.streams[contextId - 1] : nullptr;
}

void onCapture(void* context, const char*, AudioBufferRecord* capture, AudioBufferRecord*) {
    if (Stream* s = streamOf(context, capture->contextId))
        hostCapture(*s, static_cast<const float*>(capture->data), capture->frameCount);
}

int32_t onPlayback(void* context, const char*, AudioBufferRecord* record) {
    Stream* s = streamOf(context, record->contextId);
    return s ? hostPlayback(*s, static_cast<float*>(record->data), record->frameCount) : 0;
}

}  // namespace

void onLog(void* context, const char* source, const char* message, LogLevel level) {
    if (level > LOG_LEVEL_ERROR) return;
    auto& host = *static_cast<Host*>(context);
    // Every error is counted, but only the first 20 are printed.
    if (host.errors.fetch_add(1) < 20)
        std::fprintf(stderr, "wasbench_fake: plug-in: %s: %s\n", source ? source : "",
                     message ? message : "");
}

Plugin::Plugin(Host& host) {
    callbacks_.hostContext = &host;
    callbacks_.captureCallback = &onCapture;
    callbacks_.playbackCallback = &onPlayback;
    callbacks_.logCallback = &onLog;
    // A null backend_ marks a failed initialisation.
    if (kvosoundbackend_initialize(&backend_, &callbacks_) != BACKEND_OK) backend_ = nullptr;
}

}  // namespace fakebench

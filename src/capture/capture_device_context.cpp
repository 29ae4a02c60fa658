#include "capture/capture_device_context.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/backend.h"
#include "core/platform.h"
#include "echo/echo_device_context.h"
#include "device/dsp_acquisition.h"
#include "teardown/device_delete_list.h"

namespace was {

namespace {

constexpr const char* kTag = "[Capture] ";
constexpr int32_t kWaitFailed = -110;
constexpr uint8_t kTimeoutsBeforeFailure = 3;
// The DSP acquisition's lines: "[Capture] CaptureDeviceContext
// callbackWaits2 wait ...", the attempt counter reset after 10000.
constexpr DspWaitNames kDspWaitNames = {
    "[Capture] CaptureDeviceContext callbackWaits2 wait ", 10000};
constexpr int64_t kInnerLoopBudgetMs = 25;

std::string tagged(const std::string& message) { return kTag + message; }

using PacketCopy = std::unique_ptr<BYTE, decltype(&std::free)>;

// The C-heap copy of one packet; empty when it cannot be had.
PacketCopy allocateCopy(size_t bytes) {
    if (faultHit(FaultPoint::AllocateBuffer)) return PacketCopy(nullptr, &std::free);
    return PacketCopy(static_cast<BYTE*>(std::malloc(bytes ? bytes : 1)),
                      &std::free);
}

}  // namespace

CaptureDeviceContext::CaptureDeviceContext(const char* deviceId,
                                           uint32_t contextId, WAS* backend)
    : DeviceContext(deviceId, contextId, backend) {}

CaptureDeviceContext::~CaptureDeviceContext() {
    detachEcho();
    captureClient_.Reset();
}

int32_t CaptureDeviceContext::attachEcho(const char* echoDeviceId,
                                         uint32_t* channels,
                                         uint32_t* bitsPerSample,
                                         uint32_t* sampleRate,
                                         uint32_t* echoContextId) {
    if (!channels || !bitsPerSample || !sampleRate || !echoContextId)
        return BACKEND_INVALID_PARAM;
    CsGuard guard(echoLock_);
    detachEcho();
    // Ids are never reused, also not after a failed attach.
    *echoContextId = ++echoCounter_;
    std::unique_ptr<EchoDeviceContext> echo(new (std::nothrow) EchoDeviceContext(
        echoDeviceId, echoCounter_, backend()));
    if (!echo) return BACKEND_UNKNOWN;
    uint32_t channelMask = 0;  // not passed on
    int32_t result = echo->open(channels, bitsPerSample, sampleRate, &channelMask);
    // A capture context that is not Running yet starts its echo reference
    // when its loop begins.
    if (result == BACKEND_OK && state() == DeviceState::Running)
        result = echo->start();
    if (result != BACKEND_OK) {
        echo->shutdown();
        return result;
    }
    echo_ = echo.release();
    return BACKEND_OK;
}

int32_t CaptureDeviceContext::detachEcho() {
    CsGuard guard(echoLock_);
    if (echo_) {
        EchoDeviceContext* echo = echo_;
        // Its loop returns; the deletion worker shuts it down and deletes it.
        echo->stop();
        echo_ = nullptr;
        backend()->deleteList().queue_device_delete(echo);
    }
    return BACKEND_OK;
}

int32_t CaptureDeviceContext::openStream() {
    const int32_t result = initAudioClient(false);
    if (result != BACKEND_OK) return result;
    const HRESULT hr = audioClient_->GetService(__uuidof(IAudioCaptureClient),
                                                captureClient_.PutVoid());
    if (hr != S_OK) {
        captureClient_.Reset();
        return logFailure(kTag, BACKEND_GET_CAPTURECLIENT, hr);
    }
    return captureClient_ ? BACKEND_OK : BACKEND_GET_CAPTURECLIENT;
}

void CaptureDeviceContext::releaseStream() {
    captureClient_.Reset();
    DeviceContext::releaseStream();
}

void CaptureDeviceContext::startEcho() {
    CsGuard guard(echoLock_);
    // Succeeds only while the echo reference is Opened; else ignored.
    if (echo_) echo_->start();
}

AudioBufferRecord* CaptureDeviceContext::takeEchoRecord() {
    // Under echoLock_ as well as the DSP lock: a detach waits until the
    // buffer is taken, and a detached echo reference is never read.
    CsGuard guard(echoLock_);
    return echo_ ? echo_->takeEchoBuffer() : nullptr;
}

void CaptureDeviceContext::freeEchoRecord(AudioBufferRecord* record) {
    if (!record) return;
    std::free(record->data);
    std::free(record);
}

int32_t CaptureDeviceContext::runStream() {
    startEcho();

    const HANDLE callbackWaits1[2] = {commandEvent(), audioEvent_.Get()};
    const WAVEFORMATEX* format = format_.Get();
    const uint64_t tenSeconds = 10ull * format->nSamplesPerSec;
    const size_t frameBytes = format->nBlockAlign;

    for (;;) {
        UINT32 packetLength = 0;
        HRESULT hr = captureClient_->GetNextPacketSize(&packetLength);
        if (hr != S_OK) return logFailure(kTag, BACKEND_GETNEXTPACKETSIZE, hr);

        if (packetLength != 0) {
            if (packetLength > tenSeconds)
                log(tagged("Got impossibly large capture packet " +
                           std::to_string(packetLength)),
                    LOG_LEVEL_CRITICAL);
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            hr = captureClient_->GetBuffer(&data, &frames, &flags, nullptr,
                                           nullptr);
            if (hr != S_OK) return logFailure(kTag, BACKEND_GETBUFFER, hr);
            if (frames > tenSeconds)
                log(tagged("Got impossibly large capture packet2 " +
                           std::to_string(frames)),
                    LOG_LEVEL_CRITICAL);
            if (frames != packetLength)
                log(tagged("numFramesAvailable and packetLength are not equal "
                           "in capture context " +
                           std::to_string(frames) + " " +
                           std::to_string(packetLength)),
                    LOG_LEVEL_ERROR);

            const size_t bytes = static_cast<size_t>(frames) * frameBytes;
            PacketCopy copy = allocateCopy(bytes);
            if (copy) {
                if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
                    std::memset(copy.get(), 0, bytes);
                else if (bytes != 0)
                    std::memcpy(copy.get(), data, bytes);
            }
            // The endpoint buffer goes back before any host work, also
            // when the packet could not be copied.
            hr = captureClient_->ReleaseBuffer(frames);
            if (hr != S_OK) {
                copy.reset();
                return logFailure(kTag, BACKEND_RELEASEBUFFER, hr);
            }
            if (!copy) {
                log(tagged("Out of memory: capture packet of " +
                           std::to_string(frames) + " frames dropped"),
                    LOG_LEVEL_ERROR);
                continue;
            }

            AudioBufferRecord record = {};
            record.contextId = contextId();
            record.data = copy.get();
            record.frameCount = frames;

            // callbackWaits2: commandEvent and the backend's dspFreeEvent.
            if (acquireDspLock(*backend(), commandEvent(), displayName(),
                               kDspWaitNames) == DspAcquisition::Stop)
                return BACKEND_OK;
            const int64_t start = performanceCounter();
            AudioBufferRecord* echoRecord = takeEchoRecord();
            const SoundBackendCallbacks& callbacks = backend()->callbacks();
            if (callbacks.captureCallback)
                callbacks.captureCallback(callbacks.hostContext,
                                          deviceId().c_str(), &record,
                                          echoRecord);
            freeEchoRecord(echoRecord);
            const int64_t took = millisecondsSince(start);
            if (took > kInnerLoopBudgetMs)
                log(tagged("CaptureDeviceContext inner loop lasted > 25 ms " +
                           std::to_string(took)),
                    LOG_LEVEL_DEBUG);
            copy.reset();
            backend()->unlockDSP();
            // Drain every ready packet before waiting again.
            continue;
        }

        const DWORD waited =
            waitLong(2, callbackWaits1);
        if (waited == WAIT_OBJECT_0) return BACKEND_OK;
        if (waited == WAIT_OBJECT_0 + 1) {
            waitTimeouts_ = 0;
            continue;
        }
        if (waited == WAIT_TIMEOUT) {
            log(tagged("CaptureDeviceContext callbackWaits1 wait exceeded 5 "
                       "secs " +
                       std::to_string(waited)),
                LOG_LEVEL_ERROR);
            if (++waitTimeouts_ >= kTimeoutsBeforeFailure) {
                waitTimeouts_ = 0;
                return kWaitFailed;
            }
            continue;
        }
        log(tagged("CaptureDeviceContext callbackWaits1 wait returned error " +
                   std::to_string(waited)),
            LOG_LEVEL_ERROR);
        return kWaitFailed;
    }
}

}  // namespace was

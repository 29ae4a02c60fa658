#include "capture/capture_device_context.h"

#include <cstdint>
#include <memory>
#include <new>

#include "core/backend_services.h"
#include "core/result.h"
#include "echo/echo_device_context.h"
#include "teardown/device_delete_list.h"

namespace was {

namespace {

constexpr const char* kTag = "[Capture] ";

// The capture loop: three time-outs in a row, or one failed wait, fail the
// stream with a code that has no name; so does a failed GetNextPacketSize
// (with its own).
constexpr LoopTable kLoop = {
    .policy = {
        .timeoutsBeforeFailure = 3,
        .onWaitFailure = WaitFailure::FailStream,
        .waitFailureCode = kResultPacketWaitFailed,
        .dspAttemptLimit = 10000,
        .sectionBudgetMs = 25,
        .packetSizeFailureFails = true,
    },
    .texts = {
        .tag = kTag,
        .waitExceeded = "CaptureDeviceContext callbackWaits1 wait exceeded 5 secs ",
        .waitFailed = "CaptureDeviceContext callbackWaits1 wait returned error ",
        .dspWait = "[Capture] CaptureDeviceContext callbackWaits2 wait ",
        .sectionLong = "CaptureDeviceContext inner loop lasted > 25 ms ",
        .packetTooLarge = "Got impossibly large capture packet ",
        .framesTooLarge = "Got impossibly large capture packet2 ",
        .framesMismatch =
            "numFramesAvailable and packetLength are not equal in capture context ",
        .packetDropped = "Out of memory: capture packet of ",
    },
};

}  // namespace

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
    ContextOwner<EchoDeviceContext> echo(new (std::nothrow) EchoDeviceContext(
        echoDeviceId, echoCounter_, backend()));
    if (!echo) return BACKEND_UNKNOWN;
    uint32_t channelMask = 0;  // not passed on
    int32_t result = echo->open(channels, bitsPerSample, sampleRate, &channelMask);
    // A capture context that is not Running yet starts its echo reference
    // when its loop begins.
    if (result == BACKEND_OK && state() == DeviceState::Running)
        result = echo->start();
    // A failed one is shut down and deleted by its owner.
    if (result != BACKEND_OK) return result;
    echo_ = std::move(echo);
    return BACKEND_OK;
}

int32_t CaptureDeviceContext::detachEcho() {
    CsGuard guard(echoLock_);
    if (echo_) {
        // Its loop returns; the deletion worker shuts it down and deletes it.
        echo_->stop();
        ContextOwner<> detached(echo_.release());
        static_cast<DeviceDeleteList&>(backend()->deleteList())
            .queue_device_delete(std::move(detached));
    }
    return BACKEND_OK;
}

int32_t CaptureDeviceContext::openStream() {
    const int32_t result = initAudioClient(false);
    if (result != BACKEND_OK) return result;
    return getCaptureClient(kTag, &captureClient_);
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

EchoRecord CaptureDeviceContext::takeEchoRecord() {
    // Under echoLock_ as well as the DSP lock: a detach waits until the
    // buffer is taken, and a detached echo reference is never read.
    CsGuard guard(echoLock_);
    return echo_ ? echo_->takeEchoBuffer() : EchoRecord();
}

int32_t CaptureDeviceContext::runStream() {
    startEcho();
    return runLoop(kLoop);
}

StreamLoopContext::Round CaptureDeviceContext::afterEmptyWake(int32_t* code) {
    if (++emptyWakes_ < kEmptyWakesBeforeProbe) return Round::Wait;
    emptyWakes_ = 0;
    UINT32 frames = 0;
    const HRESULT hr = audioClient_->GetCurrentPadding(&frames);
    if (hr == S_OK) return Round::Wait;
    *code = logFailure(kTag, BACKEND_GET_CURRENT_PADDING, hr);
    return Round::Failed;
}

StreamLoopContext::Round CaptureDeviceContext::serviceStream(int32_t* code) {
    // Every ready packet is delivered before the loop waits again.
    for (bool first = true;; first = false) {
        Packet packet;
        switch (readPacket(captureClient_.Get(), kLoop, SIZE_MAX, &packet, code)) {
            case PacketRead::None:
                return first ? afterEmptyWake(code) : Round::Wait;
            case PacketRead::Failed: return Round::Failed;
            case PacketRead::Dropped: emptyWakes_ = 0; continue;
            case PacketRead::Ready: emptyWakes_ = 0; break;
        }
        AudioBufferRecord record = {};
        record.contextId = contextId();
        record.data = packet.copy.Get();
        record.frameCount = packet.frames;
        const bool delivered = underDspLock(kLoop, [&] {
            EchoRecord echo = takeEchoRecord();
            const SoundBackendCallbacks& callbacks = backend()->callbacks();
            if (callbacks.captureCallback)
                callbacks.captureCallback(callbacks.hostContext,
                                          deviceId().c_str(), &record,
                                          echo.get());
        });
        if (!delivered) return Round::Stop;
    }
}

}  // namespace was

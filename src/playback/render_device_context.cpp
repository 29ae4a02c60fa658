#include "playback/render_device_context.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/backend_services.h"
#include "core/platform.h"
#include "core/property_keys.h"
#include "device/dsp_acquisition.h"

namespace was {

namespace {

constexpr const char* kTag = "[Playback] ";

// The playback loop: its time-outs and failed waits are only reported (the
// loop looks at the padding and goes on); it reads no packets.
constexpr LoopTable kLoop = {
    .policy = {
        .timeoutsBeforeFailure = 0,
        .onWaitFailure = WaitFailure::GoOn,
        .waitFailureCode = BACKEND_OK,
        .dspAttemptLimit = 1000,
        .sectionBudgetMs = 20,
        .packetSizeFailureFails = false,
    },
    .texts = {
        .tag = kTag,
        .waitExceeded = "RenderDeviceContext callbackWaits1 wait exceeded 5 secs ",
        .waitFailed = "RenderDeviceContext callbackWaits1 wait returned error ",
        .dspWait = "[Playback] RenderDeviceContext callbackWaits2 wait ",
        .sectionLong = "RenderDeviceContext inner loop lasted > 20 ms ",
        .packetTooLarge = nullptr,
        .framesTooLarge = nullptr,
        .framesMismatch = nullptr,
        .packetDropped = nullptr,
    },
};

constexpr UINT32 kFormFactorHeadphones = 3;
constexpr UINT32 kFormFactorHeadset = 5;

}  // namespace

RenderDeviceContext::~RenderDeviceContext() { renderClient_.Reset(); }

// ---- Stream set-up (device thread, context lock held) ------------------

int32_t RenderDeviceContext::openStream() {
    const int32_t result = initAudioClient(false);
    if (result != BACKEND_OK) return result;

    {
        ComRef<IPropertyStore> store;
        const HRESULT hr = device_->OpenPropertyStore(STGM_READ, store.Put());
        if (hr != S_OK || !store)
            return logFailure(kTag, BACKEND_GETTING_PROPERTY_STORE, hr);
        // GetValue also returns S_OK for an absent property, with the type VT_EMPTY, so the type
        // is checked before ulVal is read.
        PropVariant formFactor;
        // A form factor that cannot be read leaves the endpoint a speaker.
        if (store->GetValue(kFormFactorKey, formFactor.Put()) == S_OK &&
            formFactor.Get().vt == VT_UI4 &&
            (formFactor.Get().ulVal == kFormFactorHeadphones ||
             formFactor.Get().ulVal == kFormFactorHeadset))
            isHeadphones_ = true;
    }

    HRESULT hr = audioClient_->GetService(__uuidof(IAudioRenderClient),
                                          renderClient_.PutVoid());
    // Success without an interface counts as a failure too, so renderClient_ is never null once
    // this function has returned BACKEND_OK.
    if (hr != S_OK || !renderClient_) {
        renderClient_.Reset();
        return logFailure(kTag, BACKEND_GET_RENDERCLIENT, hr);
    }
    UINT32 frames = 0;
    hr = audioClient_->GetBufferSize(&frames);
    if (hr != S_OK) return logFailure(kTag, BACKEND_GETBUFFERSIZE, hr);
    bufferFrameCount_ = frames;
    return BACKEND_OK;
}

// Queues silence for all the free space, so that the engine has frames to play before the first
// host callback delivers any. With an empty buffer of 960 frames, all 960 are released as silent.
int32_t RenderDeviceContext::prepareStart() {
    uint32_t padding = 0;
    int32_t result = currentPadding(&padding);
    if (result != BACKEND_OK) return result;
    const uint32_t free = bufferFrameCount_ - padding;
    BYTE* data = nullptr;
    result = getBuffer(free, &data);
    if (result != BACKEND_OK) return result;
    const size_t bytes = static_cast<size_t>(free) * format_->nBlockAlign;
    if (data && bytes != 0) std::memset(data, 0, bytes);
    const HRESULT hr =
        renderClient_->ReleaseBuffer(free, AUDCLNT_BUFFERFLAGS_SILENT);
    if (hr != S_OK) return logFailure(kTag, BACKEND_RELEASEBUFFER, hr);
    return BACKEND_OK;
}

// The render client is a service of audioClient_, so it is let go before the base class releases
// what it holds.
void RenderDeviceContext::releaseStream() {
    renderClient_.Reset();
    DeviceContext::releaseStream();
}

// ---- The playback loop (device thread, no context lock) ----------------

int32_t RenderDeviceContext::currentPadding(uint32_t* padding) {
    UINT32 frames = 0;
    const HRESULT hr = audioClient_->GetCurrentPadding(&frames);
    // On failure *padding keeps the caller's value, so callers must test the result before they
    // compute free space from it.
    if (hr != S_OK) return logFailure(kTag, BACKEND_GET_CURRENT_PADDING, hr);
    *padding = frames;
    return BACKEND_OK;
}

// Every success must be followed by a ReleaseBuffer before the next GetBuffer, as the render
// client requires; prepareStart and renderSpan both do this.
int32_t RenderDeviceContext::getBuffer(uint32_t frames, BYTE** data) {
    *data = nullptr;
    const HRESULT hr = renderClient_->GetBuffer(frames, data);
    if (hr != S_OK) return logFailure(kTag, BACKEND_GETBUFFER, hr);
    return BACKEND_OK;
}

uint32_t RenderDeviceContext::callHost(BYTE* transfer, uint32_t frames) {
    const SoundBackendCallbacks& callbacks = backend()->callbacks();
    // Without a callback the count is 0, which renderSpan turns into a silent span.
    if (!callbacks.playbackCallback) return 0;
    AudioBufferRecord record = {};
    record.contextId = contextId();
    record.flag = 0;
    record.data = transfer;
    record.frameCount = frames;
    const int32_t produced = callbacks.playbackCallback(
        callbacks.hostContext, deviceId().c_str(), &record);
    // Checked against the frames offered, not against the record, which
    // the host may have changed.
    if (produced < 0 ||
        static_cast<int64_t>(produced) > static_cast<int64_t>(frames))
        return 0;
    // Of 480 frames offered, a return of 300 or 480 passes through, while -1 or 481 has become 0:
    // a count out of range drops the whole span instead of being clamped.
    return static_cast<uint32_t>(produced);
}

// The host is asked before the endpoint buffer is acquired, so a Stop leaves nothing to give back
// to the engine, and a slow callback does not hold the endpoint buffer.
RenderDeviceContext::SpanEnd RenderDeviceContext::renderSpan(uint32_t free,
                                                             int32_t* result) {
    const size_t frameBytes = format_->nBlockAlign;
    HeapBlock transfer;
    uint32_t produced = 0;

    if (free > bufferFrameCount_) {
        // A wrapped count (padding above the buffer size): nothing is
        // allocated and the host is not asked; GetBuffer refuses the span.
        log(kLoop, ("Got impossibly large render space " + std::to_string(free)),
            LOG_LEVEL_CRITICAL);
    } else {
        transfer = HeapBlock::allocate(static_cast<size_t>(free) * frameBytes);
        if (!transfer) {
            // The host never gets a null buffer: the span goes out silent.
            log(kLoop, ("Out of memory: render span of " + std::to_string(free) +
                       " frames released as silence"),
                LOG_LEVEL_ERROR);
        } else {
            // A false result means the loop has to end; the transfer block is freed by its
            // destructor on the way out.
            if (!underDspLock(kLoop, [&] { produced = callHost(transfer.Get(), free); }))
                return SpanEnd::Stop;
        }
    }

    BYTE* data = nullptr;
    *result = getBuffer(free, &data);
    if (*result != BACKEND_OK) return SpanEnd::Failed;
    // A count above 0 implies that the block was allocated and the callback ran, so transfer is
    // not null here. With 480 free frames of 4 bytes and 300 produced, 1200 bytes are copied and
    // the remaining 720 are zeroed. With 0 produced the endpoint buffer is not written at all,
    // since the silent flag makes the engine ignore its contents.
    if (produced != 0) {
        const size_t copied = static_cast<size_t>(produced) * frameBytes;
        std::memcpy(data, transfer.Get(), copied);
        if (free > produced)
            std::memset(data + copied, 0,
                        static_cast<size_t>(free - produced) * frameBytes);
    }
    transfer.Reset();
    // The whole span goes back, silent when the host produced nothing.
    const HRESULT hr = renderClient_->ReleaseBuffer(
        free, produced != 0 ? 0 : AUDCLNT_BUFFERFLAGS_SILENT);
    if (hr != S_OK) {
        *result = logFailure(kTag, BACKEND_RELEASEBUFFER, hr);
        return SpanEnd::Failed;
    }
    return SpanEnd::Done;
}

int32_t RenderDeviceContext::runStream() { return runLoop(kLoop); }

StreamLoopContext::Round RenderDeviceContext::serviceStream(int32_t* code) {
    // One round per wake-up: fill every free frame, span after span, until
    // the engine reports the buffer full.
    uint32_t padding = 0;
    *code = currentPadding(&padding);
    if (*code != BACKEND_OK) return Round::Failed;
    uint32_t free = bufferFrameCount_ - padding;
    unsigned spans = 0;
    while (free != 0) {
        switch (renderSpan(free, code)) {
            case SpanEnd::Stop: return Round::Stop;
            case SpanEnd::Failed: return Round::Failed;
            case SpanEnd::Done: break;
        }
        *code = currentPadding(&padding);
        if (*code != BACKEND_OK) return Round::Failed;
        free = bufferFrameCount_ - padding;
        if (free != 0 && ++spans == 2)
            log(kLoop, ("Got 3 or more rendering spaces in same loop " +
                       std::to_string(free) + " " +
                       std::to_string(bufferFrameCount_) + " " +
                       std::to_string(padding)),
                LOG_LEVEL_DEBUG);
    }
    return Round::Wait;
}

}  // namespace was

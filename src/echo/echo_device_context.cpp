#include "echo/echo_device_context.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/backend_services.h"
#include "core/platform.h"
#include "core/result.h"
#include "device/dsp_acquisition.h"

namespace was {

namespace {

constexpr const char* kTag = "[Echo] ";
// Largest loopback record: what a signed 32-bit byte count can say.
constexpr size_t kMaxRecordBytes = 2147483647;

// The echo loop: its time-outs are only reported, a failed wait pauses
// before the next round, and a failed GetNextPacketSize (the endpoint may
// have gone) is not even reported: the loop keeps waiting and asking. The
// DSP lock's lines read "[Echo] callbackWaits2 wait ...".
constexpr LoopTable kLoop = {
    .policy = {
        .timeoutsBeforeFailure = 0,
        .onWaitFailure = WaitFailure::PauseThenGoOn,
        .waitFailureCode = BACKEND_OK,
        .dspAttemptLimit = 10000,
        .sectionBudgetMs = 25,
        .packetSizeFailureFails = false,
    },
    .texts = {
        .tag = kTag,
        .waitExceeded = "callbackWaits1 wait exceeded 5 secs ",
        .waitFailed = "callbackWaits1 wait returned error ",
        .dspWait = "[Echo] callbackWaits2 wait ",
        .sectionLong = "inner loop lasted > 25 ms ",
        .packetTooLarge = "Got impossibly large packet ",
        .framesTooLarge = "Got impossibly large packet2 ",
        .framesMismatch = "numFramesAvailable and packetLength are not equal ",
        .packetDropped = "Out of memory: loopback packet of ",
    },
};

// Half the device period in 100-ns units (never negative).
REFERENCE_TIME halfPeriod(REFERENCE_TIME period) {
    return period > 0 ? period / 2 : 0;
}

// Half the device period in whole milliseconds, at least 1: the timer's
// period, and the wait of the loop that has no timer. A device period
// under 2 ms would otherwise give 0, which makes a one-shot timer.
LONG halfPeriodMs(REFERENCE_TIME period) {
    const REFERENCE_TIME ms = halfPeriod(period) / 10000;
    return static_cast<LONG>(std::clamp<REFERENCE_TIME>(ms, 1, kLongWaitMs));
}

}  // namespace

EchoDeviceContext::~EchoDeviceContext() {
    ring_.reset();
    captureClient_.Reset();
}

// ---- Stream set-up (device thread, context lock held) ------------------

int32_t EchoDeviceContext::openStream() {
    int32_t result = initAudioClient(true);
    if (result != BACKEND_OK) return result;
    result = getCaptureClient(kTag, &captureClient_);
    if (result != BACKEND_OK) return result;

    // 40 ms in whole frames. A format without a frame in 10 ms has no
    // echo buffer at all: refused here rather than divided by later.
    const WAVEFORMATEX& format = *format_.Get();
    const uint64_t capacity = EchoRing::capacityFor(format);
    if (capacity == 0) {
        log(kLoop, ("No echo buffer for " +
                   std::to_string(format.nSamplesPerSec) + " Hz and " +
                   std::to_string(format.nBlockAlign) + " bytes per frame"),
            LOG_LEVEL_ERROR);
        return BACKEND_SOUND_CONFIG_PROBLEM;
    }
    std::unique_ptr<EchoRing> ring =
        EchoRing::create(static_cast<size_t>(capacity / format.nBlockAlign),
                         format.nBlockAlign);
    if (!ring) {
        log(kLoop, ("Out of memory: echo buffer of " + std::to_string(capacity) +
                   " bytes"),
            LOG_LEVEL_ERROR);
        return BACKEND_UNKNOWN;
    }
    CsGuard guard(ringLock_);
    ring_ = std::move(ring);
    return BACKEND_OK;
}

void EchoDeviceContext::releaseStream() {
    captureClient_.Reset();
    DeviceContext::releaseStream();
}

int32_t EchoDeviceContext::startStream() {
    // A loopback stream has no event handle and nothing to prepare. The
    // ring keeps what an earlier run left in it.
    const HRESULT hr = audioClient_->Start();
    if (hr != S_OK) return logFailure(kTag, BACKEND_AUDIOCLIENT_START, hr);
    return BACKEND_OK;
}

// ---- The echo loop (device thread) -------------------------------------

bool EchoDeviceContext::startTimer(REFERENCE_TIME period) {
    HANDLE timer = nullptr;
    if (faultHit(FaultPoint::CreateEchoTimer))
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    else
        timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    bool set = false;
    if (timer) {
        // First after half a period, then every half period.
        LARGE_INTEGER due;
        due.QuadPart = -halfPeriod(period);
        set = SetWaitableTimer(timer, &due, halfPeriodMs(period), nullptr,
                               nullptr, FALSE) != FALSE;
    }
    if (!set) {
        const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        if (hr < 0)
            log(kLoop, ("Error creating waitable timer: " + std::to_string(hr)),
                LOG_LEVEL_ERROR);
        // A timer that was not set never fires: the loop waits without it.
        if (timer) CloseHandle(timer);
        timer = nullptr;
    }
    // The timer takes the place of the endpoint event, which a loopback
    // stream never signals.
    audioEvent_.Reset(timer);
    return set;
}

StreamLoopContext::Round EchoDeviceContext::serviceStream(int32_t* code) {
    // Every ready packet goes into the ring before the loop waits again.
    // Only the newest capacity bytes of a packet can stay in the ring, so
    // only those are copied.
    for (;;) {
        Packet packet;
        switch (readPacket(captureClient_.Get(), kLoop, ring_->capacity(), &packet,
                           code)) {
            case PacketRead::None: return Round::Wait;
            case PacketRead::Failed: return Round::Failed;
            case PacketRead::Dropped: continue;  // the ring keeps what it has
            case PacketRead::Ready: break;
        }
        const bool stored = underDspLock(kLoop, [&] {
            CsGuard guard(ringLock_);
            ring_->write(packet.copy.Get(), packet.bytes);
        });
        if (!stored) return Round::Stop;
    }
}

int32_t EchoDeviceContext::runStream() {
    REFERENCE_TIME period = 0;
    HRESULT hr = audioClient_->GetDevicePeriod(&period, nullptr);
    if (hr != S_OK) return logFailure(kTag, kResultDevicePeriodFailed, hr);
    char periodText[64];
    std::snprintf(periodText, sizeof periodText, "%f",
                  static_cast<double>(static_cast<float>(period) * 0.0001f));
    log(kLoop, (std::string("IAudioClient::GetDevicePeriod - ") + periodText +
               "ms"),
        LOG_LEVEL_DETAIL);

    // Without a timer the loop polls every half period, woken early by a
    // stop; the same pause follows a failed wait.
    const bool timed = startTimer(period);
    const int32_t result = runLoop(kLoop, static_cast<DWORD>(halfPeriodMs(period)));
    if (timed) CancelWaitableTimer(audioEvent_.Get());
    return result;
}

// ---- The capture side (capture thread, DSP lock and echoLock held) -----

EchoRecord EchoDeviceContext::takeEchoBuffer() {
    CsGuard guard(ringLock_);
    if (!ring_ || ring_->count() == 0) return {};
    size_t n = std::min(ring_->count(), kMaxRecordBytes);
    n -= n % ring_->frameBytes();
    HeapBlock data = HeapBlock::allocate(n);
    // Without memory the audio stays buffered for the next packet.
    if (!data) return {};
    n = ring_->read(data.Get(), n);
    return EchoRecord(contextId(), std::move(data),
                      static_cast<uint32_t>(n / ring_->frameBytes()));
}

}  // namespace was

#include "echo/echo_device_context.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/backend.h"
#include "core/platform.h"
#include "device/dsp_acquisition.h"

namespace was {

namespace {

constexpr const char* kTag = "[Echo] ";
// GetDevicePeriod failed; the code has no name of its own.
constexpr int32_t kDevicePeriodFailed = -108;
constexpr int64_t kInnerLoopBudgetMs = 25;
// The DSP acquisition's lines read "[Echo] callbackWaits2 wait ...": the
// helper puts a blank between the tag and the loop name, so the tag goes
// without its own and the loop name is empty.
constexpr DspWaitNames kDspWaitNames = {"[Echo] callbackWaits2 wait ", 10000};
// Largest loopback record: what a signed 32-bit byte count can say.
constexpr size_t kMaxRecordBytes = 2147483647;

std::string tagged(const std::string& message) { return kTag + message; }

using PacketCopy = std::unique_ptr<BYTE, decltype(&std::free)>;

// The C-heap copy of one packet; empty when it cannot be had.
PacketCopy allocateCopy(size_t bytes) {
    if (faultHit(FaultPoint::AllocateBuffer))
        return PacketCopy(nullptr, &std::free);
    return PacketCopy(static_cast<BYTE*>(std::malloc(bytes ? bytes : 1)),
                      &std::free);
}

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

EchoDeviceContext::EchoDeviceContext(const char* deviceId, uint32_t contextId,
                                     WAS* backend)
    : DeviceContext(deviceId, contextId, backend) {}

EchoDeviceContext::~EchoDeviceContext() {
    ring_.reset();
    captureClient_.Reset();
}

// ---- Stream set-up (device thread, context lock held) ------------------

int32_t EchoDeviceContext::openStream() {
    const int32_t result = initAudioClient(true);
    if (result != BACKEND_OK) return result;
    const HRESULT hr = audioClient_->GetService(__uuidof(IAudioCaptureClient),
                                                captureClient_.PutVoid());
    if (hr != S_OK) {
        captureClient_.Reset();
        return logFailure(kTag, BACKEND_GET_CAPTURECLIENT, hr);
    }
    if (!captureClient_) return BACKEND_GET_CAPTURECLIENT;

    // 40 ms in whole frames. A format without a frame in 10 ms has no
    // echo buffer at all: refused here rather than divided by later.
    const WAVEFORMATEX& format = *format_.Get();
    const uint64_t capacity = EchoRing::capacityFor(format);
    if (capacity == 0) {
        log(tagged("No echo buffer for " +
                   std::to_string(format.nSamplesPerSec) + " Hz and " +
                   std::to_string(format.nBlockAlign) + " bytes per frame"),
            LOG_LEVEL_ERROR);
        return BACKEND_SOUND_CONFIG_PROBLEM;
    }
    std::unique_ptr<EchoRing> ring =
        EchoRing::create(static_cast<size_t>(capacity / format.nBlockAlign),
                         format.nBlockAlign);
    if (!ring) {
        log(tagged("Out of memory: echo buffer of " + std::to_string(capacity) +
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
            log(tagged("Error creating waitable timer: " + std::to_string(hr)),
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

bool EchoDeviceContext::storePacket(const BYTE* bytes, size_t n) {
    // callbackWaits2: commandEvent and the backend's dspFreeEvent.
    if (acquireDspLock(*backend(), commandEvent(), displayName(),
                       kDspWaitNames) == DspAcquisition::Stop)
        return false;
    const int64_t start = performanceCounter();
    {
        CsGuard guard(ringLock_);
        ring_->write(bytes, n);
    }
    const int64_t took = millisecondsSince(start);
    if (took > kInnerLoopBudgetMs)
        log(tagged("inner loop lasted > 25 ms " +
                   std::to_string(took)),
            LOG_LEVEL_DEBUG);
    backend()->unlockDSP();
    return true;
}

int32_t EchoDeviceContext::runStream() {
    REFERENCE_TIME period = 0;
    HRESULT hr = audioClient_->GetDevicePeriod(&period, nullptr);
    if (hr != S_OK) return logFailure(kTag, kDevicePeriodFailed, hr);
    char periodText[64];
    std::snprintf(periodText, sizeof periodText, "%f",
                  static_cast<double>(static_cast<float>(period) * 0.0001f));
    log(tagged(std::string("IAudioClient::GetDevicePeriod - ") + periodText +
               "ms"),
        LOG_LEVEL_DETAIL);

    const bool timed = startTimer(period);
    const DWORD untimedWaitMs = static_cast<DWORD>(halfPeriodMs(period));
    // callbackWaits1: commandEvent first, so that 0 always means "stop".
    const HANDLE callbackWaits1[2] = {commandEvent(), audioEvent_.Get()};
    const WAVEFORMATEX* format = format_.Get();
    const uint64_t tenSeconds = 10ull * format->nSamplesPerSec;
    const size_t frameBytes = format->nBlockAlign;
    const size_t capacity = ring_->capacity();

    int32_t result = BACKEND_OK;
    for (;;) {
        UINT32 packetLength = 0;
        hr = captureClient_->GetNextPacketSize(&packetLength);
        // A failure (the endpoint may have gone) is not logged: the loop
        // keeps waiting and asking.
        if (SUCCEEDED(hr) && packetLength != 0) {
            if (packetLength > tenSeconds)
                log(tagged("Got impossibly large packet " +
                           std::to_string(packetLength)),
                    LOG_LEVEL_CRITICAL);
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            hr = captureClient_->GetBuffer(&data, &frames, &flags, nullptr,
                                           nullptr);
            if (hr != S_OK) {
                result = logFailure(kTag, BACKEND_GETBUFFER, hr);
                break;
            }
            if (frames > tenSeconds)
                log(tagged("Got impossibly large packet2 " +
                           std::to_string(frames)),
                    LOG_LEVEL_CRITICAL);
            if (frames != packetLength)
                log(tagged("numFramesAvailable and packetLength are not equal " +
                           std::to_string(frames) + " " +
                           std::to_string(packetLength)),
                    LOG_LEVEL_ERROR);

            // Only the newest capacity bytes of a packet can stay in the
            // ring, so only those are copied.
            const size_t bytes = static_cast<size_t>(frames) * frameBytes;
            const size_t kept = std::min(bytes, capacity);
            PacketCopy copy = allocateCopy(kept);
            if (copy) {
                if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
                    std::memset(copy.get(), 0, kept);
                else if (kept != 0)
                    std::memcpy(copy.get(), data + (bytes - kept), kept);
            }
            // The endpoint buffer goes back before the DSP lock is sought,
            // also when the packet could not be copied.
            hr = captureClient_->ReleaseBuffer(frames);
            if (hr != S_OK) {
                copy.reset();
                result = logFailure(kTag, BACKEND_RELEASEBUFFER, hr);
                break;
            }
            if (!copy) {
                // Dropped; the ring keeps what it has.
                log(tagged("Out of memory: loopback packet of " +
                           std::to_string(frames) + " frames dropped"),
                    LOG_LEVEL_ERROR);
                continue;
            }
            if (!storePacket(copy.get(), kept)) break;  // stopped
            // Drain every ready packet before waiting again.
            continue;
        }

        if (!timed) {
            // No timer: poll every half period, woken early by a stop.
            if (WaitForSingleObject(commandEvent(), untimedWaitMs) ==
                WAIT_OBJECT_0)
                break;
            continue;
        }
        const DWORD waited =
            waitLong(2, callbackWaits1);
        if (waited == WAIT_OBJECT_0) break;
        if (waited == WAIT_OBJECT_0 + 1) continue;
        if (waited == WAIT_TIMEOUT) {
            // Not counted: the loop goes on.
            log(tagged("callbackWaits1 wait exceeded 5 secs " +
                       std::to_string(waited)),
                LOG_LEVEL_ERROR);
            continue;
        }
        log(tagged("callbackWaits1 wait returned error " +
                   std::to_string(waited)),
            LOG_LEVEL_ERROR);
        // A wait that fails at once would otherwise turn into a spin.
        if (WaitForSingleObject(commandEvent(), untimedWaitMs) == WAIT_OBJECT_0)
            break;
    }
    if (timed) CancelWaitableTimer(audioEvent_.Get());
    return result;
}

// ---- The capture side (capture thread, DSP lock and echoLock held) -----

AudioBufferRecord* EchoDeviceContext::takeEchoBuffer() {
    CsGuard guard(ringLock_);
    if (!ring_ || ring_->count() == 0) return nullptr;
    size_t n = std::min(ring_->count(), kMaxRecordBytes);
    n -= n % ring_->frameBytes();
    if (faultHit(FaultPoint::AllocateBuffer)) return nullptr;
    auto* record =
        static_cast<AudioBufferRecord*>(std::malloc(sizeof(AudioBufferRecord)));
    BYTE* data = static_cast<BYTE*>(std::malloc(n));
    if (!record || !data) {
        // The audio stays buffered for the next packet.
        std::free(record);
        std::free(data);
        return nullptr;
    }
    std::memset(record, 0, sizeof *record);
    n = ring_->read(data, n);
    record->contextId = contextId();
    record->data = data;
    record->frameCount = static_cast<uint32_t>(n / ring_->frameBytes());
    return record;
}

}  // namespace was

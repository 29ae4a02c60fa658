// EchoDeviceContext: the echo reference of a capture device. It records by
// loopback what a playback endpoint plays and keeps the newest 40 ms of it
// in an EchoRing, which the capture loop empties beside every microphone
// packet. It belongs to the CaptureDeviceContext it serves and is never in
// the backend's device maps.
//
// Threads:
//   - The device thread runs openStream (loopback initialisation, the
//     capture service, the ring), startStream (IAudioClient::Start only),
//     runStream (the echo loop) and releaseStream. captureClient_ belongs
//     to it alone. The loop is paced by a periodic waitable timer of half
//     the device period, which takes the place of audioEvent_ (the
//     DeviceContext destructor closes it). It takes the backend's DSP lock
//     only by trying, like the capture loop, and holds it while it stores
//     one packet.
//   - The capture thread calls start() (step one of its loop) and
//     takeEchoBuffer() while it holds the DSP lock and its echoLock.
//   - Controllers (the attaching host thread, the deletion worker, the
//     finalising thread) use the DeviceContext operations.
//
// Locks and fields:
//   - ringLock_ guards ring_. It is the innermost lock: the capture loop
//     takes it under the DSP lock and its echoLock, the echo loop under
//     the DSP lock, openStream under this context's lock_ (which start()
//     and stop() take, also under echoLock); nothing takes lock_ while
//     holding ringLock_.
//   - ring_ is made by openStream before the open request is answered and
//     lives until the destructor.
#pragma once

#include <windows.h>
#include <audioclient.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "core/raii.h"
#include "device/stream_loop.h"
#include "echo/echo_ring.h"
#include "sound_backend.h"

namespace was {

// An echo record and the audio it points to, owned together. get() is the
// record for the host's capture callback, or null when there is none.
class EchoRecord {
public:
    EchoRecord() = default;
    EchoRecord(uint32_t contextId, HeapBlock data, uint32_t frames)
        : data_(std::move(data)) {
        record_.contextId = contextId;
        record_.data = data_.Get();
        record_.frameCount = frames;
    }
    EchoRecord(EchoRecord&&) = default;
    EchoRecord& operator=(EchoRecord&&) = default;

    AudioBufferRecord* get() { return data_ ? &record_ : nullptr; }

private:
    AudioBufferRecord record_ = {};
    HeapBlock data_;
};

class EchoDeviceContext : public StreamLoopContext {
public:
    // `deviceId` is the playback endpoint to record; `contextId` the
    // number the capture context gave this echo reference.
    using StreamLoopContext::StreamLoopContext;
    // Frees the ring and what the base holds. shutdown() comes first.
    ~EchoDeviceContext() override;

    // The loopback audio buffered since the previous call, as a record of
    // this context's contextId in its negotiated format, or null when
    // there is none (or no memory for it: the audio then stays buffered).
    // The ring is empty afterwards.
    EchoRecord takeEchoBuffer();

protected:
    int32_t runStream() override;
    const wchar_t* threadDescription() const override { return L"WAS echo reference"; }
    Round serviceStream(int32_t* code) override;
    int32_t openStream() override;
    void releaseStream() override;
    int32_t startStream() override;

private:
    // Creates and sets the loop's timer in place of audioEvent_; false
    // when there is none (the loop then waits on commandEvent alone).
    bool startTimer(REFERENCE_TIME period);

    ComRef<IAudioCaptureClient> captureClient_;
    CriticalSection ringLock_;
    std::unique_ptr<EchoRing> ring_;
};

}  // namespace was

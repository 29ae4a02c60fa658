// CaptureDeviceContext: the DeviceContext of a capture endpoint. Its loop
// takes every packet the endpoint offers, copies it, hands the endpoint
// buffer back at once and then gives the copy to the host's capture
// callback while it holds the backend's DSP lock.
//
// Threads:
//   - The device thread runs openStream, runStream (the one stream loop,
//     StreamLoopContext::runLoop, with serviceStream for each wake) and
//     releaseStream; captureClient_ and emptyWakes_ belong to it alone.
//     It calls the host only while it holds the DSP lock, which it takes
//     by trying and, between attempts, by waiting for the backend's
//     dspFreeEvent together with its own commandEvent, so a stop or close
//     always reaches it, even while the host keeps the lock.
//   - Controllers (host threads inside the device operations, the
//     deletion worker, the finalising thread) reach it only through the
//     DeviceContext operations, attachEcho and detachEcho.
//
// Locks and fields:
//   - echoLock_ guards echo_ and echoCounter_. echo_ is changed only under
//     echoLock_ (attachEcho, detachEcho, on a host thread inside
//     associateAECDevice or in the destructor), and the loop reads it only
//     under echoLock_: when it starts the echo reference and when it takes
//     the echo audio, the latter while it also holds the DSP lock. The DSP
//     lock alone would not do: the device operations only check that some
//     thread holds it, so a host that calls associateAECDevice without it
//     while a capture callback runs passes that check. Order: DSP lock,
//     echoLock_, the echo context's locks.
//   - A detached echo reference goes to the backend's deletion list, which
//     shuts it down and deletes it on another thread; once echo_ no longer
//     points to it, the loop cannot reach it.
#pragma once

#include <windows.h>
#include <audioclient.h>

#include <cstdint>

#include "core/raii.h"
#include "device/context_owner.h"
#include "device/stream_loop.h"
#include "echo/echo_device_context.h"
#include "sound_backend.h"

namespace was {

class CaptureDeviceContext : public StreamLoopContext {
public:
    using StreamLoopContext::StreamLoopContext;
    // Detaches the echo reference (handing it to the deletion list), then
    // releases what the base holds. shutdown() comes first.
    ~CaptureDeviceContext() override;

    // Replaces the echo reference by a new one recording the playback
    // endpoint `echoDeviceId`: the old one is detached, the echo counter
    // advances and numbers the new one (written to echoContextId, also when
    // the new one then fails to open or start), which is opened and, while
    // this context is Running, started. Reports the echo format through the
    // other three outputs. -7 when an output is null (nothing changes);
    // the open or start failure otherwise, leaving no echo reference.
    int32_t attachEcho(const char* echoDeviceId, uint32_t* channels,
                       uint32_t* bitsPerSample, uint32_t* sampleRate,
                       uint32_t* echoContextId);
    // Stops the attached echo reference, if any, and hands it to the
    // backend's deletion list. Always 0.
    int32_t detachEcho();

protected:
    int32_t runStream() override;
    const wchar_t* threadDescription() const override { return L"WAS capture"; }
    Round serviceStream(int32_t* code) override;
    int32_t openStream() override;
    void releaseStream() override;

private:
    // A round that found no packet at all: counts it, and probes the
    // stream after kEmptyWakesBeforeProbe of them in a row.
    Round afterEmptyWake(int32_t* code);
    void startEcho();
    // The attached echo reference's buffered audio, if any.
    EchoRecord takeEchoRecord();

    // A lost stream can go on waking its loop without ever offering a
    // packet and without failing GetNextPacketSize (Wine's engine does so
    // once its sound server is gone). After kEmptyWakesBeforeProbe wakes in
    // a row without a packet the loop asks GetCurrentPadding, which such a
    // stream fails: the stream then fails with -143, as a playback stream
    // does.
    static constexpr uint32_t kEmptyWakesBeforeProbe = 100;
    // Device thread only.
    uint32_t emptyWakes_ = 0;

    ComRef<IAudioCaptureClient> captureClient_;
    CriticalSection echoLock_;
    // The attached echo reference.
    ContextOwner<EchoDeviceContext> echo_;
    uint32_t echoCounter_ = 0;
};

}  // namespace was

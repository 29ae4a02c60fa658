// RenderDeviceContext: the DeviceContext of a playback endpoint. Whenever
// the engine signals free space in the endpoint buffer, its loop asks the
// host's playback callback for exactly that many frames, copies what the
// host produced into the endpoint buffer and pads the rest with silence.
//
// Threads:
//   - The device thread runs openStream (render client, buffer size, form
//     factor), prepareStart (the silence pre-fill before Start), runStream
//     (the playback loop) and releaseStream. renderClient_ and
//     bufferFrameCount_ are written by openStream and used only by that
//     thread afterwards; they need no lock.
//   - The host's playbackCallback is called on the device thread, only
//     while it holds the backend's DSP lock, so it never overlaps a host
//     section under that lock or another device's callback. The lock is
//     taken by trying and, between attempts, by waiting for dspFreeEvent
//     together with commandEvent (dsp_acquisition.h); it is held from the
//     callback's start to its end and never across GetBuffer/ReleaseBuffer.
//   - Controllers reach the context only through the DeviceContext
//     operations; the destructor runs after the device thread has ended.
//
// Fields:
//   - isHeadphones_ (base) is set by openStream, with the context's lock
//     held, for a headphone (3) or headset (5) form factor.
//   - Every span's transfer buffer is the loop's own: the host writes into
//     it, the loop copies from its own pointer and sizes everything by the
//     frames it offered, whatever the host does to the record.
#pragma once

#include <windows.h>
#include <audioclient.h>

#include <cstdint>

#include "core/raii.h"
#include "device/stream_loop.h"

namespace was {

class RenderDeviceContext : public StreamLoopContext {
public:
    using StreamLoopContext::StreamLoopContext;
    // Releases the render client, then what the base holds. shutdown()
    // comes first whenever open() was called.
    ~RenderDeviceContext() override;

protected:
    int32_t runStream() override;
    const wchar_t* threadDescription() const override { return L"WAS playback"; }
    Round serviceStream(int32_t* code) override;
    int32_t openStream() override;
    void releaseStream() override;
    int32_t prepareStart() override;

private:
    enum class SpanEnd { Done, Stop, Failed };
    // Fills one span of `free` frames; on Failed, *result holds the code.
    SpanEnd renderSpan(uint32_t free, int32_t* result);
    // Asks the host for `frames` frames into `transfer`; the count it
    // produced, 0 when it returned one out of range.
    uint32_t callHost(BYTE* transfer, uint32_t frames);
    // Endpoint buffer of `frames` frames; -141 (logged) when unavailable.
    int32_t getBuffer(uint32_t frames, BYTE** data);
    int32_t currentPadding(uint32_t* padding);

    ComRef<IAudioRenderClient> renderClient_;
    uint32_t bufferFrameCount_ = 0;
};

}  // namespace was

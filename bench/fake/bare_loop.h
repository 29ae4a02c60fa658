// The plug-in's loop without the plug-in, on the same fake.
#pragma once

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <vector>

#include "raii/raii.h"
#include "stream.h"

namespace fakebench {

// The plug-in's loop without the plug-in: its own thread (time-critical,
// "Pro Audio", single-threaded apartment, as the device threads), the
// same WASAPI calls on the fake, a copy to a heap buffer, the host
// callback under `hostLock` (the host's DSP lock: loops of one host share
// it).
class BareLoop {
public:
    // Returns once the stream has started, or failed to.
    BareLoop(Stream& s, was::CriticalSection& hostLock);
    ~BareLoop();
    BareLoop(const BareLoop&) = delete;
    BareLoop& operator=(const BareLoop&) = delete;

    // False (with a line) when the stream did not start.
    bool started() const;

private:
    static unsigned __stdcall entry(void* self);
    // Notes the first failed step; true when `hr` failed.
    bool failed(const char* step, HRESULT hr);

    // The steps of the loop's thread, in order.
    void run();
    bool openStream();
    bool primeRender();  // silence into the free buffer before the start
    void serveUntilStopped();
    void drain();        // every ready capture packet to the host
    void fill();         // every free playback frame from the host

    Stream& s_;
    was::CriticalSection& hostLock_;
    was::Handle ready_;
    was::Handle stop_;
    was::Handle audio_;
    was::Handle thread_;
    bool started_ = false;
    const char* failedStep_ = nullptr;
    HRESULT failure_ = S_OK;

    // The stream, on the loop's thread only.
    was::ComRef<IAudioClient> client_;
    was::ComRef<IAudioCaptureClient> capture_;
    was::ComRef<IAudioRenderClient> render_;
    UINT32 bufferFrames_ = 0;
    size_t frameBytes_ = 0;
    std::vector<BYTE> copy_;
};

}  // namespace fakebench

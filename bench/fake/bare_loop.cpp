/*
 * Runs one stream on a thread of its own and hands its audio to the host callbacks. The
 * constructor starts the thread and waits for ready_; the thread opens the stream, primes a render
 * buffer, starts the client, then alternates between moving audio and waiting. Captured packets
 * are copied out before the host sees them, and played frames are written to copy_ before the
 * render buffer is taken. The destructor sets stop_ and joins.
 */
#include "bare_loop.h"

#include <process.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fakebench {

namespace {

// A loop's wait, as long as the plug-in's.
constexpr DWORD kLongWaitMs = 5000;

}  // namespace

// ready_ and stop_ are manual-reset, so they stay signalled once set, however late the wait
// begins. audio_ is auto-reset: each wake consumes its signal.
BareLoop::BareLoop(Stream& s, was::CriticalSection& hostLock)
    : s_(s),
      hostLock_(hostLock),
      ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      audio_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    // Started in the body, once every member is initialised, because the thread uses them through
    // `this` at once.
    thread_.Reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &BareLoop::entry, this, 0, nullptr)));
    if (thread_) WaitForSingleObject(ready_.Get(), INFINITE);
}

BareLoop::~BareLoop() {
    SetEvent(stop_.Get());
    if (thread_) WaitForSingleObject(thread_.Get(), INFINITE);
}

// The constructor's wait on ready_ puts the thread's writes to these plain members before this
// read, so no lock is needed.
bool BareLoop::started() const {
    if (started_) return true;
    std::fprintf(stderr, "wasbench_fake: bare loop: %s failed (0x%08lx)\n",
                 failedStep_ ? failedStep_ : "_beginthreadex", static_cast<unsigned long>(failure_));
    return false;
}

unsigned __stdcall BareLoop::entry(void* self) {
    auto& loop = *static_cast<BareLoop*>(self);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    {
        was::MmcssTask task("Pro Audio");
        was::ComApartment apartment(COINIT_APARTMENTTHREADED);
        if (!loop.failed("CoInitializeEx", apartment.Result())) loop.run();
    }
    // After a failed start this is what releases the constructor; after a normal run ready_ is
    // already set and nothing changes.
    SetEvent(loop.ready_.Get());
    return 0;
}

bool BareLoop::failed(const char* step, HRESULT hr) {
    if (SUCCEEDED(hr)) return false;
    failedStep_ = step;
    failure_ = hr;
    return true;
}

void BareLoop::run() {
    if (openStream() && primeRender() && !failed("Start", client_->Start())) {
        started_ = true;
        SetEvent(ready_.Get());
        serveUntilStopped();
        client_->Stop();
    }
    // The stream's COM objects go in the apartment that made them.
    capture_.Reset();
    render_.Reset();
    client_.Reset();
}

bool BareLoop::openStream() {
    was::ComRef<IMMDeviceEnumerator> enumerator;
    was::ComRef<IMMDevice> device;
    was::CoTaskMem<WAVEFORMATEX> mix;
    if (failed("createDeviceEnumerator", fake::Engine::createEnumerator(enumerator.Put())) ||
        failed("GetDevice", enumerator->GetDevice(s_.id.c_str(), device.Put())) ||
        failed("Activate", device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                            client_.PutVoid())) ||
        failed("GetMixFormat", client_->GetMixFormat(mix.Put())) ||
        failed("Initialize", client_->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                                 AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0,
                                                 mix.Get(), nullptr)))
        return false;
    frameBytes_ = mix->nBlockAlign;
    const HRESULT service =
        s_.flow == Flow::Capture
            ? client_->GetService(__uuidof(IAudioCaptureClient), capture_.PutVoid())
            : client_->GetService(__uuidof(IAudioRenderClient), render_.PutVoid());
    if (failed("GetService", service) ||
        failed("GetBufferSize", client_->GetBufferSize(&bufferFrames_)) ||
        failed("SetEventHandle", client_->SetEventHandle(audio_.Get())))
        return false;
    // Room for a full endpoint buffer: 960 frames of 8 bytes take 7680 bytes. The loop then copies
    // without allocating.
    copy_.resize(bufferFrames_ * frameBytes_);
    return true;
}

// A capture stream has no render_ and passes straight through.
bool BareLoop::primeRender() {
    if (!render_) return true;
    // As the plug-in does.
    UINT32 padding = 0;
    BYTE* data = nullptr;
    if (failed("GetCurrentPadding", client_->GetCurrentPadding(&padding)) ||
        failed("GetBuffer", render_->GetBuffer(bufferFrames_ - padding, &data)))
        return false;
    std::memset(data, 0, (bufferFrames_ - padding) * frameBytes_);
    return !failed("ReleaseBuffer",
                   render_->ReleaseBuffer(bufferFrames_ - padding, AUDCLNT_BUFFERFLAGS_SILENT));
}

// Moves audio before the first wait, so whatever is ready at the start needs no event. A timeout
// just goes round again. With both handles signalled the wait reports the lower index, so stop_
// wins over audio_.
void BareLoop::serveUntilStopped() {
    const HANDLE waits[2] = {stop_.Get(), audio_.Get()};
    for (;;) {
        if (capture_)
            drain();
        else
            fill();
        const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, kLongWaitMs);
        if (waited != WAIT_OBJECT_0 + 1 && waited != WAIT_TIMEOUT) return;
    }
}

void BareLoop::drain() {
    UINT32 next = 0;
    while (capture_->GetNextPacketSize(&next) == S_OK && next != 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        if (capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr) != S_OK) return;
        const size_t bytes = std::min(copy_.size(), frames * frameBytes_);
        // With the silent flag the packet's data is to be ignored, so zeros are written instead.
        if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
            std::memset(copy_.data(), 0, bytes);
        else
            std::memcpy(copy_.data(), data, bytes);
        // Released before the lock is taken, so waiting for another loop's callback doesn't hold
        // the packet.
        capture_->ReleaseBuffer(frames);
        was::CsGuard host(hostLock_);
        hostCapture(s_, reinterpret_cast<const float*>(copy_.data()), frames);
    }
}

// Repeats until no frame is free, since the engine may consume more while the host works. With 960
// frames buffered and 480 of them padding, the host is asked for 480.
void BareLoop::fill() {
    UINT32 padding = 0;
    while (client_->GetCurrentPadding(&padding) == S_OK && padding < bufferFrames_) {
        const UINT32 free = bufferFrames_ - padding;
        int32_t produced = 0;
        {
            was::CsGuard host(hostLock_);
            produced = hostPlayback(s_, reinterpret_cast<float*>(copy_.data()), free);
        }
        BYTE* data = nullptr;
        if (render_->GetBuffer(free, &data) != S_OK) return;
        const size_t copied = static_cast<size_t>(produced) * frameBytes_;
        std::memcpy(data, copy_.data(), copied);
        // Zeroes what the host left unfilled: at 8 bytes a frame, 100 frames produced of 480 leave
        // 3040 bytes to clear.
        std::memset(data + copied, 0, free * frameBytes_ - copied);
        render_->ReleaseBuffer(free, produced != 0 ? 0 : AUDCLNT_BUFFERFLAGS_SILENT);
    }
}

}  // namespace fakebench

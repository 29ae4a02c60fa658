// The plug-in's loop without the plug-in, on the same fake.
#pragma once

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <process.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "raii/raii.h"
#include "stream.h"

namespace fakebench {

// A loop's wait, as long as the plug-in's.
constexpr DWORD kLongWaitMs = 5000;

// The plug-in's loop without the plug-in: its own thread (time-critical,
// "Pro Audio", single-threaded apartment, as the device threads), the
// same WASAPI calls on the fake, a copy to a heap buffer, the host
// callback under `hostLock` (the host's DSP lock: loops of one host share
// it).
class BareLoop {
public:
    BareLoop(Stream& s, was::CriticalSection& hostLock)
        : s_(s),
          hostLock_(hostLock),
          ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          audio_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        thread_.Reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &BareLoop::entry, this, 0, nullptr)));
        if (thread_) WaitForSingleObject(ready_.Get(), INFINITE);
    }
    ~BareLoop() {
        SetEvent(stop_.Get());
        if (thread_) WaitForSingleObject(thread_.Get(), INFINITE);
    }
    BareLoop(const BareLoop&) = delete;
    BareLoop& operator=(const BareLoop&) = delete;

    // False (with a line) when the stream did not start.
    bool started() const {
        if (started_) return true;
        std::fprintf(stderr, "wasbench_fake: bare loop: %s failed (0x%08lx)\n",
                     failedStep_ ? failedStep_ : "_beginthreadex", static_cast<unsigned long>(failure_));
        return false;
    }

private:
    static unsigned __stdcall entry(void* self) {
        auto& loop = *static_cast<BareLoop*>(self);
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        {
            was::MmcssTask task("Pro Audio");
            was::ComApartment apartment(COINIT_APARTMENTTHREADED);
            if (!loop.failed("CoInitializeEx", apartment.Result())) loop.run();
        }
        SetEvent(loop.ready_.Get());
        return 0;
    }

    bool failed(const char* step, HRESULT hr) {
        if (SUCCEEDED(hr)) return false;
        failedStep_ = step;
        failure_ = hr;
        return true;
    }

    void run() {
        was::ComRef<IMMDeviceEnumerator> enumerator;
        was::ComRef<IMMDevice> device;
        was::ComRef<IAudioClient> client;
        was::CoTaskMem<WAVEFORMATEX> mix;
        if (failed("createDeviceEnumerator", fake::Engine::createEnumerator(enumerator.Put())) ||
            failed("GetDevice", enumerator->GetDevice(s_.id.c_str(), device.Put())) ||
            failed("Activate", device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                                client.PutVoid())) ||
            failed("GetMixFormat", client->GetMixFormat(mix.Put())) ||
            failed("Initialize", client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                                    AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0,
                                                    mix.Get(), nullptr)))
            return;
        const size_t frameBytes = mix->nBlockAlign;
        was::ComRef<IAudioCaptureClient> capture;
        was::ComRef<IAudioRenderClient> render;
        if (s_.flow == Flow::Capture) {
            if (failed("GetService", client->GetService(__uuidof(IAudioCaptureClient), capture.PutVoid())))
                return;
        } else if (failed("GetService", client->GetService(__uuidof(IAudioRenderClient), render.PutVoid()))) {
            return;
        }
        UINT32 bufferFrames = 0;
        if (failed("GetBufferSize", client->GetBufferSize(&bufferFrames)) ||
            failed("SetEventHandle", client->SetEventHandle(audio_.Get())))
            return;
        std::vector<BYTE> copy(bufferFrames * frameBytes);
        if (render) {
            // Silence into whatever is free before the start, as the plug-in.
            UINT32 padding = 0;
            BYTE* data = nullptr;
            if (failed("GetCurrentPadding", client->GetCurrentPadding(&padding)) ||
                failed("GetBuffer", render->GetBuffer(bufferFrames - padding, &data)))
                return;
            std::memset(data, 0, (bufferFrames - padding) * frameBytes);
            if (failed("ReleaseBuffer", render->ReleaseBuffer(bufferFrames - padding,
                                                              AUDCLNT_BUFFERFLAGS_SILENT)))
                return;
        }
        if (failed("Start", client->Start())) return;
        started_ = true;
        SetEvent(ready_.Get());

        const HANDLE waits[2] = {stop_.Get(), audio_.Get()};
        for (;;) {
            if (capture) {
                drain(capture.Get(), copy, frameBytes);
            } else {
                fill(client.Get(), render.Get(), bufferFrames, copy, frameBytes);
            }
            const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, kLongWaitMs);
            if (waited != WAIT_OBJECT_0 + 1 && waited != WAIT_TIMEOUT) break;
        }
        client->Stop();
    }

    void drain(IAudioCaptureClient* capture, std::vector<BYTE>& copy, size_t frameBytes) {
        UINT32 next = 0;
        while (capture->GetNextPacketSize(&next) == S_OK && next != 0) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            if (capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr) != S_OK) return;
            const size_t bytes = std::min(copy.size(), frames * frameBytes);
            if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
                std::memset(copy.data(), 0, bytes);
            else
                std::memcpy(copy.data(), data, bytes);
            capture->ReleaseBuffer(frames);
            was::CsGuard host(hostLock_);
            hostCapture(s_, reinterpret_cast<const float*>(copy.data()), frames);
        }
    }

    void fill(IAudioClient* client, IAudioRenderClient* render, UINT32 bufferFrames,
              std::vector<BYTE>& copy, size_t frameBytes) {
        UINT32 padding = 0;
        while (client->GetCurrentPadding(&padding) == S_OK && padding < bufferFrames) {
            const UINT32 free = bufferFrames - padding;
            int32_t produced = 0;
            {
                was::CsGuard host(hostLock_);
                produced = hostPlayback(s_, reinterpret_cast<float*>(copy.data()), free);
            }
            BYTE* data = nullptr;
            if (render->GetBuffer(free, &data) != S_OK) return;
            const size_t copied = static_cast<size_t>(produced) * frameBytes;
            std::memcpy(data, copy.data(), copied);
            std::memset(data + copied, 0, free * frameBytes - copied);
            render->ReleaseBuffer(free, produced != 0 ? 0 : AUDCLNT_BUFFERFLAGS_SILENT);
        }
    }

    Stream& s_;
    was::CriticalSection& hostLock_;
    was::Handle ready_;
    was::Handle stop_;
    was::Handle audio_;
    was::Handle thread_;
    bool started_ = false;
    const char* failedStep_ = nullptr;
    HRESULT failure_ = S_OK;
};

}  // namespace fakebench

// wasbench_bare: the benchmark's reference, a loop of our own on the WASAPI
// interfaces alone. The same streams the benchmark host drives through the
// plug-in ("Microphone" captured, "Speakers" played, shared mode at the
// mix format and the default period, event-driven), one thread per stream
// at THREAD_PRIORITY_TIME_CRITICAL, the same copies (a capture packet goes
// to a heap buffer before ReleaseBuffer, a playback span is filled by the
// host into a buffer that is copied into the render buffer) and the same
// host work (measure.h). A capture of "Monitor of Speakers" brings the
// played bursts back for the round trip. With --echo a loopback stream on
// "Speakers" runs beside them, its packets kept for the next capture
// packet. Like the plug-in, it keeps an endpoint notification client
// registered while it runs.
//
//   wasbench_bare.exe [--seconds S] [--warmup S] [--echo]
#include <windows.h>
#include <audioclient.h>
#include <avrt.h>
#include <mmdeviceapi.h>
#include <process.h>

#include <cstring>
#include <vector>

#include "measure.h"

namespace {

// PKEY_Device_FriendlyName
constexpr PROPERTYKEY kFriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
    14};

template <class T>
struct Com {
    T* p = nullptr;
    ~Com() { reset(); }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    T* operator->() const { return p; }
    void** put() { return reinterpret_cast<void**>(&p); }
};

enum class Kind { Capture, Playback, Loopback, Monitor };

// The loopback stream's packets since the last capture packet.
struct EchoQueue {
    CRITICAL_SECTION lock;
    std::vector<float> samples;
    EchoQueue() { InitializeCriticalSection(&lock); }
    ~EchoQueue() { DeleteCriticalSection(&lock); }
};

struct Stream {
    Kind kind;
    const char* name;
    bench::Host* host;
    EchoQueue* echo;        // capture: taken from; loopback: written to
    HANDLE ready = nullptr;  // set once started (or failed)
    HANDLE stop = nullptr;
    bool started = false;
    HRESULT failure = S_OK;
    const char* failedStep = nullptr;
};

bool failed(Stream& s, const char* step, HRESULT hr) {
    if (SUCCEEDED(hr)) return false;
    s.failure = hr;
    s.failedStep = step;
    return true;
}

// The active endpoint of `flow` named `name`.
HRESULT findEndpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow,
                     const char* name, IMMDevice** out) {
    Com<IMMDeviceCollection> devices;
    HRESULT hr = enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &devices.p);
    if (FAILED(hr)) return hr;
    UINT count = 0;
    devices->GetCount(&count);
    const std::wstring wanted = bench::toWide(name);
    for (UINT i = 0; i < count; ++i) {
        Com<IMMDevice> device;
        Com<IPropertyStore> store;
        if (FAILED(devices->Item(i, &device.p)) ||
            FAILED(device->OpenPropertyStore(STGM_READ, &store.p)))
            continue;
        PROPVARIANT value;
        PropVariantInit(&value);
        const bool match = SUCCEEDED(store->GetValue(kFriendlyName, &value)) &&
                           value.vt == VT_LPWSTR && wanted == value.pwszVal;
        PropVariantClear(&value);
        if (match) {
            *out = device.p;
            device.p = nullptr;
            return S_OK;
        }
    }
    return E_NOTFOUND;
}

bool isFloat32(const WAVEFORMATEX& format) {
    if (format.wBitsPerSample != 32) return false;
    if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
    // An extensible format's subformat GUID starts with the format tag.
    return format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
           reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format).SubFormat.Data1 ==
               WAVE_FORMAT_IEEE_FLOAT;
}

// Every ready packet, copied and handed to the host (capture, monitor) or
// kept for the next capture packet (loopback). Whether there was one.
bool drainPackets(Stream& s, IAudioCaptureClient* client, uint32_t channels,
                  std::vector<float>& copy, std::vector<float>& echo) {
    bool any = false;
    UINT32 next = 0;
    while (client->GetNextPacketSize(&next) == S_OK && next > 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        if (client->GetBuffer(&data, &frames, &flags, nullptr, nullptr) != S_OK)
            break;
        const size_t samples = static_cast<size_t>(frames) * channels;
        copy.resize(samples);
        if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
            std::memset(copy.data(), 0, samples * sizeof(float));
        else
            std::memcpy(copy.data(), data, samples * sizeof(float));
        client->ReleaseBuffer(frames);
        any = true;
        if (s.kind == Kind::Monitor) {
            s.host->monitor(copy.data(), frames);
            continue;
        }
        if (s.kind == Kind::Loopback) {
            EnterCriticalSection(&s.echo->lock);
            s.echo->samples.insert(s.echo->samples.end(), copy.begin(), copy.end());
            LeaveCriticalSection(&s.echo->lock);
            continue;
        }
        echo.clear();
        if (s.echo) {
            EnterCriticalSection(&s.echo->lock);
            echo.swap(s.echo->samples);
            LeaveCriticalSection(&s.echo->lock);
        }
        s.host->capture(copy.data(), samples, echo.data(), echo.size());
    }
    return any;
}

void runStream(Stream& s) {
    Com<IMMDeviceEnumerator> enumerator;
    Com<IMMDevice> device;
    Com<IAudioClient> client;
    WAVEFORMATEX* format = nullptr;
    const EDataFlow flow =
        s.kind == Kind::Capture || s.kind == Kind::Monitor ? eCapture : eRender;
    if (failed(s, "CoCreateInstance(MMDeviceEnumerator)",
               CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator), enumerator.put())) ||
        failed(s, "finding the endpoint", findEndpoint(enumerator.p, flow, s.name, &device.p)) ||
        failed(s, "Activate", device->Activate(__uuidof(IAudioClient), CLSCTX_ALL,
                                               nullptr, client.put())) ||
        failed(s, "GetMixFormat", client->GetMixFormat(&format)))
        return;
    const uint32_t channels = format->nChannels;
    const uint32_t rate = format->nSamplesPerSec;
    const bool isFloat = isFloat32(*format);
    const DWORD flags = s.kind == Kind::Loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK
                                                 : AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    HRESULT hr = isFloat ? client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 0, 0,
                                              format, nullptr)
                         : E_INVALIDARG;
    CoTaskMemFree(format);
    if (failed(s, isFloat ? "Initialize" : "the mix format (not 32-bit float)", hr))
        return;

    // The loopback stream signals no event: it is polled every half
    // period, first after half a period, the cadence the plug-in's echo
    // loop keeps so that an echo record is at most half a period old.
    HANDLE wake = s.kind == Kind::Loopback ? CreateWaitableTimerW(nullptr, FALSE, nullptr)
                                           : CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Com<IAudioCaptureClient> capture;
    Com<IAudioRenderClient> render;
    UINT32 bufferFrames = 0;
    REFERENCE_TIME period = 0;
    if (s.kind == Kind::Loopback) {
        client->GetDevicePeriod(&period, nullptr);
        LARGE_INTEGER due;
        due.QuadPart = -(period / 2);
        SetWaitableTimer(wake, &due, static_cast<LONG>(period / 2 / 10000), nullptr,
                         nullptr, FALSE);
    } else if (failed(s, "SetEventHandle", client->SetEventHandle(wake))) {
        CloseHandle(wake);
        return;
    }
    if (s.kind == Kind::Playback) {
        BYTE* data = nullptr;
        // One buffer of silence before the start.
        if (failed(s, "GetService(IAudioRenderClient)",
                   client->GetService(__uuidof(IAudioRenderClient), render.put())) ||
            failed(s, "GetBufferSize", client->GetBufferSize(&bufferFrames)) ||
            failed(s, "GetBuffer", render->GetBuffer(bufferFrames, &data)) ||
            failed(s, "ReleaseBuffer",
                   render->ReleaseBuffer(bufferFrames, AUDCLNT_BUFFERFLAGS_SILENT))) {
            CloseHandle(wake);
            return;
        }
    } else if (failed(s, "GetService(IAudioCaptureClient)",
                      client->GetService(__uuidof(IAudioCaptureClient), capture.put()))) {
        CloseHandle(wake);
        return;
    }
    if (s.kind == Kind::Playback) s.host->preparePlayback(rate);
    if (s.kind == Kind::Monitor) s.host->prepareMonitor(rate, channels);
    if (failed(s, "Start", client->Start())) {
        CloseHandle(wake);
        return;
    }
    s.started = true;
    SetEvent(s.ready);

    std::vector<float> copy, echo;
    copy.reserve(static_cast<size_t>(rate) * channels);
    echo.reserve(static_cast<size_t>(rate) * channels);
    const HANDLE waits[2] = {s.stop, wake};
    for (;;) {
        const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, 2000);
        if (waited == WAIT_TIMEOUT) continue;
        if (waited != WAIT_OBJECT_0 + 1) break;  // the stop, or a failed wait
        if (s.kind != Kind::Playback) {
            if (!drainPackets(s, capture.p, channels, copy, echo) &&
                s.kind == Kind::Capture)
                s.host->emptyWake();
            continue;
        }
        UINT32 padding = 0;
        if (client->GetCurrentPadding(&padding) != S_OK || padding >= bufferFrames)
            continue;
        const UINT32 free = bufferFrames - padding;
        copy.resize(static_cast<size_t>(free) * channels);
        s.host->playback(copy.data(), free, channels, rate);
        BYTE* data = nullptr;
        if (render->GetBuffer(free, &data) != S_OK) continue;
        std::memcpy(data, copy.data(), copy.size() * sizeof(float));
        render->ReleaseBuffer(free, 0);
    }
    client->Stop();
    if (s.kind == Kind::Loopback) CancelWaitableTimer(wake);
    CloseHandle(wake);
}

unsigned __stdcall streamThread(void* context) {
    Stream& s = *static_cast<Stream*>(context);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    DWORD taskIndex = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
    // The apartment the plug-in's device threads use.
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (!failed(s, "CoInitializeEx", apartment)) {
        runStream(s);
        CoUninitialize();
    }
    if (task) AvRevertMmThreadCharacteristics(task);
    SetEvent(s.ready);
    return 0;
}

// An endpoint notification client that ignores what it hears. The
// plug-in registers one at initialize to report endpoint changes to its
// host, and under Wine 10 a registered client costs the process CPU of
// its own (1 to 2 % of a core here): the bare loop registers one too, so
// that both do the work a host's audio layer must do.
class SilentNotificationClient : public IMMNotificationClient {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid != __uuidof(IUnknown) && iid != __uuidof(IMMNotificationClient)) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = this;
        return S_OK;
    }
    // Lives as long as wmain, past the unregistration.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
        return S_OK;
    }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    bench::Options options;
    std::string error;
    if (!bench::parseOptions(argc, argv, false, options, error)) {
        bench::sayError("wasbench_bare: " + error);
        return 2;
    }
    bench::Host host(options);
    // Registered on this thread in the apartment the plug-in's initialize
    // uses.
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    SilentNotificationClient notifications;
    Com<IMMDeviceEnumerator> watcher;
    const bool watching =
        SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                   __uuidof(IMMDeviceEnumerator), watcher.put())) &&
        SUCCEEDED(watcher->RegisterEndpointNotificationCallback(&notifications));
    if (!watching) {
        bench::sayError("wasbench_bare: no endpoint notification client registered");
        watcher.reset();
        if (SUCCEEDED(apartment)) CoUninitialize();
        return 1;
    }
    EchoQueue echo;
    std::vector<Stream> streams = {
        {Kind::Capture, bench::kCaptureName, &host, options.echo ? &echo : nullptr},
        {Kind::Playback, bench::kPlaybackName, &host, nullptr},
    };
    if (options.echo) streams.push_back({Kind::Loopback, bench::kEchoName, &host, &echo});
    streams.push_back({Kind::Monitor, bench::kMonitorName, &host, nullptr});

    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> threads;
    bool ok = true;
    for (Stream& s : streams) {
        s.stop = stop;
        s.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const uintptr_t thread = _beginthreadex(nullptr, 0, &streamThread, &s, 0, nullptr);
        if (thread) {
            threads.push_back(reinterpret_cast<HANDLE>(thread));
            WaitForSingleObject(s.ready, INFINITE);
        } else {
            failed(s, "_beginthreadex", E_FAIL);
        }
        if (!s.started) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(s.failure));
            bench::sayError(std::string("wasbench_bare: \"") + s.name + "\": " +
                            s.failedStep + " failed (" + code + ")");
            ok = false;
            break;
        }
    }
    if (ok) host.measure();
    SetEvent(stop);
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    for (Stream& s : streams)
        if (s.ready) CloseHandle(s.ready);
    CloseHandle(stop);
    watcher->UnregisterEndpointNotificationCallback(&notifications);
    watcher.reset();
    if (SUCCEEDED(apartment)) CoUninitialize();
    return ok && host.report("bare", true) ? 0 : 1;
}

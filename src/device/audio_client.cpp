// The audio client of a DeviceContext. Its set-up: the endpoint, its
// friendly name, the audio client and its mix format, then the stream
// format, negotiated by format_negotiation on this context's audio client.
// Then the common start, stop and release of the stream. Everything here
// runs on the device thread (when with the context's lock held:
// device_context.h); the COM objects it obtains belong to that thread's
// apartment.
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <sstream>
#include <string>
#include <utility>

#include "core/backend_services.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/property_keys.h"
#include "core/result.h"
#include "device/device_context.h"
#include "device/format_negotiation.h"

namespace was {

namespace {

constexpr size_t kWideIdUnits = 256;   // 255 units of text and the NUL
constexpr int kFriendlyNameBytes = 248;  // including the NUL

}  // namespace

// The negotiation's view of this context's audio client: a refusal makes
// it activate a new audioClient_ in place of the old one.
class DeviceContext::NegotiationOnClient final : public NegotiationClient {
public:
    // Holds only a reference, so the context must outlive it. Each call goes through
    // context_.audioClient_ afresh, because renew() replaces that object.
    explicit NegotiationOnClient(DeviceContext& context) : context_(context) {}

    HRESULT initialize(DWORD flags, const WAVEFORMATEX& format) override {
        // The zeros are the buffer duration and the period: the audio engine chooses the buffer
        // size, which initAudioClient reads back afterwards with GetBufferSize.
        return context_.audioClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags,
                                                 0, 0, &format, nullptr);
    }
    int32_t renew() override { return context_.activateAudioClient(); }
    int32_t mixFormat(CoTaskMem<WAVEFORMATEX>& mix) override {
        return context_.readMixFormat(mix);
    }
    HRESULT isFormatSupported(const WAVEFORMATEX& format,
                              CoTaskMem<WAVEFORMATEX>& closest) override {
        return context_.audioClient_->IsFormatSupported(
            AUDCLNT_SHAREMODE_SHARED, &format, closest.Put());
    }
    void log(const std::string& message, LogLevel level) override {
        context_.log(message, level);
    }

private:
    DeviceContext& context_;
};

// Each step needs the one before it: the enumerator finds the device, the device activates the
// client, and the client gives the mix format from which negotiation starts. A failure returns at
// once and may leave device_ or audioClient_ set; releaseStream lets go of both.
int32_t DeviceContext::initAudioClient(bool loopback) {
    ComRef<IMMDeviceEnumerator> enumerator;
    HRESULT hr = createDeviceEnumerator(CLSCTX_ALL, enumerator.Put());
    if (hr != S_OK || !enumerator) {
        writeStderr("Error getting IMMDeviceEnumerator");
        return BACKEND_GETTING_ENUMERATOR;
    }

    wchar_t wideId[kWideIdUnits];
    // The conversion takes an int length, so a longer id is clamped instead of wrapping to a
    // negative number.
    const int idBytes = deviceId_.size() > 0x7fffffff
                            ? 0x7fffffff
                            : static_cast<int>(deviceId_.size());
    // Given an explicit length, the call adds no NUL. One unit is therefore held back from the
    // capacity and the terminator is written at wideId[units]. An empty id makes the call return 0
    // and ends in kResultConversionFailed.
    const int units =
        MultiByteToWideChar(CP_UTF8, 0, deviceId_.data(), idBytes, wideId,
                            static_cast<int>(kWideIdUnits - 1));
    if (units <= 0) {
        if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            writeStderr("buffer too small");
            return BACKEND_BUFFER_TOO_SMALL;
        }
        writeStderr(getLastErrorString());
        return kResultConversionFailed;
    }
    wideId[units] = L'\0';

    hr = enumerator->GetDevice(wideId, device_.Put());
    enumerator.Reset();
    if (hr != S_OK || !device_) {
        device_.Reset();
        return logFailure(nullptr, BACKEND_GETTING_DEVICE, hr);
    }

    {
        // The block releases the property store and the name value before the audio client is
        // activated.
        ComRef<IPropertyStore> store;
        hr = device_->OpenPropertyStore(STGM_READ, store.Put());
        if (hr != S_OK || !store)
            return logFailure(nullptr, BACKEND_GETTING_PROPERTY_STORE, hr);
        PropVariant name;
        hr = store->GetValue(kFriendlyNameKey, name.Put());
        if (hr != S_OK)
            return logFailure(nullptr, BACKEND_GETTING_PROPERTY_VAR_NAME, hr);
        char utf8[kFriendlyNameBytes];
        // A value that is not a wide string arrives as null, which the conversion rejects, so
        // set-up stops there too.
        const int32_t written = wideToUtf8(friendlyNameText(name.Get()), utf8,
                                           kFriendlyNameBytes);
        if (written < 0) return written;
        // `written` includes the NUL: a name of 10 bytes gives 11, and 10 are kept.
        friendlyName_.assign(utf8, written > 0 ? written - 1 : 0);
    }

    int32_t result = activateAudioClient();
    if (result != BACKEND_OK) return result;

    CoTaskMem<WAVEFORMATEX> mix;
    result = readMixFormat(mix);
    if (result != BACKEND_OK) return result;
    // "Bitrate" for the sample size: odd, kept (docs/architecture.md).
    log("Mix Format: SRate:" + std::to_string(mix->nSamplesPerSec) +
            " Bitrate: " + std::to_string(mix->wBitsPerSample) +
            " Channels: " + std::to_string(mix->nChannels),
        LOG_LEVEL_DETAIL);

    // SetEventHandle in startStream works only on a stream initialised with EVENTCALLBACK; a
    // loopback stream is opened without it.
    DWORD flags = loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK
                           : AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    // These flags let the engine convert between the stream's format and its mix format,
    // resampling included.
    if (backend_->windows7OrLater())
        flags |= AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                 AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

    NegotiationOnClient client(*this);
    // Negotiation may replace audioClient_ through renew(). On success the member is the client
    // that the code below and startStream use, so no pointer to the earlier one may be kept across
    // this call.
    NegotiatedFormat negotiated = negotiateFormat(*mix.Get(), flags, client);
    if (negotiated.code != BACKEND_OK) return negotiated.code;
    format_ = std::move(negotiated.format);

    std::ostringstream initialized;
    // The rate is divided as a float to keep its fraction: 44100 prints as 44.1kHz, 48000 as
    // 48kHz.
    initialized << "Initialized with " << format_->nChannels
                << " channels in " << format_->wBitsPerSample << "bit, "
                << static_cast<float>(format_->nSamplesPerSec) / 1000.0f
                << "kHz.";
    log(initialized.str(), LOG_LEVEL_INFO);

    UINT32 frames = 0;
    // The size is only logged, so a failure here does not fail the set-up.
    if (audioClient_->GetBufferSize(&frames) == S_OK)
        log("WAS Buffer size: " + std::to_string(frames), LOG_LEVEL_DETAIL);
    return BACKEND_OK;
}

int32_t DeviceContext::activateAudioClient() {
    // Needs device_ to be set. The old client is released first, and the new one is uninitialised:
    // Initialize must succeed on it before the stream can be started.
    audioClient_.Reset();
    const HRESULT hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL,
                                         nullptr, audioClient_.PutVoid());
    if (hr != S_OK || !audioClient_) {
        audioClient_.Reset();
        return logFailure(nullptr, BACKEND_DEVICE_ACTIVATE, hr);
    }
    return BACKEND_OK;
}

int32_t DeviceContext::readMixFormat(CoTaskMem<WAVEFORMATEX>& mix) {
    // The system allocates the format in COM task memory, and `mix` takes ownership of it for the
    // caller.
    const HRESULT hr = audioClient_->GetMixFormat(mix.Put());
    if (hr != S_OK || !mix) {
        mix.Reset();
        return logFailure(nullptr, BACKEND_DEVICE_GETMIXFORMAT, hr);
    }
    return BACKEND_OK;
}

// ---- Start, stop, release ----------------------------------------------

void DeviceContext::releaseStream() {
    // Released in the reverse order of creation. Both members may already be empty, as after a
    // failed set-up.
    audioClient_.Reset();
    device_.Reset();
}

int32_t DeviceContext::startStream() {
    // An event-driven stream refuses to start without its event handle, so this comes before
    // Start(). prepareStart runs between the two, and its failure leaves the stream stopped.
    HRESULT hr = audioClient_->SetEventHandle(audioEvent_.Get());
    if (hr != S_OK) return logFailure(nullptr, BACKEND_DEVICE_SETHANDLE, hr);
    const int32_t prepared = prepareStart();
    if (prepared != BACKEND_OK) return prepared;
    hr = audioClient_->Start();
    if (hr != S_OK) return logFailure(nullptr, BACKEND_AUDIOCLIENT_START, hr);
    return BACKEND_OK;
}

int32_t DeviceContext::stopStream() {
    const HRESULT hr = audioClient_->Stop();
    // S_FALSE means that the stream was already stopped, so stopping twice counts as success.
    if (hr == S_OK || hr == S_FALSE) return BACKEND_OK;
    return logFailure(nullptr, BACKEND_AUDIOCLIENT_STOP, hr);
}

int32_t DeviceContext::prepareStart() { return BACKEND_OK; }

}  // namespace was

// Audio-client set-up of a DeviceContext and the negotiation of its shared
// mode stream format. Everything here runs on the device thread, inside
// openStream, with the context's lock held; the COM objects it obtains
// belong to that thread's apartment.
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "core/backend_services.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/property_keys.h"
#include "core/result.h"
#include "device/device_context.h"
#include "device/wave_format.h"

namespace was {

namespace {

constexpr size_t kWideIdUnits = 256;   // 255 units of text and the NUL
constexpr int kFriendlyNameBytes = 248;  // including the NUL

std::string hexLower(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

bool isHResult(HRESULT hr, uint32_t bits) {
    return static_cast<uint32_t>(hr) == bits;
}

constexpr uint32_t kAccessDenied = 0x80070005u;
constexpr uint32_t kDeviceInUse = 0x8889000Au;
constexpr uint32_t kGenFailure = 0x8007001Fu;
constexpr uint32_t kUnsupportedFormat = 0x88890008u;

}  // namespace

int32_t DeviceContext::initAudioClient(bool loopback) {
    ComRef<IMMDeviceEnumerator> enumerator;
    HRESULT hr = createDeviceEnumerator(CLSCTX_ALL, enumerator.Put());
    if (hr != S_OK || !enumerator) {
        writeStderr("Error getting IMMDeviceEnumerator");
        return BACKEND_GETTING_ENUMERATOR;
    }

    wchar_t wideId[kWideIdUnits];
    const int idBytes = deviceId_.size() > 0x7fffffff
                            ? 0x7fffffff
                            : static_cast<int>(deviceId_.size());
    const int units =
        MultiByteToWideChar(CP_UTF8, 0, deviceId_.data(), idBytes, wideId,
                            static_cast<int>(kWideIdUnits - 1));
    if (units <= 0) {
        if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            writeStderr("buffer too small");
            return BACKEND_BUFFER_TOO_SMALL;
        }
        writeStderr(getLastErrorString());
        return -1;
    }
    wideId[units] = L'\0';

    hr = enumerator->GetDevice(wideId, device_.Put());
    enumerator.Reset();
    if (hr != S_OK || !device_) {
        device_.Reset();
        return logFailure(nullptr, BACKEND_GETTING_DEVICE, hr);
    }

    {
        ComRef<IPropertyStore> store;
        hr = device_->OpenPropertyStore(STGM_READ, store.Put());
        if (hr != S_OK || !store)
            return logFailure(nullptr, BACKEND_GETTING_PROPERTY_STORE, hr);
        PropVariant name;
        hr = store->GetValue(kFriendlyNameKey, name.Put());
        if (hr != S_OK)
            return logFailure(nullptr, BACKEND_GETTING_PROPERTY_VAR_NAME, hr);
        char utf8[kFriendlyNameBytes];
        const int32_t written = wideToUtf8(friendlyNameText(name.Get()), utf8,
                                           kFriendlyNameBytes);
        if (written < 0) return written;
        friendlyName_.assign(utf8, written > 0 ? written - 1 : 0);
    }

    int32_t result = activateAudioClient();
    if (result != BACKEND_OK) return result;

    format_.Reset();
    hr = audioClient_->GetMixFormat(format_.Put());
    if (hr != S_OK || !format_) {
        format_.Reset();
        return logFailure(nullptr, BACKEND_DEVICE_GETMIXFORMAT, hr);
    }

    // The candidates rewrite format_ in place; the float test of the
    // integer candidates looks at the mix format as it came.
    mixFormat_ = {};
    const size_t mixBytes = sizeof(WAVEFORMATEX) + format_->cbSize;
    std::memcpy(&mixFormat_, format_.Get(),
                mixBytes < sizeof mixFormat_ ? mixBytes : sizeof mixFormat_);
    if (mixBytes < sizeof mixFormat_) mixFormat_.Format.cbSize = 0;
    log("Mix Format: SRate:" + std::to_string(format_->nSamplesPerSec) +
            " Bitrate: " + std::to_string(format_->wBitsPerSample) +
            " Channels: " + std::to_string(format_->nChannels),
        LOG_LEVEL_DETAIL);

    streamFlags_ = loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK
                            : AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    if (backend_->windows7OrLater())
        streamFlags_ |= AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                        AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

    result = negotiateFormat();
    if (result != BACKEND_OK) return result;

    std::ostringstream initialized;
    initialized << "Initialized with " << format_->nChannels
                << " channels in " << format_->wBitsPerSample << "bit, "
                << static_cast<float>(format_->nSamplesPerSec) / 1000.0f
                << "kHz.";
    log(initialized.str(), LOG_LEVEL_INFO);

    UINT32 frames = 0;
    if (audioClient_->GetBufferSize(&frames) == S_OK)
        log("WAS Buffer size: " + std::to_string(frames), LOG_LEVEL_DETAIL);
    return BACKEND_OK;
}

int32_t DeviceContext::activateAudioClient() {
    audioClient_.Reset();
    const HRESULT hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL,
                                         nullptr, audioClient_.PutVoid());
    if (hr != S_OK || !audioClient_) {
        audioClient_.Reset();
        return logFailure(nullptr, BACKEND_DEVICE_ACTIVATE, hr);
    }
    return BACKEND_OK;
}

int32_t DeviceContext::reloadMixFormat() {
    format_.Reset();
    const HRESULT hr = audioClient_->GetMixFormat(format_.Put());
    if (hr != S_OK || !format_) {
        format_.Reset();
        return logFailure(nullptr, BACKEND_DEVICE_GETMIXFORMAT, hr);
    }
    return BACKEND_OK;
}

DeviceContext::InitAttempt DeviceContext::tryInitialize() {
    const HRESULT hr =
        audioClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, streamFlags_, 0, 0,
                                 format_.Get(), nullptr);
    if (hr == S_OK) return {S_OK, BACKEND_OK};
    log("Couldn't initialize AudioClient with given format: (0x" +
            hexLower(static_cast<uint32_t>(hr)) + ") - " +
            getHResultString(hr),
        LOG_LEVEL_DETAIL);

    // A client whose Initialize failed is not used again.
    int32_t code = activateAudioClient();
    if (code != BACKEND_OK) {
        log("Couldn't reset audio client: " + std::to_string(code) + " - " +
                getHResultString(code),
            LOG_LEVEL_WARNING);
        format_.Reset();
        return {hr, code};
    }
    code = reloadMixFormat();
    if (code != BACKEND_OK) {
        log("Couldn't reset audio client mix format: " + std::to_string(code) +
                " - " + getHResultString(code),
            LOG_LEVEL_WARNING);
        return {hr, code};
    }
    return {hr, BACKEND_OK};
}

bool DeviceContext::makeCandidateFormat(bool keepRate, bool keepBits) {
    WAVEFORMATEX* format = format_.Get();
    if (!keepRate) format->nSamplesPerSec = 48000;
    if (!keepBits) format->wBitsPerSample = 16;
    format->nBlockAlign =
        static_cast<WORD>(format->wBitsPerSample * format->nChannels / 8);
    format->nAvgBytesPerSec = format->nBlockAlign * format->nSamplesPerSec;

    switch (format->wFormatTag) {
    case WAVE_FORMAT_PCM:
        log("Format detected: PCM", LOG_LEVEL_DETAIL);
        return true;
    case WAVE_FORMAT_IEEE_FLOAT:
        log("Format detected: Float", LOG_LEVEL_DETAIL);
        format->wFormatTag = WAVE_FORMAT_PCM;
        return true;
    case WAVE_FORMAT_EXTENSIBLE: {
        WAVEFORMATEXTENSIBLE* extensible = asExtensible(format);
        const bool pcm =
            extensible && sameGuid(extensible->SubFormat, kSubtypePcm);
        const bool ieee =
            extensible && sameGuid(extensible->SubFormat, kSubtypeIeeeFloat);
        if (!pcm && !ieee) {
            log("Unsupported subformat", LOG_LEVEL_WARNING);
            return false;
        }
        log(std::string("Format detected: Multichannel capable ") +
                (pcm ? "PCM" : "Float"),
            LOG_LEVEL_DETAIL);
        if (!keepBits) extensible->Samples.wValidBitsPerSample = 16;
        extensible->SubFormat = kSubtypePcm;
        return true;
    }
    default:
        log("Unsupported format: 0x" + hexLower(format->wFormatTag),
            LOG_LEVEL_WARNING);
        return false;
    }
}

int32_t DeviceContext::negotiateFormat() {
    log("Initializing with mix format.", LOG_LEVEL_DETAIL);
    InitAttempt attempt = tryInitialize();
    if (isHResult(attempt.hr, kAccessDenied)) return BACKEND_PERMISSIONS;
    if (attempt.code != BACKEND_OK) return attempt.code;
    if (isHResult(attempt.hr, kDeviceInUse) || isHResult(attempt.hr, kGenFailure))
        return BACKEND_DEVICE_BUSY;
    if (attempt.hr == S_OK) return BACKEND_OK;

    HRESULT current = attempt.hr;
    // One attempt of the current format_: a failed reset ends the run.
    auto tryCurrent = [&]() -> bool {
        const InitAttempt next = tryInitialize();
        if (next.code != BACKEND_OK) {
            attempt = next;
            return false;
        }
        current = next.hr;
        return true;
    };

    if (isHResult(current, kUnsupportedFormat)) {
        const WAVEFORMATEXTENSIBLE* mixExtensible =
            asExtensible(&mixFormat_.Format);
        const bool mixIsFloat32 =
            mixFormat_.Format.wBitsPerSample == 32 &&
            (mixFormat_.Format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
             (mixExtensible &&
              sameGuid(mixExtensible->SubFormat, kSubtypeIeeeFloat)));
        struct Candidate {
            bool keepRate;
            bool keepBits;
        };
        const Candidate candidates[] = {
            {false, false}, {false, true}, {true, false}, {true, true}};
        for (const Candidate& candidate : candidates) {
            if (!isHResult(current, kUnsupportedFormat)) break;
            // 32-bit integer PCM made from a float mix is not tried.
            if (candidate.keepBits && mixIsFloat32) continue;
            if (!makeCandidateFormat(candidate.keepRate, candidate.keepBits))
                continue;
            if (!tryCurrent()) return attempt.code;
        }
    }
    if (current == S_OK) return BACKEND_OK;

    // Ask the engine for the closest match of the 48 kHz, 16-bit candidate.
    if (makeCandidateFormat(false, false)) {
        WAVEFORMATEX* closest = nullptr;
        const HRESULT supported = audioClient_->IsFormatSupported(
            AUDCLNT_SHAREMODE_SHARED, format_.Get(), &closest);
        if (supported == S_OK) {
            if (closest) CoTaskMemFree(closest);
            log("Format is supported.", LOG_LEVEL_DETAIL);
            if (!tryCurrent()) return attempt.code;
        } else if (supported == S_FALSE && closest) {
            log("Format is not supported, but a closest match exists.",
                LOG_LEVEL_DETAIL);
            format_.Reset(closest);
            if (!tryCurrent()) return attempt.code;
        } else {
            if (closest) CoTaskMemFree(closest);
            current = supported;
        }
    }
    if (current == S_OK) return BACKEND_OK;

    WAVEFORMATEX* format = format_.Get();
    if (format->nChannels > 2) {
        log("Trying Virtual Surround fix.", LOG_LEVEL_DETAIL);
        format->nChannels = 2;
        format->nBlockAlign = static_cast<WORD>(2 * format->wBitsPerSample / 8);
        format->nAvgBytesPerSec = format->nBlockAlign * format->nSamplesPerSec;
        if (WAVEFORMATEXTENSIBLE* extensible = asExtensible(format))
            extensible->dwChannelMask = 3;
        if (!tryCurrent()) return attempt.code;
    }
    if (current == S_OK) return BACKEND_OK;

    return logFailure(nullptr, BACKEND_DEVICE_INITIALIZE, current);
}

}  // namespace was

#include "device/format_negotiation.h"

#include <audioclient.h>

#include <cstdio>
#include <utility>

#include "core/result.h"
#include "device/wave_format.h"

namespace was {

namespace {

enum class Kind {
    MixFormat,     // the mix format as the caller got it
    Pcm,           // integer PCM made of the format in hand
    ClosestMatch,  // IsFormatSupported's view of an integer PCM candidate
    Stereo,        // the format in hand on two channels
};

struct Candidate {
    Kind kind;
    // Pcm and ClosestMatch: what the integer PCM keeps of the format in
    // hand; else 48000 Hz, else 16 bit.
    bool keepRate = false;
    bool keepBits = false;
};

// Every candidate, in the order they are offered.
constexpr Candidate kCandidates[] = {
    {Kind::MixFormat},
    {Kind::Pcm, false, false},           // 48 kHz, 16 bit
    {Kind::Pcm, false, true},            // 48 kHz, the sample size in hand
    {Kind::Pcm, true, false},            // the rate in hand, 16 bit
    {Kind::Pcm, true, true},             // the rate and sample size in hand
    {Kind::ClosestMatch, false, false},  // of 48 kHz, 16 bit
    {Kind::Stereo},
};

std::string hexLower(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

// Turns `format`, whose rate and sample size are set, into integer PCM.
// False (and a warning) when its tag or subformat has no integer form.
bool toIntegerPcm(WAVEFORMATEX& format, bool keepBits,
                  NegotiationClient& client) {
    switch (format.wFormatTag) {
    case WAVE_FORMAT_PCM:
        client.log("Format detected: PCM", LOG_LEVEL_DETAIL);
        return true;
    case WAVE_FORMAT_IEEE_FLOAT:
        client.log("Format detected: Float", LOG_LEVEL_DETAIL);
        format.wFormatTag = WAVE_FORMAT_PCM;
        return true;
    case WAVE_FORMAT_EXTENSIBLE: {
        WAVEFORMATEXTENSIBLE* extensible = asExtensible(&format);
        const bool pcm =
            extensible && sameGuid(extensible->SubFormat, kSubtypePcm);
        const bool ieee =
            extensible && sameGuid(extensible->SubFormat, kSubtypeIeeeFloat);
        if (!pcm && !ieee) {
            client.log("Unsupported subformat", LOG_LEVEL_WARNING);
            return false;
        }
        client.log(std::string("Format detected: Multichannel capable ") +
                       (pcm ? "PCM" : "Float"),
                   LOG_LEVEL_DETAIL);
        // The channel mask stays; a kept sample size keeps its valid bits.
        if (!keepBits) extensible->Samples.wValidBitsPerSample = 16;
        extensible->SubFormat = kSubtypePcm;
        return true;
    }
    default:
        client.log("Unsupported format: 0x" + hexLower(format.wFormatTag),
                   LOG_LEVEL_WARNING);
        return false;
    }
}

// An integer PCM candidate made of `from`.
struct PcmCandidate {
    // Empty only when no memory could be had for it.
    CoTaskMem<WAVEFORMATEX> format;
    // False: `from` has no integer PCM form; `format` then has the new rate,
    // sample size and frame size, but its tag and subformat as they were.
    bool integer = false;
};

PcmCandidate makePcm(const WAVEFORMATEX& from, const Candidate& shape,
                     NegotiationClient& client) {
    PcmCandidate made{copyFormat(from)};
    WAVEFORMATEX* format = made.format.Get();
    if (!format) return made;
    if (!shape.keepRate) format->nSamplesPerSec = 48000;
    if (!shape.keepBits) format->wBitsPerSample = 16;
    format->nBlockAlign =
        static_cast<WORD>(format->wBitsPerSample * format->nChannels / 8);
    format->nAvgBytesPerSec = format->nBlockAlign * format->nSamplesPerSec;
    made.integer = toIntegerPcm(*format, shape.keepBits, client);
    return made;
}

// `from` on two channels, with frame size, byte rate and (extensible) the
// channel mask made for them; empty when no memory could be had.
CoTaskMem<WAVEFORMATEX> makeStereo(const WAVEFORMATEX& from) {
    CoTaskMem<WAVEFORMATEX> stereo = copyFormat(from);
    if (WAVEFORMATEX* format = stereo.Get()) {
        format->nChannels = 2;
        format->nBlockAlign = static_cast<WORD>(2 * format->wBitsPerSample / 8);
        format->nAvgBytesPerSec = format->nBlockAlign * format->nSamplesPerSec;
        if (WAVEFORMATEXTENSIBLE* extensible = asExtensible(format))
            extensible->dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    }
    return stereo;
}

// Initialize's answer to one candidate and, after a refusal, what the
// fresh client brought.
struct Answer {
    HRESULT hr = S_OK;
    // BACKEND_OK, or the code of a failed renewal or mix format.
    int32_t code = BACKEND_OK;
    // After a refusal: the fresh client's mix format.
    CoTaskMem<WAVEFORMATEX> mix;
};

Answer offer(const WAVEFORMATEX& candidate, DWORD flags,
             NegotiationClient& client) {
    Answer answer;
    answer.hr = client.initialize(flags, candidate);
    if (answer.hr == S_OK) return answer;
    client.log("Couldn't initialize AudioClient with given format: (0x" +
                   hexLower(static_cast<uint32_t>(answer.hr)) + ") - " +
                   getHResultString(answer.hr),
               LOG_LEVEL_DETAIL);

    // A client whose Initialize failed is not used again.
    answer.code = client.renew();
    if (answer.code != BACKEND_OK) {
        // getHResultString of a result code: odd, kept (docs/architecture.md).
        client.log("Couldn't reset audio client: " + std::to_string(answer.code) +
                       " - " + getHResultString(answer.code),
                   LOG_LEVEL_WARNING);
        return answer;
    }
    answer.code = client.mixFormat(answer.mix);
    if (answer.code != BACKEND_OK) {
        // getHResultString of a result code: odd, kept (docs/architecture.md).
        client.log("Couldn't reset audio client mix format: " +
                       std::to_string(answer.code) + " - " +
                       getHResultString(answer.code),
                   LOG_LEVEL_WARNING);
    }
    return answer;
}

NegotiatedFormat ended(int32_t code) {
    NegotiatedFormat result;
    result.code = code;
    return result;
}

}  // namespace

NegotiatedFormat negotiateFormat(const WAVEFORMATEX& mix, DWORD flags,
                                 NegotiationClient& client) {
    // Judged on the mix as the caller got it, whatever the fresh clients say.
    const bool floatMix = isFloat32(mix);
    // What the next candidate is made of; empty: `mix` itself.
    CoTaskMem<WAVEFORMATEX> inHand;
    // The walk's last answer: Initialize's refusal, or IsFormatSupported's
    // answer when it led to no offer.
    HRESULT last = S_OK;

    for (const Candidate& candidate : kCandidates) {
        const WAVEFORMATEX& from = inHand ? *inHand.Get() : mix;
        CoTaskMem<WAVEFORMATEX> offered;
        switch (candidate.kind) {
        case Kind::MixFormat:
            client.log("Initializing with mix format.", LOG_LEVEL_DETAIL);
            offered = copyFormat(from);
            break;
        case Kind::Pcm: {
            if (last != AUDCLNT_E_UNSUPPORTED_FORMAT) continue;
            // 32-bit integer PCM made of a float mix is not offered.
            if (candidate.keepBits && floatMix) continue;
            PcmCandidate pcm = makePcm(from, candidate, client);
            if (pcm.format && !pcm.integer) {
                // Not offered, yet the next candidate is made of it, new rate
                // and sample size included: odd, kept (docs/architecture.md).
                inHand = std::move(pcm.format);
                continue;
            }
            offered = std::move(pcm.format);
            break;
        }
        case Kind::ClosestMatch: {
            PcmCandidate pcm = makePcm(from, candidate, client);
            if (pcm.format && !pcm.integer) {
                inHand = std::move(pcm.format);  // as with Kind::Pcm
                continue;
            }
            if (!pcm.format) break;  // out of memory: no offer
            CoTaskMem<WAVEFORMATEX> closest;
            const HRESULT supported =
                client.isFormatSupported(*pcm.format.Get(), closest);
            if (supported == S_OK) {
                client.log("Format is supported.", LOG_LEVEL_DETAIL);
                offered = std::move(pcm.format);
            } else if (supported == S_FALSE && closest) {
                client.log("Format is not supported, but a closest match exists.",
                           LOG_LEVEL_DETAIL);
                offered = std::move(closest);
            } else {
                // No offer: the stereo candidate is made of this one, and the
                // final line reports the query's answer, even S_FALSE: odd,
                // kept (docs/architecture.md).
                inHand = std::move(pcm.format);
                last = supported;
                continue;
            }
            break;
        }
        case Kind::Stereo:
            if (from.nChannels <= 2) continue;
            // A stereo reduction by an old name: odd, kept (docs/architecture.md).
            client.log("Trying Virtual Surround fix.", LOG_LEVEL_DETAIL);
            offered = makeStereo(from);
            break;
        }
        if (!offered) {
            last = E_OUTOFMEMORY;
            break;
        }

        Answer answer = offer(*offered.Get(), flags, client);
        if (answer.hr == S_OK) {
            NegotiatedFormat result;
            result.code = BACKEND_OK;
            result.format = std::move(offered);
            return result;
        }
        // The mix format's refusals that no other candidate would change;
        // access denied wins over a failed renewal.
        const bool first = candidate.kind == Kind::MixFormat;
        if (first && answer.hr == E_ACCESSDENIED) return ended(BACKEND_PERMISSIONS);
        if (answer.code != BACKEND_OK) return ended(answer.code);
        if (first && (answer.hr == AUDCLNT_E_DEVICE_IN_USE ||
                      answer.hr == HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)))
            return ended(BACKEND_DEVICE_BUSY);
        inHand = std::move(answer.mix);
        last = answer.hr;
    }

    client.log(formatResultMessage(BACKEND_DEVICE_INITIALIZE, last),
               LOG_LEVEL_ERROR);
    return ended(BACKEND_DEVICE_INITIALIZE);
}

}  // namespace was

// The negotiation of a shared-mode stream format: which formats are offered
// to IAudioClient::Initialize, in which order, and which one the engine
// accepted. Stateless: one call of negotiateFormat is one walk, and all it
// knows is what it is given.
//
// The candidates, in order; each is offered only while every one before it
// was refused:
//
//   1. the mix format as the caller got it;
//   2. integer PCM made of the format in hand, only while the refusals are
//      AUDCLNT_E_UNSUPPORTED_FORMAT:
//        48 kHz 16 bit, 48 kHz at its sample size,
//        its rate at 16 bit, its rate at its sample size
//      (the two that keep the sample size are left out for a 32-bit float
//      mix: they would be 32-bit integers);
//   3. the 48 kHz 16-bit candidate as IsFormatSupported judges it: as it is
//      when supported, else the engine's closest match;
//   4. stereo, when the format in hand has more than two channels.
//
// A refusal of the mix format with E_ACCESSDENIED, AUDCLNT_E_DEVICE_IN_USE
// or ERROR_GEN_FAILURE ends the walk at once. A client whose Initialize
// failed is never used again: every refusal is followed by a fresh client
// and its mix format, and that mix format is "the format in hand" the next
// candidate is made of. A candidate that is made but not offered (an
// unknown tag or subformat has no integer PCM form; an IsFormatSupported
// that neither supports nor proposes) becomes the format in hand itself,
// its rate, sample size and frame changes included.
//
// Every candidate is a fresh block of COM task memory (a copy, or the
// closest match as the engine handed it out); the accepted one goes to the
// caller, every other one is freed before negotiateFormat returns. The
// caller's mix format is only read.
#pragma once

#include <windows.h>
#include <mmreg.h>

#include <cstdint>
#include <string>

#include "core/raii.h"
#include "sound_backend.h"

namespace was {

// What the negotiation asks of the audio client it sets up. DeviceContext
// answers on its IAudioClient; the tests answer from a script.
class NegotiationClient {
public:
    // IAudioClient::Initialize of the current client: shared mode, `flags`,
    // no buffer duration, no periodicity, no session.
    virtual HRESULT initialize(DWORD flags, const WAVEFORMATEX& format) = 0;
    // After a refused Initialize: a newly activated client in place of the
    // current one. BACKEND_OK, or the code of the failure (logged already).
    virtual int32_t renew() = 0;
    // IAudioClient::GetMixFormat of the current client into `mix`.
    // BACKEND_OK, or the code of the failure (logged already; `mix` empty).
    virtual int32_t mixFormat(CoTaskMem<WAVEFORMATEX>& mix) = 0;
    // IAudioClient::IsFormatSupported of the current client in shared mode;
    // the closest match it proposes, if any, into `closest`.
    virtual HRESULT isFormatSupported(const WAVEFORMATEX& format,
                                      CoTaskMem<WAVEFORMATEX>& closest) = 0;
    // The negotiation's own lines.
    virtual void log(const std::string& message, LogLevel level) = 0;

protected:
    ~NegotiationClient() = default;
};

struct NegotiatedFormat {
    // BACKEND_OK; BACKEND_PERMISSIONS or BACKEND_DEVICE_BUSY for a refusal
    // of the mix format that ends the walk; the code of a failed renewal or
    // mix format; or BACKEND_DEVICE_INITIALIZE when every candidate was
    // refused (its line logged with the last answer).
    int32_t code = BACKEND_UNKNOWN;
    // The candidate the engine accepted, as it was given to Initialize;
    // empty unless code is BACKEND_OK.
    CoTaskMem<WAVEFORMATEX> format;
};

// One walk over the candidates, starting from the mix format `mix`, every
// Initialize with `flags`.
NegotiatedFormat negotiateFormat(const WAVEFORMATEX& mix, DWORD flags,
                                 NegotiationClient& client);

}  // namespace was

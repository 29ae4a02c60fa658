// The format negotiation on its own (src/device/format_negotiation.h),
// without a device, its thread or the fake engine's COM objects: a scripted
// client answers Initialize, the renewal, GetMixFormat and
// IsFormatSupported, and records every call and line in one trace.
//
// The table crosses mix formats with engine answers and states, for each,
// the candidates offered to Initialize in order, the format given to
// IsFormatSupported, the accepted format's bytes and the code returned.
// The tests after it pin the lines of a walk, the hand-over of the blocks
// and what happens when no memory can be had for a candidate.
#include <gtest/gtest.h>

#include <audioclient.h>
#include <ks.h>
#include <ksmedia.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/platform.h"
#include "core/result.h"
#include "device/format_negotiation.h"
#include "fake/fake_format.h"
#include "support/param_name.h"

namespace {

using fake::Format;

constexpr HRESULT kUnsupported = AUDCLNT_E_UNSUPPORTED_FORMAT;
const HRESULT kGenFailure = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
constexpr DWORD kFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                         AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                         AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

// A format as a readable line with every byte, so that two describe()s are
// equal exactly when the formats are, and a failure shows what differs.
std::string describe(const Format& format) {
    if (format.empty()) return "(none)";
    const WAVEFORMATEX& f = *format.get();
    char text[128];
    std::snprintf(text, sizeof text, "tag %#x %uch %luHz %ubit align %u avg %lu |",
                  f.wFormatTag, f.nChannels, static_cast<unsigned long>(f.nSamplesPerSec),
                  f.wBitsPerSample, f.nBlockAlign,
                  static_cast<unsigned long>(f.nAvgBytesPerSec));
    std::string out = text;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&f);
    const size_t size =
        sizeof(WAVEFORMATEX) + (f.wFormatTag == WAVE_FORMAT_PCM ? 0 : f.cbSize);
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(text, sizeof text, " %02x", bytes[i]);
        out += text;
    }
    return out;
}
std::vector<std::string> describe(const std::vector<Format>& formats) {
    std::vector<std::string> out;
    for (const Format& format : formats) out.push_back(describe(format));
    return out;
}

// What the scripted engine answers.
struct Answers {
    // Initialize answers these in turn; once they are used up it accepts
    // the formats of `accepts` (byte for byte) and refuses every other one
    // with AUDCLNT_E_UNSUPPORTED_FORMAT.
    std::vector<HRESULT> initialize{};
    std::vector<Format> accepts{};
    // IsFormatSupported's answer, and the closest match it hands out with
    // it (none when empty).
    HRESULT query = kUnsupported;
    Format closest{};
    // The mix format of every renewed client; empty: the first mix again.
    Format renewedMix{};
    // The renewal, or the GetMixFormat of a renewed client, that fails
    // (1-based; 0: none).
    int renewFails = 0;
    int mixFails = 0;
};

// The fake try-Initialize and the rest of the client, from a script.
class ScriptedClient final : public was::NegotiationClient {
public:
    ScriptedClient(Format mix, Answers answers)
        : mix_(std::move(mix)), answers_(std::move(answers)) {}

    HRESULT initialize(DWORD flags, const WAVEFORMATEX& format) override {
        const Format given = Format::copyOf(&format);
        trace.push_back("Initialize " + describe(given));
        tried.push_back(given);
        blocks.push_back(&format);
        flagsSeen.push_back(flags);
        if (!answers_.initialize.empty()) {
            const HRESULT hr = answers_.initialize.front();
            answers_.initialize.erase(answers_.initialize.begin());
            return hr;
        }
        for (const Format& accepted : answers_.accepts)
            if (accepted == given) return S_OK;
        return kUnsupported;
    }
    int32_t renew() override {
        trace.push_back("renew");
        return ++renewals_ == answers_.renewFails ? BACKEND_DEVICE_ACTIVATE : BACKEND_OK;
    }
    int32_t mixFormat(was::CoTaskMem<WAVEFORMATEX>& mix) override {
        trace.push_back("GetMixFormat");
        if (++mixes_ == answers_.mixFails) {
            mix.Reset();
            return BACKEND_DEVICE_GETMIXFORMAT;
        }
        mix.Reset((answers_.renewedMix.empty() ? mix_ : answers_.renewedMix).toTaskMem());
        return BACKEND_OK;
    }
    HRESULT isFormatSupported(const WAVEFORMATEX& format,
                              was::CoTaskMem<WAVEFORMATEX>& closest) override {
        const Format given = Format::copyOf(&format);
        trace.push_back("IsFormatSupported " + describe(given));
        queried.push_back(given);
        closest.Reset(answers_.closest.toTaskMem());
        proposed = closest.Get();
        return answers_.query;
    }
    void log(const std::string& message, LogLevel level) override {
        trace.push_back(std::to_string(level) + " " + message);
    }

    std::vector<std::string> trace;
    std::vector<Format> tried;                  // every Initialize, in order
    std::vector<const WAVEFORMATEX*> blocks;    // the blocks they were given
    std::vector<DWORD> flagsSeen;
    std::vector<Format> queried;                // every IsFormatSupported
    const WAVEFORMATEX* proposed = nullptr;     // the last closest match

private:
    Format mix_;
    Answers answers_;
    int renewals_ = 0;
    int mixes_ = 0;
};

Format extPcm(WORD channels, DWORD rate, WORD bits, DWORD mask = 0) {
    return Format::extensible(channels, rate, bits, fake::kSubtypePcm, bits, mask);
}
Format extFloat(WORD channels, DWORD rate, DWORD mask = 0) {
    return Format::extensible(channels, rate, 32, fake::kSubtypeFloat, 32, mask);
}

const GUID kOddSubtype = {0x1234, 0, 0, {}};
const Format kFloat48 = Format::floatMix(2, 48000);
const Format kFloat44 = Format::floatMix(2, 44100);
const Format kPcm24 = Format::pcm(2, 44100, 24);
const Format kProposal = Format::pcm(1, 32000, 16);

struct Case {
    const char* name;
    Format mix;
    Answers answers;
    int32_t code;
    std::vector<Format> tried;    // Initialize, in order
    std::vector<Format> queried;  // IsFormatSupported
    Format accepted;              // empty unless code is BACKEND_OK
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class FormatNegotiationTable : public ::testing::TestWithParam<Case> {};

TEST_P(FormatNegotiationTable, OffersTheCandidatesInOrder) {
    const Case& c = GetParam();
    ScriptedClient client(c.mix, c.answers);
    was::NegotiatedFormat result = was::negotiateFormat(*c.mix.get(), kFlags, client);

    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(describe(client.tried), describe(c.tried));
    EXPECT_EQ(describe(client.queried), describe(c.queried));
    EXPECT_EQ(describe(Format::copyOf(result.format.Get())), describe(c.accepted));
    for (DWORD flags : client.flagsSeen) EXPECT_EQ(flags, kFlags);
    // One fresh client and mix format after every refusal (unless the
    // renewal or the mix format is what failed).
    const size_t refusals = client.tried.size() - (c.code == BACKEND_OK ? 1 : 0);
    if (c.answers.renewFails == 0 && c.answers.mixFails == 0) {
        EXPECT_EQ(std::count(client.trace.begin(), client.trace.end(), "renew"),
                  static_cast<ptrdiff_t>(refusals));
        EXPECT_EQ(std::count(client.trace.begin(), client.trace.end(), "GetMixFormat"),
                  static_cast<ptrdiff_t>(refusals));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatNegotiationTable,
    ::testing::Values(
        // ---- the mix format accepted as it is
        Case{"FloatMixAccepted", kFloat48, {.accepts = {kFloat48}}, BACKEND_OK,
             {kFloat48}, {}, kFloat48},
        Case{"PcmMixAccepted", kPcm24, {.accepts = {kPcm24}}, BACKEND_OK, {kPcm24}, {},
             kPcm24},

        // ---- integer PCM candidates after AUDCLNT_E_UNSUPPORTED_FORMAT
        // 32-bit integers are not made of a float mix: two of the four.
        Case{"FloatMixRefusedEverywhere", kFloat44, {}, BACKEND_DEVICE_INITIALIZE,
             {kFloat44, extPcm(2, 48000, 16), extPcm(2, 44100, 16)},
             {extPcm(2, 48000, 16)}, {}},
        Case{"PlainFloatBecomesIntegerPcm", Format::ieeeFloat(2, 44100),
             {.accepts = {Format::pcm(2, 48000, 16)}}, BACKEND_OK,
             {Format::ieeeFloat(2, 44100), Format::pcm(2, 48000, 16)}, {},
             Format::pcm(2, 48000, 16)},
        Case{"PlainFloatSecondPcm", Format::ieeeFloat(2, 44100),
             {.accepts = {Format::pcm(2, 44100, 16)}}, BACKEND_OK,
             {Format::ieeeFloat(2, 44100), Format::pcm(2, 48000, 16),
              Format::pcm(2, 44100, 16)},
             {}, Format::pcm(2, 44100, 16)},
        Case{"Pcm24AllFour", kPcm24, {}, BACKEND_DEVICE_INITIALIZE,
             {kPcm24, Format::pcm(2, 48000, 16), Format::pcm(2, 48000, 24),
              Format::pcm(2, 44100, 16), Format::pcm(2, 44100, 24)},
             {Format::pcm(2, 48000, 16)}, {}},
        Case{"Pcm24SecondAccepted", kPcm24, {.accepts = {Format::pcm(2, 48000, 24)}},
             BACKEND_OK, {kPcm24, Format::pcm(2, 48000, 16), Format::pcm(2, 48000, 24)},
             {}, Format::pcm(2, 48000, 24)},
        Case{"ExtensiblePcm24AllFour", extPcm(2, 44100, 24), {},
             BACKEND_DEVICE_INITIALIZE,
             {extPcm(2, 44100, 24), extPcm(2, 48000, 16), extPcm(2, 48000, 24),
              extPcm(2, 44100, 16), extPcm(2, 44100, 24)},
             {extPcm(2, 48000, 16)}, {}},
        // A 32-bit integer mix is not float: the candidates keep its size.
        Case{"Integer32MixLastCandidate", Format::pcm(2, 44100, 32),
             {.initialize = {kUnsupported}, .accepts = {Format::pcm(2, 44100, 32)}},
             BACKEND_OK,
             {Format::pcm(2, 44100, 32), Format::pcm(2, 48000, 16),
              Format::pcm(2, 48000, 32), Format::pcm(2, 44100, 16),
              Format::pcm(2, 44100, 32)},
             {}, Format::pcm(2, 44100, 32)},
        // 64-bit float is no 32-bit float mix either: all four, as PCM.
        Case{"Float64MixAllFour", Format::withTag(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 64),
             {}, BACKEND_DEVICE_INITIALIZE,
             {Format::withTag(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 64),
              Format::pcm(2, 48000, 16), Format::pcm(2, 48000, 64),
              Format::pcm(2, 44100, 16), Format::pcm(2, 44100, 64)},
             {Format::pcm(2, 48000, 16)}, {}},
        // Candidates equal to the mix are offered all the same.
        Case{"MonoPcm48k16", Format::pcm(1, 48000, 16), {}, BACKEND_DEVICE_INITIALIZE,
             {Format::pcm(1, 48000, 16), Format::pcm(1, 48000, 16),
              Format::pcm(1, 48000, 16), Format::pcm(1, 48000, 16),
              Format::pcm(1, 48000, 16)},
             {Format::pcm(1, 48000, 16)}, {}},
        // Made of the renewed client's mix; which are made is judged on the
        // first mix (float: no 32-bit integers).
        Case{"CandidatesFromTheRenewedMix", kFloat44,
             {.renewedMix = Format::pcm(2, 32000, 24)}, BACKEND_DEVICE_INITIALIZE,
             {kFloat44, Format::pcm(2, 48000, 16), Format::pcm(2, 32000, 16)},
             {Format::pcm(2, 48000, 16)}, {}},
        // Another refusal stops the integer candidates; the query follows.
        Case{"OtherRefusalOfACandidate", kPcm24,
             {.initialize = {kUnsupported, E_INVALIDARG}}, BACKEND_DEVICE_INITIALIZE,
             {kPcm24, Format::pcm(2, 48000, 16)}, {Format::pcm(2, 48000, 16)}, {}},
        Case{"OtherRefusalOfTheMix", kFloat48,
             {.initialize = {E_INVALIDARG}, .query = E_NOTIMPL},
             BACKEND_DEVICE_INITIALIZE, {kFloat48}, {extPcm(2, 48000, 16)}, {}},

        // ---- the 48 kHz 16-bit candidate as IsFormatSupported judges it
        Case{"SupportedCandidateAccepted", kFloat48,
             {.initialize = {E_INVALIDARG}, .accepts = {extPcm(2, 48000, 16)},
              .query = S_OK},
             BACKEND_OK, {kFloat48, extPcm(2, 48000, 16)}, {extPcm(2, 48000, 16)},
             extPcm(2, 48000, 16)},
        Case{"SupportedCandidateRefused", kFloat48,
             {.initialize = {E_INVALIDARG, E_OUTOFMEMORY}, .query = S_OK},
             BACKEND_DEVICE_INITIALIZE, {kFloat48, extPcm(2, 48000, 16)},
             {extPcm(2, 48000, 16)}, {}},
        Case{"ClosestMatchAccepted", kFloat48,
             {.initialize = {E_INVALIDARG}, .accepts = {kProposal}, .query = S_FALSE,
              .closest = kProposal},
             BACKEND_OK, {kFloat48, kProposal}, {extPcm(2, 48000, 16)}, kProposal},
        Case{"ClosestMatchAfterTheCandidates", kFloat44,
             {.accepts = {kProposal}, .query = S_FALSE, .closest = kProposal},
             BACKEND_OK,
             {kFloat44, extPcm(2, 48000, 16), extPcm(2, 44100, 16), kProposal},
             {extPcm(2, 48000, 16)}, kProposal},
        Case{"ClosestMatchRefused", kFloat48,
             {.initialize = {E_INVALIDARG}, .query = S_FALSE, .closest = kProposal},
             BACKEND_DEVICE_INITIALIZE, {kFloat48, kProposal}, {extPcm(2, 48000, 16)},
             {}},
        // No offer: S_FALSE without a proposal, or a failure with one.
        Case{"NotSupportedWithoutProposal", kFloat48,
             {.initialize = {E_INVALIDARG}, .query = S_FALSE},
             BACKEND_DEVICE_INITIALIZE, {kFloat48}, {extPcm(2, 48000, 16)}, {}},
        Case{"QueryFailsWithAProposal", kFloat48,
             {.initialize = {E_INVALIDARG}, .query = E_NOTIMPL, .closest = kProposal},
             BACKEND_DEVICE_INITIALIZE, {kFloat48}, {extPcm(2, 48000, 16)}, {}},

        // ---- stereo, when the format in hand has more than two channels
        // No offer after the query: stereo made of the queried candidate.
        Case{"StereoOfTheQueriedCandidate", Format::floatMix(8, 48000),
             {.initialize = {E_INVALIDARG}}, BACKEND_DEVICE_INITIALIZE,
             {Format::floatMix(8, 48000), extPcm(2, 48000, 16, 3)},
             {extPcm(8, 48000, 16)}, {}},
        // An offer refused after the query: stereo made of the fresh mix.
        Case{"StereoOfTheFreshMix", Format::floatMix(6, 44100),
             {.initialize = {E_INVALIDARG, E_INVALIDARG},
              .accepts = {extFloat(2, 44100, 3)},
              .query = S_OK},
             BACKEND_OK,
             {Format::floatMix(6, 44100), extPcm(6, 48000, 16), extFloat(2, 44100, 3)},
             {extPcm(6, 48000, 16)}, extFloat(2, 44100, 3)},
        Case{"SurroundPcmAcceptedAsStereo", Format::pcm(6, 96000, 24),
             {.accepts = {Format::pcm(2, 48000, 16)}}, BACKEND_OK,
             {Format::pcm(6, 96000, 24), Format::pcm(6, 48000, 16),
              Format::pcm(6, 48000, 24), Format::pcm(6, 96000, 16),
              Format::pcm(6, 96000, 24), Format::pcm(2, 48000, 16)},
             {Format::pcm(6, 48000, 16)}, Format::pcm(2, 48000, 16)},
        // A closest match with more than two channels, refused: stereo of
        // the fresh mix.
        Case{"SurroundClosestMatchRefused", Format::floatMix(6, 48000),
             {.initialize = {E_INVALIDARG}, .query = S_FALSE,
              .closest = Format::pcm(6, 32000, 16)},
             BACKEND_DEVICE_INITIALIZE,
             {Format::floatMix(6, 48000), Format::pcm(6, 32000, 16), extFloat(2, 48000, 3)},
             {extPcm(6, 48000, 16)}, {}},

        // ---- formats with no integer PCM form
        // The made candidates are not offered, but their 48 kHz and 16 bit
        // reach the stereo candidate.
        Case{"UnknownTagSurround", Format::withTag(0x55, 6, 44100, 24), {},
             BACKEND_DEVICE_INITIALIZE,
             {Format::withTag(0x55, 6, 44100, 24), Format::withTag(0x55, 2, 48000, 16)},
             {}, {}},
        Case{"UnknownTagStereo", Format::withTag(0x55, 2, 44100, 24), {},
             BACKEND_DEVICE_INITIALIZE, {Format::withTag(0x55, 2, 44100, 24)}, {}, {}},
        Case{"UnknownSubformat", Format::extensible(2, 48000, 16, kOddSubtype, 16), {},
             BACKEND_DEVICE_INITIALIZE,
             {Format::extensible(2, 48000, 16, kOddSubtype, 16)}, {}, {}},
        Case{"UnknownSubformatSurround",
             Format::extensible(6, 44100, 24, kOddSubtype, 24), {},
             BACKEND_DEVICE_INITIALIZE,
             {Format::extensible(6, 44100, 24, kOddSubtype, 24),
              Format::extensible(2, 48000, 16, kOddSubtype, 24, 3)},
             {}, {}},

        // ---- refusals of the mix format that end the walk
        Case{"AccessDenied", kFloat48, {.initialize = {E_ACCESSDENIED}},
             BACKEND_PERMISSIONS, {kFloat48}, {}, {}},
        Case{"AccessDeniedRenewalFails", kFloat48,
             {.initialize = {E_ACCESSDENIED}, .renewFails = 1}, BACKEND_PERMISSIONS,
             {kFloat48}, {}, {}},
        Case{"AccessDeniedMixFormatFails", kFloat48,
             {.initialize = {E_ACCESSDENIED}, .mixFails = 1}, BACKEND_PERMISSIONS,
             {kFloat48}, {}, {}},
        Case{"DeviceInUse", kFloat48, {.initialize = {AUDCLNT_E_DEVICE_IN_USE}},
             BACKEND_DEVICE_BUSY, {kFloat48}, {}, {}},
        Case{"GenFailure", kFloat48, {.initialize = {kGenFailure}}, BACKEND_DEVICE_BUSY,
             {kFloat48}, {}, {}},
        Case{"DeviceInUseRenewalFails", kFloat48,
             {.initialize = {AUDCLNT_E_DEVICE_IN_USE}, .renewFails = 1},
             BACKEND_DEVICE_ACTIVATE, {kFloat48}, {}, {}},
        Case{"GenFailureMixFormatFails", kFloat48,
             {.initialize = {kGenFailure}, .mixFails = 1}, BACKEND_DEVICE_GETMIXFORMAT,
             {kFloat48}, {}, {}},
        // The same refusals of a later candidate are like any other.
        Case{"AccessDeniedLater", kPcm24,
             {.initialize = {kUnsupported, E_ACCESSDENIED}}, BACKEND_DEVICE_INITIALIZE,
             {kPcm24, Format::pcm(2, 48000, 16)}, {Format::pcm(2, 48000, 16)}, {}},
        Case{"DeviceInUseLater", kPcm24,
             {.initialize = {kUnsupported, AUDCLNT_E_DEVICE_IN_USE}},
             BACKEND_DEVICE_INITIALIZE, {kPcm24, Format::pcm(2, 48000, 16)},
             {Format::pcm(2, 48000, 16)}, {}},

        // ---- a failed renewal or mix format later in the walk
        Case{"RenewalFailsLater", kPcm24, {.renewFails = 3}, BACKEND_DEVICE_ACTIVATE,
             {kPcm24, Format::pcm(2, 48000, 16), Format::pcm(2, 48000, 24)}, {}, {}},
        Case{"MixFormatFailsLater", kPcm24, {.mixFails = 2},
             BACKEND_DEVICE_GETMIXFORMAT, {kPcm24, Format::pcm(2, 48000, 16)}, {}, {}},
        Case{"RenewalFailsAfterTheClosestMatch", kFloat48,
             {.initialize = {E_INVALIDARG}, .query = S_FALSE, .closest = kProposal,
              .renewFails = 2},
             BACKEND_DEVICE_ACTIVATE, {kFloat48, kProposal}, {extPcm(2, 48000, 16)},
             {}},
        Case{"RenewalFailsAfterStereo", Format::floatMix(8, 48000),
             {.initialize = {E_INVALIDARG}, .renewFails = 2}, BACKEND_DEVICE_ACTIVATE,
             {Format::floatMix(8, 48000), extPcm(2, 48000, 16, 3)},
             {extPcm(8, 48000, 16)}, {}}),
    test::ParamName());

// ---- the lines of a walk ----------------------------------------------

using Trace = std::vector<std::string>;

Trace operator+(Trace a, const Trace& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Trace line(LogLevel level, const std::string& text) {
    return {std::to_string(level) + " " + text};
}
Trace detail(const std::string& text) { return line(LOG_LEVEL_DETAIL, text); }
Trace refusedLine(HRESULT hr) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(hr));
    return detail(std::string("Couldn't initialize AudioClient with given format: (0x") +
                  hex + ") - " + was::getHResultString(hr));
}
Trace initialize(const Format& format) { return {"Initialize " + describe(format)}; }
// The fresh client and its mix format.
Trace renewal() { return {"renew", "GetMixFormat"}; }
// A refused Initialize, its line, the fresh client and its mix format.
Trace refused(const Format& format, HRESULT hr = kUnsupported) {
    return initialize(format) + refusedLine(hr) + renewal();
}
Trace finalLine(HRESULT last) {
    return line(LOG_LEVEL_ERROR,
                was::formatResultMessage(BACKEND_DEVICE_INITIALIZE, last));
}

// The longest walk: every candidate of a 6-channel 24-bit mix, in order,
// with each one's lines where they were always logged; stereo is made of
// the queried candidate.
TEST(FormatNegotiation, LinesOfTheLongestWalkInOrder) {
    const Format mix = Format::pcm(6, 44100, 24);
    ScriptedClient client(mix, {});
    EXPECT_EQ(was::negotiateFormat(*mix.get(), kFlags, client).code,
              BACKEND_DEVICE_INITIALIZE);
    const Trace pcm = detail("Format detected: PCM");
    EXPECT_EQ(client.trace,
              detail("Initializing with mix format.") + refused(mix) +
                  pcm + refused(Format::pcm(6, 48000, 16)) +
                  pcm + refused(Format::pcm(6, 48000, 24)) +
                  pcm + refused(Format::pcm(6, 44100, 16)) +
                  pcm + refused(Format::pcm(6, 44100, 24)) +
                  pcm + Trace{"IsFormatSupported " + describe(Format::pcm(6, 48000, 16))} +
                  detail("Trying Virtual Surround fix.") +
                  refused(Format::pcm(2, 48000, 16)) + finalLine(kUnsupported));
}

TEST(FormatNegotiation, LinesOfTheClosestMatch) {
    ScriptedClient supported(kFloat48, {.initialize = {E_INVALIDARG},
                                        .accepts = {extPcm(2, 48000, 16)},
                                        .query = S_OK});
    EXPECT_EQ(was::negotiateFormat(*kFloat48.get(), kFlags, supported).code, BACKEND_OK);
    const Trace floatLine = detail("Format detected: Multichannel capable Float");
    const Trace query{"IsFormatSupported " + describe(extPcm(2, 48000, 16))};
    EXPECT_EQ(supported.trace,
              detail("Initializing with mix format.") + refused(kFloat48, E_INVALIDARG) +
                  floatLine + query + detail("Format is supported.") +
                  initialize(extPcm(2, 48000, 16)));

    ScriptedClient proposed(kFloat48, {.initialize = {E_INVALIDARG},
                                       .query = S_FALSE,
                                       .closest = kProposal});
    EXPECT_EQ(was::negotiateFormat(*kFloat48.get(), kFlags, proposed).code,
              BACKEND_DEVICE_INITIALIZE);
    EXPECT_EQ(proposed.trace,
              detail("Initializing with mix format.") + refused(kFloat48, E_INVALIDARG) +
                  floatLine + query +
                  detail("Format is not supported, but a closest match exists.") +
                  refused(kProposal) + finalLine(kUnsupported));
}

// The final line carries the walk's last answer: the query's own, also
// S_FALSE, when it led to no offer.
TEST(FormatNegotiation, FinalLineCarriesTheLastAnswer) {
    for (HRESULT query : {S_FALSE, E_NOTIMPL}) {
        ScriptedClient client(kFloat48, {.initialize = {E_INVALIDARG}, .query = query});
        EXPECT_EQ(was::negotiateFormat(*kFloat48.get(), kFlags, client).code,
                  BACKEND_DEVICE_INITIALIZE);
        EXPECT_EQ(client.trace.back(), finalLine(query)[0]);
    }
    ScriptedClient client(kFloat48, {.initialize = {E_INVALIDARG, E_OUTOFMEMORY},
                                     .query = S_OK});
    was::negotiateFormat(*kFloat48.get(), kFlags, client);
    EXPECT_EQ(client.trace.back(), finalLine(E_OUTOFMEMORY)[0]);
}

// A mix format that no candidate can be made from: its warning once per
// candidate.
TEST(FormatNegotiation, LinesOfUnconvertibleFormats) {
    const struct {
        Format mix;
        const char* warning;
    } cases[] = {
        {Format::withTag(0x55, 2, 44100, 16), "Unsupported format: 0x55"},
        {Format::extensible(2, 48000, 16, kOddSubtype, 16), "Unsupported subformat"},
    };
    for (const auto& c : cases) {
        ScriptedClient client(c.mix, {});
        was::negotiateFormat(*c.mix.get(), kFlags, client);
        const Trace warning = line(LOG_LEVEL_WARNING, c.warning);
        EXPECT_EQ(client.trace, detail("Initializing with mix format.") + refused(c.mix) +
                                    warning + warning + warning + warning + warning +
                                    finalLine(kUnsupported))
            << c.warning;
    }
}

// A failed renewal or mix format: its warning with the code and the code's
// text, and nothing after it (the failing step logged its own line).
TEST(FormatNegotiation, LinesOfAFailedRenewal) {
    ScriptedClient activation(kFloat48, {.initialize = {E_ACCESSDENIED}, .renewFails = 1});
    EXPECT_EQ(was::negotiateFormat(*kFloat48.get(), kFlags, activation).code,
              BACKEND_PERMISSIONS);
    EXPECT_EQ(activation.trace,
              detail("Initializing with mix format.") + initialize(kFloat48) +
                  refusedLine(E_ACCESSDENIED) + Trace{"renew"} +
                  line(LOG_LEVEL_WARNING,
                       "Couldn't reset audio client: -123 - " +
                           was::getHResultString(BACKEND_DEVICE_ACTIVATE)));

    ScriptedClient mixFormat(kPcm24, {.mixFails = 2});
    EXPECT_EQ(was::negotiateFormat(*kPcm24.get(), kFlags, mixFormat).code,
              BACKEND_DEVICE_GETMIXFORMAT);
    EXPECT_EQ(mixFormat.trace,
              detail("Initializing with mix format.") + refused(kPcm24) +
                  detail("Format detected: PCM") + initialize(Format::pcm(2, 48000, 16)) +
                  refusedLine(kUnsupported) + renewal() +
                  line(LOG_LEVEL_WARNING,
                       "Couldn't reset audio client mix format: -126 - " +
                           was::getHResultString(BACKEND_DEVICE_GETMIXFORMAT)));
}

// ---- the blocks --------------------------------------------------------

// Every candidate is a block of its own, never the caller's mix; the one
// accepted is handed over as Initialize was given it.
TEST(FormatNegotiation, AcceptedBlockIsTheOneInitializeWasGiven) {
    const Format mix = Format::pcm(6, 96000, 24);
    was::CoTaskMem<WAVEFORMATEX> callers(mix.toTaskMem());
    ScriptedClient client(mix, {.accepts = {Format::pcm(2, 48000, 16)}});
    was::NegotiatedFormat result = was::negotiateFormat(*callers.Get(), kFlags, client);
    ASSERT_EQ(result.code, BACKEND_OK);
    ASSERT_EQ(client.blocks.size(), 6u);
    for (const WAVEFORMATEX* block : client.blocks) EXPECT_NE(block, callers.Get());
    EXPECT_EQ(result.format.Get(), client.blocks.back());
    // The caller's mix is only read.
    EXPECT_EQ(describe(Format::copyOf(callers.Get())), describe(mix));
}

// The engine's closest match is offered and handed over as proposed.
TEST(FormatNegotiation, ClosestMatchIsAdoptedAsProposed) {
    ScriptedClient client(kFloat48, {.initialize = {E_INVALIDARG},
                                     .accepts = {kProposal},
                                     .query = S_FALSE,
                                     .closest = kProposal});
    was::NegotiatedFormat result = was::negotiateFormat(*kFloat48.get(), kFlags, client);
    ASSERT_EQ(result.code, BACKEND_OK);
    ASSERT_NE(client.proposed, nullptr);
    EXPECT_EQ(client.blocks.back(), client.proposed);
    EXPECT_EQ(result.format.Get(), client.proposed);
}

// The mix with an unknown tag is only read, though its candidates are
// rewritten (48 kHz, 16 bit) before the stereo one is made of them.
TEST(FormatNegotiation, LeavesTheCallersMixAlone) {
    const Format mix = Format::withTag(0x55, 6, 44100, 24);
    was::CoTaskMem<WAVEFORMATEX> callers(mix.toTaskMem());
    ScriptedClient client(mix, {});
    EXPECT_EQ(was::negotiateFormat(*callers.Get(), kFlags, client).code,
              BACKEND_DEVICE_INITIALIZE);
    EXPECT_EQ(describe(Format::copyOf(callers.Get())), describe(mix));
}

// No memory for a candidate's copy (the CopyFormat fault point): the walk
// ends there with BACKEND_DEVICE_INITIALIZE and E_OUTOFMEMORY's line.
struct NoMemory {
    const char* name;
    int copiesBefore;  // copies that succeed before the one that fails
    size_t tried;      // Initialize calls before the walk ends
    size_t queried;
};

void PrintTo(const NoMemory& c, std::ostream* out) { *out << c.name; }

class FormatNegotiationNoMemory : public ::testing::TestWithParam<NoMemory> {
protected:
    void TearDown() override { was::disarmAllFaults(); }
};

TEST_P(FormatNegotiationNoMemory, EndsTheWalk) {
    const NoMemory& c = GetParam();
    const Format mix = Format::floatMix(6, 44100);
    // Without the fault: the mix, two integer candidates, the query, stereo.
    ScriptedClient client(mix, {});
    was::armFault(was::FaultPoint::CopyFormat, c.copiesBefore);
    was::NegotiatedFormat result = was::negotiateFormat(*mix.get(), kFlags, client);
    EXPECT_EQ(result.code, BACKEND_DEVICE_INITIALIZE);
    EXPECT_FALSE(result.format);
    EXPECT_EQ(client.tried.size(), c.tried);
    EXPECT_EQ(client.queried.size(), c.queried);
    EXPECT_EQ(client.trace.back(), finalLine(E_OUTOFMEMORY)[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatNegotiationNoMemory,
    ::testing::Values(NoMemory{"MixFormatCopy", 0, 0, 0},
                      NoMemory{"FirstPcmCandidate", 1, 1, 0},
                      NoMemory{"SecondPcmCandidate", 2, 2, 0},
                      NoMemory{"ClosestMatchCandidate", 3, 3, 0},
                      NoMemory{"StereoCandidate", 4, 3, 1}),
    test::ParamName());

}  // namespace

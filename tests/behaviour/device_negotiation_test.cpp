// Audio-client set-up and format negotiation on the fake engine: the
// endpoint lookup and its failures, the stream flags, the order of the
// candidate formats, the closest match, the stereo reduction, and a fresh
// client and mix format after every refused attempt.
#include <gtest/gtest.h>

#include <audioclient.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "behaviour/device_fixture.h"
#include "core/platform.h"
#include "device/device_context.h"
#include "support/param_name.h"

namespace {

using devtest::DeviceTest;
using devtest::kContext;
using devtest::kMic;
using devtest::Opened;
using fake::Call;
using fake::Format;

constexpr HRESULT kUnsupported = AUDCLNT_E_UNSUPPORTED_FORMAT;
constexpr DWORD kEventFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                              AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                              AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

// A format the fake never sees, so that every Initialize is refused with
// AUDCLNT_E_UNSUPPORTED_FORMAT.
Format nothing() { return Format::pcm(7, 1234, 8); }

class Negotiation : public DeviceTest {
protected:
    std::vector<Format> initializedFormats() const {
        std::vector<Format> formats;
        for (const auto& call : mic->initializeCalls()) formats.push_back(call.format);
        return formats;
    }
    std::vector<std::string> messagesAt(int32_t level) const {
        std::vector<std::string> found;
        for (const test::LogLine& line : host.logs())
            if (line.level == level && line.source == "Microphone")
                found.push_back(line.message);
        return found;
    }
};

TEST_F(Negotiation, AcceptedMixFormatIsInitialisedOnceAndReported) {
    ASSERT_EQ(open().result, BACKEND_OK);
    auto calls = mic->initializeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].shareMode, AUDCLNT_SHAREMODE_SHARED);
    EXPECT_EQ(calls[0].flags, kEventFlags);
    EXPECT_EQ(calls[0].bufferDuration, 0);
    EXPECT_EQ(calls[0].periodicity, 0);
    EXPECT_FALSE(calls[0].sessionGuid);
    EXPECT_EQ(calls[0].format, Format::floatMix(2, 48000));
    EXPECT_EQ(messagesAt(LOG_LEVEL_DETAIL),
              (std::vector<std::string>{
                  "Mix Format: SRate:48000 Bitrate: 32 Channels: 2",
                  "Initializing with mix format.", "WAS Buffer size: 960"}));
    EXPECT_EQ(messagesAt(LOG_LEVEL_INFO),
              std::vector<std::string>{"Initialized with 2 channels in 32bit, 48kHz."});
    EXPECT_EQ(engine.callCount(Call::IMMDevice_Activate), 1);
}

TEST_F(Negotiation, RateInKilohertzKeepsItsFraction) {
    mic->setMixFormat(Format::floatMix(2, 44100));
    mic->failOn(Call::IAudioClient_GetBufferSize, E_FAIL);
    ASSERT_EQ(open().result, BACKEND_OK);
    EXPECT_EQ(messagesAt(LOG_LEVEL_INFO),
              std::vector<std::string>{"Initialized with 2 channels in 32bit, 44.1kHz."});
    // A failing GetBufferSize after success changes nothing but the line.
    EXPECT_TRUE(linesFrom("Microphone", "WAS Buffer size: ").empty());
}

struct FirstAttempt {
    const char* name;
    HRESULT hr;
    bool resetFails;
    int32_t expected;
};

class NegotiationFirstAttempt : public Negotiation,
                                public ::testing::WithParamInterface<FirstAttempt> {};

// Refusals of the unchanged mix format that end the negotiation at once.
TEST_P(NegotiationFirstAttempt, EndsWithItsCode) {
    const FirstAttempt& c = GetParam();
    mic->queueInitializeResults({c.hr});
    if (c.resetFails) mic->failOn(Call::IMMDevice_Activate, E_OUTOFMEMORY, 2);
    EXPECT_EQ(open().result, c.expected);
    EXPECT_EQ(mic->initializeCalls().size(), 1u);
    EXPECT_EQ(engine.callCount(Call::IAudioClient_IsFormatSupported), 0);
    EXPECT_EQ(linesFrom("Microphone",
                        "Couldn't initialize AudioClient with given format: (0x")
                  .size(),
              1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NegotiationFirstAttempt,
    ::testing::Values(
        FirstAttempt{"AccessDenied", E_ACCESSDENIED, false, BACKEND_PERMISSIONS},
        FirstAttempt{"AccessDeniedResetFails", E_ACCESSDENIED, true,
                     BACKEND_PERMISSIONS},
        FirstAttempt{"InUse", AUDCLNT_E_DEVICE_IN_USE, false, BACKEND_DEVICE_BUSY},
        FirstAttempt{"GenFailure", HRESULT(0x8007001F), false, BACKEND_DEVICE_BUSY},
        FirstAttempt{"InUseResetFails", AUDCLNT_E_DEVICE_IN_USE, true,
                     BACKEND_DEVICE_ACTIVATE}),
    test::ParamName());

struct CandidateCase {
    const char* name;
    Format mix;
    HRESULT firstRefusal;
    std::vector<Format> tried;  // every Initialize, in order
    std::vector<std::string> detected;  // "Format detected: " lines
};

class NegotiationCandidates
    : public Negotiation,
      public ::testing::WithParamInterface<CandidateCase> {};

// The integer PCM candidates (only after AUDCLNT_E_UNSUPPORTED_FORMAT, and
// without 32-bit integers made of a float mix), then the closest-match
// query of the 48 kHz 16-bit candidate, then -125 with the last result.
TEST_P(NegotiationCandidates, TriesTheCandidatesInOrder) {
    const CandidateCase& c = GetParam();
    mic->setMixFormat(c.mix);
    mic->acceptFormats({nothing()});
    if (c.firstRefusal != kUnsupported) mic->queueInitializeResults({c.firstRefusal});
    EXPECT_EQ(open().result, BACKEND_DEVICE_INITIALIZE);
    EXPECT_EQ(initializedFormats(), c.tried);
    std::vector<std::string> detected;
    for (const test::LogLine& line : linesFrom("Microphone", "Format detected: "))
        detected.push_back(line.message);
    EXPECT_EQ(detected, c.detected);
    ASSERT_EQ(mic->formatQueries().size(), 1u);
    EXPECT_EQ(mic->formatQueries()[0].rate(), 48000u);
    EXPECT_EQ(mic->formatQueries()[0].bits(), 16u);
    // Each refused attempt: a new client and a new mix format.
    EXPECT_EQ(engine.callCount(Call::IMMDevice_Activate), int(c.tried.size()) + 1);
    EXPECT_EQ(engine.callCount(Call::IAudioClient_GetMixFormat),
              int(c.tried.size()) + 1);
    std::vector<test::LogLine> final = linesFrom("Microphone", "DEVICE_INITIALIZE: ");
    ASSERT_EQ(final.size(), 1u);
    EXPECT_EQ(final[0].level, LOG_LEVEL_ERROR);
    EXPECT_NE(final[0].message.find("(0x88890008)"), std::string::npos);
}

Format extPcm(WORD channels, DWORD rate, WORD bits, WORD valid, DWORD mask = 0) {
    return Format::extensible(channels, rate, bits, fake::kSubtypePcm, valid, mask);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NegotiationCandidates,
    ::testing::Values(
        CandidateCase{"ExtensibleFloat",
                      Format::floatMix(2, 44100),
                      kUnsupported,
                      {Format::floatMix(2, 44100), extPcm(2, 48000, 16, 16),
                       extPcm(2, 44100, 16, 16)},
                      {"Format detected: Multichannel capable Float",
                       "Format detected: Multichannel capable Float",
                       "Format detected: Multichannel capable Float"}},
        CandidateCase{"PlainFloat",
                      Format::ieeeFloat(2, 44100),
                      kUnsupported,
                      {Format::ieeeFloat(2, 44100), Format::pcm(2, 48000, 16),
                       Format::pcm(2, 44100, 16)},
                      {"Format detected: Float", "Format detected: Float",
                       "Format detected: Float"}},
        CandidateCase{"Pcm24",
                      Format::pcm(2, 44100, 24),
                      kUnsupported,
                      {Format::pcm(2, 44100, 24), Format::pcm(2, 48000, 16),
                       Format::pcm(2, 48000, 24), Format::pcm(2, 44100, 16),
                       Format::pcm(2, 44100, 24)},
                      {"Format detected: PCM", "Format detected: PCM",
                       "Format detected: PCM", "Format detected: PCM",
                       "Format detected: PCM"}},
        CandidateCase{"ExtensiblePcm24",
                      extPcm(2, 44100, 24, 24),
                      kUnsupported,
                      {extPcm(2, 44100, 24, 24), extPcm(2, 48000, 16, 16),
                       extPcm(2, 48000, 24, 24), extPcm(2, 44100, 16, 16),
                       extPcm(2, 44100, 24, 24)},
                      {"Format detected: Multichannel capable PCM",
                       "Format detected: Multichannel capable PCM",
                       "Format detected: Multichannel capable PCM",
                       "Format detected: Multichannel capable PCM",
                       "Format detected: Multichannel capable PCM"}}),
    test::ParamName());

// Any other refusal skips the PCM candidates: the closest-match query
// follows at once, and its refusal is the code's HRESULT.
TEST_F(Negotiation, OtherRefusalGoesStraightToTheClosestMatch) {
    mic->acceptFormats({nothing()});
    mic->queueInitializeResults({E_INVALIDARG});
    EXPECT_EQ(open().result, BACKEND_DEVICE_INITIALIZE);
    EXPECT_EQ(initializedFormats(), std::vector<Format>{Format::floatMix(2, 48000)});
    EXPECT_EQ(mic->formatQueries().size(), 1u);
    EXPECT_EQ(linesFrom("Microphone", "Format detected: ").size(), 1u);
}

// The engine's closest match is initialised exactly as proposed, and open
// reports it.
TEST_F(Negotiation, ClosestMatchIsUsedAsProposed) {
    const Format closest = Format::pcm(1, 32000, 16);
    mic->acceptFormats({closest});
    mic->setClosestMatch(closest);
    Opened opened = open();
    ASSERT_EQ(opened.result, BACKEND_OK);
    EXPECT_EQ(opened.channels, 1u);
    EXPECT_EQ(opened.bits, 16u);
    EXPECT_EQ(opened.rate, 32000u);
    EXPECT_EQ(opened.mask, CHANNELMASK_PLAIN_MONO);
    std::vector<Format> tried = initializedFormats();
    ASSERT_EQ(tried.size(), 4u);
    EXPECT_EQ(tried.back(), closest);
    EXPECT_TRUE(host.hasLog("Format is not supported, but a closest match exists.",
                            LOG_LEVEL_DETAIL));
}

struct ClosestMatchRefusal {
    const char* name;
    std::vector<HRESULT> initializeResults;  // in turn; then the mix is refused
    HRESULT queryFault;                      // IsFormatSupported fails so; S_OK: it answers
    bool proposes;                           // the fake proposes a closest match
    size_t attempts;                         // Initialize calls in all
    HRESULT reported;                        // in the final DEVICE_INITIALIZE line
};

void PrintTo(const ClosestMatchRefusal& c, std::ostream* out) { *out << c.name; }

class NegotiationClosestMatchRefused
    : public Negotiation,
      public ::testing::WithParamInterface<ClosestMatchRefusal> {};

// After the closest-match step the final line carries the HRESULT of that
// step: the query's own refusal, or the refusal of the format it proposed
// or accepted; never the earlier candidates' AUDCLNT_E_UNSUPPORTED_FORMAT.
TEST_P(NegotiationClosestMatchRefused, FinalLineCarriesItsHResult) {
    const ClosestMatchRefusal& c = GetParam();
    // The 48 kHz 16-bit candidate is supported, unless a closest match is
    // proposed for it.
    mic->acceptFormats({c.proposes ? nothing() : extPcm(2, 48000, 16, 16)});
    if (c.proposes) mic->setClosestMatch(Format::pcm(1, 32000, 16));
    mic->queueInitializeResults(c.initializeResults);
    if (c.queryFault != S_OK) mic->failOn(Call::IAudioClient_IsFormatSupported, c.queryFault);
    EXPECT_EQ(open().result, BACKEND_DEVICE_INITIALIZE);
    EXPECT_EQ(mic->initializeCalls().size(), c.attempts);
    EXPECT_EQ(engine.callCount(Call::IAudioClient_IsFormatSupported), 1);
    std::vector<test::LogLine> final = linesFrom("Microphone", "DEVICE_INITIALIZE: ");
    ASSERT_EQ(final.size(), 1u);
    EXPECT_EQ(final[0].level, LOG_LEVEL_ERROR);
    char hex[16];
    std::snprintf(hex, sizeof hex, "(0x%lx)", static_cast<unsigned long>(c.reported));
    const std::string& message = final[0].message;
    ASSERT_GE(message.size(), std::strlen(hex));
    EXPECT_EQ(message.substr(message.size() - std::strlen(hex)), hex) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NegotiationClosestMatchRefused,
    ::testing::Values(
        // Mix, 48 kHz and mix-rate 16-bit candidates refused, then the query.
        ClosestMatchRefusal{"QueryRefusedAfterTheCandidates",
                            {kUnsupported, kUnsupported, kUnsupported},
                            E_NOTIMPL, false, 3, E_NOTIMPL},
        ClosestMatchRefusal{"QueryRefusedAfterAnotherRefusal", {E_INVALIDARG},
                            E_NOTIMPL, false, 1, E_NOTIMPL},
        ClosestMatchRefusal{"ProposedFormatRefused",
                            {kUnsupported, kUnsupported, kUnsupported, E_INVALIDARG},
                            S_OK, true, 4, E_INVALIDARG},
        ClosestMatchRefusal{"SupportedCandidateRefused",
                            {E_OUTOFMEMORY, E_INVALIDARG}, S_OK, false, 2,
                            E_INVALIDARG}),
    test::ParamName());

// A supported 48 kHz 16-bit candidate is attempted as it is.
TEST_F(Negotiation, SupportedCandidateIsAttempted) {
    const Format candidate = extPcm(2, 48000, 16, 16);
    mic->acceptFormats({candidate});
    mic->queueInitializeResults({kUnsupported, kUnsupported, kUnsupported});
    Opened opened = open();
    ASSERT_EQ(opened.result, BACKEND_OK);
    EXPECT_EQ(opened.bits, 16u);
    EXPECT_EQ(initializedFormats().size(), 4u);
    EXPECT_EQ(initializedFormats().back(), candidate);
    EXPECT_TRUE(host.hasLog("Format is supported.", LOG_LEVEL_DETAIL));
}

// An 8-channel mix refused everywhere is tried once more as stereo, with
// frame size, byte rate and channel mask made for two channels.
TEST_F(Negotiation, SurroundMixIsReducedToStereoLast) {
    mic->setMixFormat(Format::floatMix(8, 48000));
    mic->acceptFormats({nothing()});
    EXPECT_EQ(open().result, BACKEND_DEVICE_INITIALIZE);
    std::vector<Format> tried = initializedFormats();
    ASSERT_EQ(tried.size(), 4u);
    EXPECT_EQ(tried.back(), extPcm(2, 48000, 16, 16, 3));
    EXPECT_TRUE(host.hasLog("Trying Virtual Surround fix.", LOG_LEVEL_DETAIL));
}

// A mix with a tag that is neither PCM, float nor extensible: every
// candidate is refused; with more than 2 channels the stereo reduction is
// still attempted.
TEST_F(Negotiation, UnknownTagRefusesEveryCandidate) {
    mic->setMixFormat(Format::withTag(0x55, 6, 44100, 16));
    mic->acceptFormats({nothing()});
    EXPECT_EQ(open().result, BACKEND_DEVICE_INITIALIZE);
    std::vector<test::LogLine> refused =
        linesFrom("Microphone", "Unsupported format: 0x55");
    EXPECT_EQ(refused.size(), 5u);  // four candidates and the closest match
    for (const test::LogLine& line : refused) EXPECT_EQ(line.level, LOG_LEVEL_WARNING);
    EXPECT_EQ(mic->formatQueries().size(), 0u);
    std::vector<Format> tried = initializedFormats();
    ASSERT_EQ(tried.size(), 2u);
    // The refused candidates have rewritten it all the same: 48 kHz, 16 bit.
    EXPECT_EQ(tried[1].tag(), 0x55u);
    EXPECT_EQ(tried[1].channels(), 2u);
    EXPECT_EQ(tried[1].blockAlign(), 4u);
    EXPECT_EQ(tried[1].get()->nAvgBytesPerSec, 4u * 48000u);
}

TEST_F(Negotiation, UnknownSubformatIsRefused) {
    Format mix = Format::extensible(2, 48000, 16, GUID{0x1234, 0, 0, {}}, 16);
    mic->setMixFormat(mix);
    mic->acceptFormats({nothing()});
    EXPECT_EQ(open().result, BACKEND_DEVICE_INITIALIZE);
    EXPECT_EQ(linesFrom("Microphone", "Unsupported subformat").size(), 5u);
    EXPECT_EQ(initializedFormats(), std::vector<Format>{mix});
}

// The reset after a refused attempt fails: its own line at level 2, the
// failing step's line, and that step's code.
TEST_F(Negotiation, FailedActivationAfterRefusalEndsWithItsCode) {
    mic->queueInitializeResults({kUnsupported});
    mic->failOn(Call::IMMDevice_Activate, E_OUTOFMEMORY, 2);
    EXPECT_EQ(open().result, BACKEND_DEVICE_ACTIVATE);
    std::vector<test::LogLine> reset =
        linesFrom("Microphone", "Couldn't reset audio client: -123 - ");
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].level, LOG_LEVEL_WARNING);
    EXPECT_EQ(linesFrom("Microphone", "DEVICE_ACTIVATE: ").size(), 1u);
}

TEST_F(Negotiation, FailedMixFormatAfterRefusalEndsWithItsCode) {
    mic->queueInitializeResults({kUnsupported});
    mic->failOn(Call::IAudioClient_GetMixFormat, E_OUTOFMEMORY, 2);
    EXPECT_EQ(open().result, BACKEND_DEVICE_GETMIXFORMAT);
    EXPECT_EQ(linesFrom("Microphone", "Couldn't reset audio client mix format: -126 - ")
                  .size(),
              1u);
}

struct OpenFault {
    const char* name;
    Call call;
    int nth;  // counted from arming: on the microphone, engine-wide for the factory
    int32_t expected;
    const char* line;  // the level-1 line, or the standard-error text
    bool onStderr;
};

class NegotiationFaults : public Negotiation,
                          public ::testing::WithParamInterface<OpenFault> {};

// Every failed call of the set-up is reported once, where it fails, and
// its code reaches the host unchanged; nothing obtained is leaked.
TEST_P(NegotiationFaults, FailedCallGivesItsCode) {
    const OpenFault& c = GetParam();
    if (c.call == Call::CreateEnumerator)
        engine.failOn(c.call, E_OUTOFMEMORY, c.nth);
    else
        mic->failOn(c.call, E_OUTOFMEMORY, c.nth);
    test::CaptureStream errors(stderr);
    const int32_t result = open().result;
    const std::string text = errors.text();
    EXPECT_EQ(result, c.expected);
    if (c.onStderr) {
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    } else {
        std::vector<test::LogLine> lines = host.logsStartingWith(c.line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
        EXPECT_NE(lines[0].message.find("(0x8007000e)"), std::string::npos);
    }
    EXPECT_FALSE(host.hasLog("WAS::openDevice-leave"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NegotiationFaults,
    ::testing::Values(
        OpenFault{"Enumerator", Call::CreateEnumerator, 1, BACKEND_GETTING_ENUMERATOR,
                  "Error getting IMMDeviceEnumerator", true},
        OpenFault{"PropertyStore", Call::IMMDevice_OpenPropertyStore, 1,
                  BACKEND_GETTING_PROPERTY_STORE, "GETTING_PROPERTY_STORE: ", false},
        OpenFault{"FriendlyName", Call::IPropertyStore_GetValue, 1,
                  BACKEND_GETTING_PROPERTY_VAR_NAME, "GETTING_PROPERTY_VAR_NAME: ",
                  false},
        OpenFault{"Activate", Call::IMMDevice_Activate, 1, BACKEND_DEVICE_ACTIVATE,
                  "DEVICE_ACTIVATE: ", false},
        OpenFault{"MixFormat", Call::IAudioClient_GetMixFormat, 1,
                  BACKEND_DEVICE_GETMIXFORMAT, "DEVICE_GETMIXFORMAT: ", false},
        OpenFault{"CaptureClient", Call::IAudioClient_GetService, 1,
                  BACKEND_GET_CAPTURECLIENT, "[Capture] GET_CAPTURECLIENT: ", false}),
    test::ParamName());

TEST_F(Negotiation, UnknownEndpointIsLoggedWithItsId) {
    const char* id = "{0.0.1.00000000}.{nowhere}";
    EXPECT_EQ(open(id).result, BACKEND_GETTING_DEVICE);
    std::vector<test::LogLine> lines = linesFrom(id, "GETTING_DEVICE: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
}

struct TextCase {
    const char* name;
    std::string id;
    fake::PropertyValue friendlyName;
    int32_t expected;
    const char* stderrText;
};

class NegotiationTexts : public Negotiation,
                         public ::testing::WithParamInterface<TextCase> {};

// Endpoint ids and friendly names that do not convert or do not fit.
TEST_P(NegotiationTexts, RefusedWithTheConversionCode) {
    const TextCase& c = GetParam();
    mic->setName(c.friendlyName);
    test::CaptureStream errors(stderr);
    const int32_t result = open(c.id.c_str()).result;
    const std::string text = errors.text();
    EXPECT_EQ(result, c.expected);
    EXPECT_NE(text.find(c.stderrText), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NegotiationTexts,
    ::testing::Values(
        TextCase{"NameOf248Bytes", kMic, std::wstring(248, L'n'),
                 BACKEND_BUFFER_TOO_SMALL, "buffer too small"},
        TextCase{"NameNotAString", kMic, UINT32{7}, -1, "error "},
        TextCase{"NameMissing", kMic, std::monostate{}, -1, "error "},
        TextCase{"EmptyId", "", std::wstring(L"Microphone"), -1, "error "},
        TextCase{"IdOf256Units", std::string(256, 'i'), std::wstring(L"Microphone"),
                 BACKEND_BUFFER_TOO_SMALL, "buffer too small"}),
    test::ParamName());

TEST_F(Negotiation, NameOf247BytesFits) {
    const std::wstring name(247, L'n');
    mic->setName(name);
    ASSERT_EQ(open().result, BACKEND_OK);
    EXPECT_EQ(linesFrom(std::string(247, 'n'), "Mix Format: ").size(), 1u);
}

// A loopback stream (the echo reference's) is initialised without the
// event callback; the automatic conversion flags stay.
class LoopbackContext : public was::DeviceContext {
public:
    using DeviceContext::DeviceContext;

protected:
    int32_t openStream() override { return initAudioClient(true); }
    int32_t runStream() override {
        WaitForSingleObject(commandEvent(), INFINITE);
        return 0;
    }
};

TEST_F(Negotiation, LoopbackStreamHasNoEventCallback) {
    auto speakers = engine.addEndpoint({.id = L"{0.0.0.00000000}.{spk}",
                                        .flow = eRender,
                                        .name = std::wstring(L"Speakers")});
    LoopbackContext context("{0.0.0.00000000}.{spk}", 1, was());
    uint32_t channels = 0, bits = 0, rate = 0, mask = 0;
    EXPECT_EQ(context.open(&channels, &bits, &rate, &mask), BACKEND_OK);
    context.shutdown();
    auto calls = speakers->initializeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].flags, DWORD(AUDCLNT_STREAMFLAGS_LOOPBACK |
                                    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                    AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY));
}

}  // namespace

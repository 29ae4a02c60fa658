// Opening and starting a playback stream on the fake engine: headphone and
// headset endpoints and the channel-mask code the host gets, the render
// client and buffer size, the silence pre-fill before Start, and the
// failures of each step.
#include <gtest/gtest.h>

#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

#include "behaviour/playback_fixture.h"
#include "fake/fake_format.h"
#include "support/param_name.h"

namespace {

using fake::Call;
using fake::Format;
using pbtest::kBuffer;
using pbtest::PlaybackTest;

class PlaybackSetup : public PlaybackTest {};

// The form factor decides whether a plain stereo layout is reported as
// such; every other layout keeps its own code.
TEST_F(PlaybackSetup, HeadphoneAndHeadsetEndpointsReportPlainStereo) {
    struct Case {
        const char* name;
        fake::PropertyValue formFactor;
        Format mix;
        uint32_t mask;
    };
    const Format stereo = Format::floatMix(2, 48000);  // extensible, mask 3
    const Format surround = Format::extensible(6, 48000, 32, fake::kSubtypeFloat);
    const Case cases[] = {
        {"headphones, stereo", fake::kHeadphones, stereo, CHANNELMASK_PLAIN_STEREO},
        {"headset, stereo", fake::kHeadset, stereo, CHANNELMASK_PLAIN_STEREO},
        {"speakers, stereo", fake::kSpeakers, stereo, 3},
        {"line level, stereo", fake::kLineLevel, stereo, 3},
        {"no form factor, stereo", std::monostate{}, stereo, 3},
        {"form factor not a number, stereo", std::wstring(L"3"), stereo, 3},
        {"headphones, 5.1", fake::kHeadphones, surround, 0x3F},
        {"speakers, 5.1", fake::kSpeakers, surround, 0x3F},
        {"headphones, plain float mono", fake::kHeadphones,
         Format::ieeeFloat(1, 48000), CHANNELMASK_PLAIN_MONO},
        {"speakers, plain PCM stereo", fake::kSpeakers, Format::pcm(2, 48000, 16),
         CHANNELMASK_PLAIN_STEREO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        speakers->setFormFactor(c.formFactor);
        speakers->setMixFormat(c.mix);
        const devtest::Opened opened = open();
        ASSERT_EQ(opened.result, BACKEND_OK);
        EXPECT_EQ(opened.channels, c.mix.channels());
        EXPECT_EQ(opened.bits, c.mix.bits());
        EXPECT_EQ(opened.rate, c.mix.rate());
        EXPECT_EQ(opened.mask, c.mask);
        ASSERT_EQ(close(), BACKEND_OK);
        ASSERT_EQ(kvosoundbackend_waitForClosedDevices(backend), BACKEND_OK);
    }
    // The stream was opened on the device thread for rendering, in event
    // mode, and asked for its render service once per open.
    const std::vector<fake::Endpoint::InitializeCall> inits = speakers->initializeCalls();
    ASSERT_EQ(inits.size(), std::size(cases));
    EXPECT_NE(inits[0].flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0u);
    EXPECT_EQ(inits[0].flags & AUDCLNT_STREAMFLAGS_LOOPBACK, 0u);
    EXPECT_NE(inits[0].threadId, GetCurrentThreadId());
    EXPECT_EQ(speakers->callCount(Call::IAudioClient_GetService),
              static_cast<int>(std::size(cases)));
}

// Just before Start the whole free buffer is zeroed and released as
// silence, on the device thread; the host is not asked for it.
TEST_F(PlaybackSetup, StartPrefillsTheFreeBufferWithSilence) {
    for (UINT32 padding : {0u, 200u}) {
        SCOPED_TRACE("padding " + std::to_string(padding));
        ASSERT_EQ(open().result, BACKEND_OK);
        const size_t spansBefore = speakers->renderSpans().size();
        const size_t callsBefore = engine.calls().size();
        speakers->queuePadding({padding});
        ASSERT_EQ(start(), BACKEND_OK);

        const std::vector<fake::Endpoint::RenderSpan> spans = speakers->renderSpans();
        ASSERT_EQ(spans.size(), spansBefore + 1);
        const fake::Endpoint::RenderSpan& prefill = spans.back();
        EXPECT_EQ(prefill.requested, kBuffer - padding);
        EXPECT_EQ(prefill.released, kBuffer - padding);
        EXPECT_EQ(prefill.flags, DWORD(AUDCLNT_BUFFERFLAGS_SILENT));
        EXPECT_EQ(prefill.bytes, std::vector<BYTE>(prefill.bytes.size(), 0));
        EXPECT_EQ(prefill.bytes.size(), (kBuffer - padding) * pbtest::kFrameBytes);
        EXPECT_NE(prefill.threadId, GetCurrentThreadId());

        // SetEventHandle, the pre-fill, then Start.
        std::vector<Call> order;
        const std::vector<fake::CallRecord> calls = engine.calls();
        for (size_t i = callsBefore; i < calls.size(); ++i)
            if (calls[i].call == Call::IAudioClient_SetEventHandle ||
                calls[i].call == Call::IAudioRenderClient_GetBuffer ||
                calls[i].call == Call::IAudioRenderClient_ReleaseBuffer ||
                calls[i].call == Call::IAudioClient_Start)
                order.push_back(calls[i].call);
        EXPECT_EQ(order, (std::vector<Call>{Call::IAudioClient_SetEventHandle,
                                            Call::IAudioRenderClient_GetBuffer,
                                            Call::IAudioRenderClient_ReleaseBuffer,
                                            Call::IAudioClient_Start}));
        EXPECT_EQ(host.offerCount(), 0u);
        ASSERT_EQ(close(), BACKEND_OK);
        ASSERT_EQ(kvosoundbackend_waitForClosedDevices(backend), BACKEND_OK);
    }
}

// Each failing step of the set-up: its code goes back to the host, it is
// logged with the playback tag, and the endpoint stays closed (open) or
// the client is never started (start).
struct SetupFailure {
    const char* name;
    Call call;
    int nth;
    int times;
    bool atStart;  // fails startDevice instead of openDevice
    int32_t code;
    const char* message;
};
void PrintTo(const SetupFailure& c, std::ostream* out) { *out << c.name; }

class PlaybackSetupFailure : public PlaybackTest,
                             public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(PlaybackSetupFailure, IsReportedAndLeavesNothingBehind) {
    const SetupFailure& c = GetParam();
    speakers->failOn(c.call, AUDCLNT_E_DEVICE_INVALIDATED, c.nth, c.times);
    const devtest::Opened opened = open();
    if (!c.atStart) {
        EXPECT_EQ(opened.result, c.code);
        // Not left open: it opens again once the engine answers.
        speakers->clearFaults();
        EXPECT_EQ(open().result, BACKEND_OK);
    } else {
        ASSERT_EQ(opened.result, BACKEND_OK);
        EXPECT_EQ(start(), c.code);
        EXPECT_EQ(speakers->callCount(Call::IAudioClient_Start), 0);
        EXPECT_EQ(start(), BACKEND_CALL_OUT_OF_ORDER);
    }
    const std::vector<test::LogLine> failed = lines(c.message);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, LOG_LEVEL_ERROR);
    EXPECT_EQ(host.offerCount(), 0u);
    EXPECT_TRUE(host.events().empty());
    // TearDown finalizes and checks that no fake object is left.
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PlaybackSetupFailure,
    ::testing::Values(
        // The first store is the one the audio-client set-up reads the
        // friendly name from; the second is the form factor's.
        SetupFailure{"PropertyStore", Call::IMMDevice_OpenPropertyStore, 2, 1,
                     false, BACKEND_GETTING_PROPERTY_STORE,
                     "[Playback] GETTING_PROPERTY_STORE: "},
        SetupFailure{"RenderService", Call::IAudioClient_GetService, 1, 1, false,
                     BACKEND_GET_RENDERCLIENT, "[Playback] GET_RENDERCLIENT: "},
        // The audio-client set-up's own look at the buffer size only logs.
        SetupFailure{"BufferSize", Call::IAudioClient_GetBufferSize, 1,
                     fake::FaultTable::kAlways, false, BACKEND_GETBUFFERSIZE,
                     "[Playback] GETBUFFERSIZE: "},
        SetupFailure{"PrefillPadding", Call::IAudioClient_GetCurrentPadding, 1, 1,
                     true, BACKEND_GET_CURRENT_PADDING,
                     "[Playback] GET_CURRENT_PADDING: "},
        SetupFailure{"PrefillGetBuffer", Call::IAudioRenderClient_GetBuffer, 1, 1,
                     true, BACKEND_GETBUFFER, "[Playback] GETBUFFER: "},
        SetupFailure{"PrefillReleaseBuffer", Call::IAudioRenderClient_ReleaseBuffer,
                     1, 1, true, BACKEND_RELEASEBUFFER,
                     "[Playback] RELEASEBUFFER: "}),
    test::ParamName());

}  // namespace

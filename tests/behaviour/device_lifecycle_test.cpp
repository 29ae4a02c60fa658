// Device operations and the state machine of a device context on the fake
// engine: the checks of openDevice, startDevice and stopDevice, the
// transitions Created -> Opened -> Running -> Stopped (and Failed), the
// format outputs, and a handshake that never waits for a partner that is
// not there.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "behaviour/device_fixture.h"
#include "capture/capture_device_context.h"
#include "core/platform.h"
#include "support/param_name.h"
#include "support/test_hooks.h"

namespace {

using devtest::DeviceTest;
using devtest::DspHold;
using devtest::kContext;
using devtest::kMic;
using devtest::Opened;
using fake::Call;
using fake::Format;

class DeviceLifecycle : public DeviceTest {};

TEST_F(DeviceLifecycle, OperationsCheckDirectionLockParametersAndIds) {
    uint32_t a = 0, b = 0, c = 0, d = 0;
    // Without the DSP lock.
    EXPECT_EQ(kvosoundbackend_openDevice(backend, DEVICE_DIRECTION_CAPTURE,
                                         kMic, kContext, &a, &b, &c, &d),
              BACKEND_CALL_OUT_OF_ORDER);
    {
        DspHold hold(backend);
        for (DeviceDirection bad : {DeviceDirection(0), DeviceDirection(3)}) {
            EXPECT_EQ(kvosoundbackend_openDevice(backend, bad, kMic, kContext,
                                                 &a, &b, &c, &d),
                      BACKEND_UNKNOWN_DEVICETYPE);
            EXPECT_EQ(kvosoundbackend_startDevice(backend, bad, kMic, kContext),
                      BACKEND_UNKNOWN_DEVICETYPE);
            EXPECT_EQ(kvosoundbackend_stopDevice(backend, bad, kMic, kContext),
                      BACKEND_UNKNOWN_DEVICETYPE);
        }
        EXPECT_EQ(kvosoundbackend_startDevice(backend, DEVICE_DIRECTION_CAPTURE,
                                              kMic, kContext),
                  BACKEND_DEVICE_NOT_OPEN);
        EXPECT_EQ(kvosoundbackend_stopDevice(backend, DEVICE_DIRECTION_CAPTURE,
                                             kMic, kContext),
                  BACKEND_DEVICE_NOT_OPEN);
    }
    EXPECT_EQ(engine.callCount(Call::IMMDevice_Activate), 0);

    ASSERT_EQ(open().result, BACKEND_OK);
    EXPECT_EQ(open().result, BACKEND_DEVICE_ALREADY_OPEN);
    EXPECT_EQ(kvosoundbackend_startDevice(backend, DEVICE_DIRECTION_CAPTURE,
                                          kMic, kContext),
              BACKEND_CALL_OUT_OF_ORDER);
    // Another contextId: -144, and only the enter line.
    const size_t before = host.logs().size();
    EXPECT_EQ(start(kMic, kContext + 1), BACKEND_INVALID_CONTEXT_ID);
    EXPECT_EQ(stop(kMic, kContext + 1), BACKEND_INVALID_CONTEXT_ID);
    std::vector<test::LogLine> lines = host.logs();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before].message, "WAS::startDevice-enter");
    EXPECT_EQ(lines[before].source, kMic);
    EXPECT_EQ(lines[before + 1].message, "WAS::stopDevice-enter");
    // The same id is a different device in the other direction.
    EXPECT_EQ(start(kMic, kContext, DEVICE_DIRECTION_PLAYBACK),
              BACKEND_DEVICE_NOT_OPEN);
    EXPECT_EQ(engine.callCount(Call::IAudioClient_Start), 0);
}

// Each of the four outputs null in turn, in both directions: -7 before
// anything is made, so nothing is opened, no endpoint is touched and the
// id stays free for an open with all four.
TEST_F(DeviceLifecycle, OpenWithANullOutputIsRefusedAndLeavesNothing) {
    auto speakers = engine.addEndpoint({.id = L"{0.0.0.00000000}.{spk}",
                                        .flow = eRender,
                                        .name = std::wstring(L"Speakers")});
    const char* const ids[] = {"{0.0.0.00000000}.{spk}", kMic};
    const DeviceDirection directions[] = {DEVICE_DIRECTION_PLAYBACK,
                                          DEVICE_DIRECTION_CAPTURE};
    for (int i = 0; i < 2; ++i) {
        for (int nulled = 0; nulled < 4; ++nulled) {
            SCOPED_TRACE(testing::Message() << "direction " << int(directions[i])
                                            << ", output " << nulled << " null");
            uint32_t outputs[4] = {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
            uint32_t* pointers[4] = {&outputs[0], &outputs[1], &outputs[2], &outputs[3]};
            pointers[nulled] = nullptr;
            DspHold hold(backend);
            EXPECT_EQ(kvosoundbackend_openDevice(backend, directions[i], ids[i],
                                                 kContext, pointers[0], pointers[1],
                                                 pointers[2], pointers[3]),
                      BACKEND_INVALID_PARAM);
            for (uint32_t output : outputs) EXPECT_EQ(output, 0xEEEEEEEEu);
            EXPECT_EQ(kvosoundbackend_startDevice(backend, directions[i], ids[i],
                                                  kContext),
                      BACKEND_DEVICE_NOT_OPEN);
            EXPECT_EQ(kvosoundbackend_closeDevice(backend, directions[i], ids[i],
                                                  kContext),
                      BACKEND_DEVICE_NOT_OPEN);
        }
    }
    EXPECT_EQ(engine.callCount(Call::IMMDeviceEnumerator_GetDevice), 0);
    EXPECT_EQ(engine.callCount(Call::IMMDevice_Activate), 0);
    EXPECT_FALSE(host.hasLog("WAS::openDevice-leave"));

    // Nothing was left under either id.
    EXPECT_EQ(openDevice(DEVICE_DIRECTION_PLAYBACK, ids[0], kContext).result,
              BACKEND_OK);
    EXPECT_EQ(open().result, BACKEND_OK);
}

// The transitions of one context: stop before start changes nothing, a
// second start is out of order, stop twice is fine, a stopped context
// cannot start again until it is closed and opened anew.
TEST_F(DeviceLifecycle, OpenStartStopFollowTheStateTable) {
    Opened opened = open();
    ASSERT_EQ(opened.result, BACKEND_OK);
    EXPECT_EQ(opened.channels, 2u);
    EXPECT_EQ(opened.bits, 32u);
    EXPECT_EQ(opened.rate, 48000u);
    EXPECT_EQ(opened.mask, 3u);  // extensible stereo, not headphones
    EXPECT_TRUE(host.hasLog("WAS::openDevice-leave", LOG_LEVEL_DEBUG));

    EXPECT_EQ(stop(), BACKEND_OK);  // never started: nothing happens
    EXPECT_EQ(engine.callCount(Call::IAudioClient_Stop), 0);

    ASSERT_EQ(start(), BACKEND_OK);
    EXPECT_TRUE(host.hasLog("WAS::startDevice-leave", LOG_LEVEL_DEBUG));
    ASSERT_EQ(mic->streams().size(), 1u);
    EXPECT_TRUE(mic->streams()[0].running);
    EXPECT_NE(mic->streams()[0].event, nullptr);

    EXPECT_EQ(start(), BACKEND_CALL_OUT_OF_ORDER);
    EXPECT_TRUE(host.hasLog("WAS::startDevice-leave-error", LOG_LEVEL_DEBUG));
    EXPECT_EQ(engine.callCount(Call::IAudioClient_Start), 1);

    EXPECT_EQ(stop(), BACKEND_OK);
    EXPECT_EQ(stop(), BACKEND_OK);
    EXPECT_TRUE(host.hasLog("WAS::stopDevice-leave", LOG_LEVEL_DEBUG));
    ASSERT_TRUE(engine.waitUntil([&] { return mic->streams()[0].released; }));
    EXPECT_EQ(mic->streams()[0].stops, 1);
    EXPECT_EQ(start(), BACKEND_CALL_OUT_OF_ORDER);

    ASSERT_EQ(close(), BACKEND_OK);
    ASSERT_EQ(open().result, BACKEND_OK);
    EXPECT_EQ(start(), BACKEND_OK);
    EXPECT_EQ(engine.callCount(Call::IAudioClient_Start), 2);
    EXPECT_TRUE(host.events().empty());
}

// Every call on the stream's objects comes from one thread that is not the
// host's, and the objects are gone once the device thread has ended.
TEST_F(DeviceLifecycle, StreamCallsRunOnTheDeviceThreadOnly) {
    openAndStart();
    ASSERT_EQ(close(), BACKEND_OK);
    ASSERT_EQ(waitClosed(), BACKEND_OK);
    const DWORD hostThread = GetCurrentThreadId();
    DWORD deviceThread = 0;
    int streamCalls = 0;
    for (const fake::CallRecord& call : engine.calls()) {
        if (call.call < Call::IMMDevice_Activate ||
            call.call == Call::IMMDevice_GetId || call.call >= Call::OnDeviceStateChanged)
            continue;
        if (call.call == Call::IMMDevice_GetState) continue;
        ++streamCalls;
        if (!deviceThread) deviceThread = call.threadId;
        EXPECT_EQ(call.threadId, deviceThread) << call.call;
    }
    EXPECT_GT(streamCalls, 5);
    EXPECT_NE(deviceThread, hostThread);
    EXPECT_TRUE(mic->streams()[0].released);
    EXPECT_EQ(mic->streams()[0].stops, 1);
}

// The stream's COM objects are released by the device thread that
// obtained them, before it ends: a capture context that notes, right after
// its releaseStream, the thread and how many fake objects are left.
class ReleaseWatcher : public was::CaptureDeviceContext {
public:
    ReleaseWatcher(const char* id, was::WAS* backend, fake::Engine& engine)
        : CaptureDeviceContext(id, 1, backend), engine_(engine) {}
    DWORD thread = 0;
    int objectsLeft = -1;

protected:
    void releaseStream() override {
        CaptureDeviceContext::releaseStream();
        thread = GetCurrentThreadId();
        objectsLeft = engine_.liveObjects();
    }

private:
    fake::Engine& engine_;
};

TEST_F(DeviceLifecycle, StreamObjectsAreReleasedOnTheDeviceThread) {
    const int before = engine.liveObjects();  // the backend's enumerator
    ReleaseWatcher context(kMic, was(), engine);
    uint32_t channels, bits, rate, mask;
    ASSERT_EQ(context.open(&channels, &bits, &rate, &mask), BACKEND_OK);
    ASSERT_EQ(context.start(), BACKEND_OK);
    EXPECT_GT(engine.liveObjects(), before);
    context.stop();
    context.shutdown();
    ASSERT_EQ(mic->initializeCalls().size(), 1u);
    EXPECT_EQ(context.thread, mic->initializeCalls()[0].threadId);
    EXPECT_NE(context.thread, GetCurrentThreadId());
    EXPECT_EQ(context.objectsLeft, before);
}

// closeDevice of a context that waits for its start command ends its
// thread without starting or stopping the audio client.
TEST_F(DeviceLifecycle, ClosingAnOpenedContextOnlyReleasesTheClient) {
    ASSERT_EQ(open().result, BACKEND_OK);
    ASSERT_EQ(close(), BACKEND_OK);
    ASSERT_EQ(waitClosed(), BACKEND_OK);
    ASSERT_EQ(mic->streams().size(), 1u);
    EXPECT_EQ(mic->streams()[0].starts, 0);
    EXPECT_EQ(mic->streams()[0].stops, 0);
    EXPECT_TRUE(mic->streams()[0].released);
}

struct StartFault {
    Call call;
    int32_t expected;
    const char* name;
};

class DeviceStartFaults : public DeviceTest,
                          public ::testing::WithParamInterface<StartFault> {};

// A failed start leaves the context Failed: the code goes to the host once,
// logged in the common shape with the friendly name as source; no device
// event (that is for failed streams); the context can only be closed.
TEST_P(DeviceStartFaults, FailedStartIsReportedAndFinal) {
    const StartFault& fault = GetParam();
    mic->failOn(fault.call, E_OUTOFMEMORY);
    ASSERT_EQ(open().result, BACKEND_OK);
    EXPECT_EQ(start(), fault.expected);
    EXPECT_TRUE(host.hasLog("WAS::startDevice-leave-error"));
    std::vector<test::LogLine> lines = linesFrom("Microphone", fault.name);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    EXPECT_NE(lines[0].message.find("(0x8007000e)"), std::string::npos)
        << lines[0].message;
    EXPECT_EQ(start(), BACKEND_CALL_OUT_OF_ORDER);
    EXPECT_EQ(close(), BACKEND_OK);
    EXPECT_EQ(waitClosed(), BACKEND_OK);
    EXPECT_TRUE(host.events().empty());
    EXPECT_TRUE(mic->streams()[0].released);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DeviceStartFaults,
    ::testing::Values(
        StartFault{Call::IAudioClient_SetEventHandle, BACKEND_DEVICE_SETHANDLE,
                   "DEVICE_SETHANDLE: "},
        StartFault{Call::IAudioClient_Start, BACKEND_AUDIOCLIENT_START,
                   "AUDIOCLIENT_START: "}));

// A failure of IAudioClient::Stop after a requested stop is logged, and
// posts no device event.
TEST_F(DeviceLifecycle, FailedStopIsLoggedWithoutEvent) {
    mic->failOn(Call::IAudioClient_Stop, E_FAIL);
    openAndStart();
    EXPECT_EQ(stop(), BACKEND_OK);
    ASSERT_TRUE(host.waitForLog("AUDIOCLIENT_STOP: "));
    EXPECT_EQ(linesFrom("Microphone", "AUDIOCLIENT_STOP: ")[0].level,
              LOG_LEVEL_ERROR);
    ASSERT_TRUE(engine.waitUntil([&] { return mic->streams()[0].released; }));
    EXPECT_EQ(start(), BACKEND_CALL_OUT_OF_ORDER);
    EXPECT_EQ(close(), BACKEND_OK);
    EXPECT_EQ(waitClosed(), BACKEND_OK);
    EXPECT_TRUE(host.events().empty());
}

// A loop that fails while running: one DeviceStateChanged(8) event for the
// endpoint id; later starts are out of order; closing works.
TEST_F(DeviceLifecycle, FailedStreamPostsOneFormatChangedEvent) {
    mic->failOn(Call::IAudioCaptureClient_GetNextPacketSize,
                AUDCLNT_E_DEVICE_INVALIDATED);
    ASSERT_EQ(open().result, BACKEND_OK);
    EXPECT_TRUE(devtest::startedOrFailedAtOnce(start(), BACKEND_GETNEXTPACKETSIZE));
    ASSERT_TRUE(host.waitForEvents(1));
    ASSERT_TRUE(engine.waitUntil([&] { return mic->streams()[0].released; }));
    EXPECT_EQ(mic->streams()[0].stops, 1);  // the stream is stopped too
    EXPECT_EQ(start(), BACKEND_CALL_OUT_OF_ORDER);
    EXPECT_EQ(close(), BACKEND_OK);
    EXPECT_EQ(waitClosed(), BACKEND_OK);
    std::vector<test::DeviceEvent> events = host.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, uint32_t(DEVICE_EVENT_DEVICE_STATE_CHANGED));
    EXPECT_EQ(events[0].id, kMic);
    EXPECT_EQ(events[0].value, uint32_t(DEVICE_STATE_VALUE_FORMAT_CHANGED));
}

// A loop that fails at its first call, before startDevice has looked at
// the device thread's answer (held there until the failure is reported):
// startDevice returns the loop's code, the context's last error.
TEST_F(DeviceLifecycle, AStartWhoseLoopFailsAtOnceReturnsTheLoopsCode) {
    mic->failOn(Call::IAudioCaptureClient_GetNextPacketSize, AUDCLNT_E_DEVICE_INVALIDATED);
    ASSERT_EQ(open().result, BACKEND_OK);
    std::atomic<bool> failedFirst{false};
    test::ScopedHook hook(was::HookPoint::StartAnswered,
                          [&] { failedFirst = host.waitForEvents(1); });
    EXPECT_EQ(start(), BACKEND_GETNEXTPACKETSIZE);
    EXPECT_TRUE(failedFirst.load());
    EXPECT_TRUE(host.hasLog("WAS::startDevice-leave-error"));
    EXPECT_EQ(start(), BACKEND_CALL_OUT_OF_ORDER);
    EXPECT_EQ(close(), BACKEND_OK);
    EXPECT_EQ(waitClosed(), BACKEND_OK);
    EXPECT_EQ(host.events().size(), 1u);
}

// ---- format outputs -----------------------------------------------------

Format zeroBlockAlign() {
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 2;
    format.nSamplesPerSec = 48000;
    format.wBitsPerSample = 16;
    format.nBlockAlign = 0;
    return Format::copyOf(&format);
}

struct FormatCase {
    const char* name;
    Format format;
    int32_t result;
    uint32_t mask;        // when result is 0
    const char* message;  // the level-1 line without source, when refused
};

class DeviceFormats : public DeviceTest,
                      public ::testing::WithParamInterface<FormatCase> {};

// The negotiated format goes back as channels, bits, rate and a channel
// mask code; a format the host cannot be given is refused, and the
// endpoint stays closed.
TEST_P(DeviceFormats, OpenReportsOrRefusesTheNegotiatedFormat) {
    const FormatCase& c = GetParam();
    mic->setMixFormat(c.format);
    Opened opened = open();
    EXPECT_EQ(opened.result, c.result);
    EXPECT_EQ(opened.channels, c.format.channels());
    EXPECT_EQ(opened.bits, c.format.bits());
    EXPECT_EQ(opened.rate, c.format.rate());
    if (c.result == BACKEND_OK) {
        EXPECT_EQ(opened.mask, c.mask);
        return;
    }
    EXPECT_EQ(opened.mask, 0xEEEEEEEEu) << "mask written on failure";
    std::vector<test::LogLine> lines = host.logsStartingWith("p_wfx->");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(lines[0].source, "(null)");
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    // Not left open: the same refusal again, and the stream was released.
    EXPECT_EQ(open().result, c.result);
    EXPECT_TRUE(engine.waitUntil([&] {
        for (const auto& stream : mic->streams())
            if (!stream.released) return false;
        return true;
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceFormats,
    ::testing::Values(
        FormatCase{"FloatStereo", Format::ieeeFloat(2, 44100), BACKEND_OK,
                   CHANNELMASK_PLAIN_STEREO, ""},
        FormatCase{"PcmMono", Format::pcm(1, 16000, 16), BACKEND_OK,
                   CHANNELMASK_PLAIN_MONO, ""},
        FormatCase{"ExtensibleStereo", Format::floatMix(2, 48000), BACKEND_OK,
                   3, ""},
        FormatCase{"Extensible51",
                   Format::extensible(6, 48000, 16, fake::kSubtypePcm), BACKEND_OK,
                   0x3F, ""},
        FormatCase{"PcmSixChannels", Format::pcm(6, 48000, 16),
                   BACKEND_SOUND_CHANNEL_COUNT_PROBLEM, 0,
                   "p_wfx->wFormatTag == 1 but channels== 6"},
        FormatCase{"FloatThreeChannels", Format::ieeeFloat(3, 48000),
                   BACKEND_SOUND_CHANNEL_COUNT_PROBLEM, 0,
                   "p_wfx->wFormatTag == 1 but channels== 3"},
        FormatCase{"Float64", Format::withTag(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 64),
                   BACKEND_SOUND_CONFIG_PROBLEM, 0,
                   "p_wfx->wFormatTag == WAVE_FORMAT_IEEE_FLOAT && "
                   "p_wfx->wBitsPerSample != 32"},
        FormatCase{"ALaw", Format::withTag(WAVE_FORMAT_ALAW, 1, 8000, 8),
                   BACKEND_SOUND_CONFIG_PROBLEM, 0, "p_wfx->wFormatTag == 6"},
        FormatCase{"ZeroBlockAlign", zeroBlockAlign(),
                   BACKEND_SOUND_CONFIG_PROBLEM, 0, "p_wfx->nBlockAlign == 0"}),
    test::ParamName());

// ---- the handshake without a partner ------------------------------------

struct HandshakeFault {
    const char* name;
    was::FaultPoint point;
    int afterCalls;
    const char* stderrText;  // a line expected on standard error
};

class DeviceHandshake : public DeviceTest,
                        public ::testing::WithParamInterface<HandshakeFault> {};

// A context whose events or thread cannot be created, or whose thread
// cannot initialise COM, fails to open with -501 instead of waiting for
// ever; the endpoint stays closed and opens normally afterwards.
TEST_P(DeviceHandshake, OpenFailsInsteadOfWaiting) {
    const HandshakeFault& fault = GetParam();
    test::CaptureStream errors(stderr);
    was::armFault(fault.point, fault.afterCalls);
    Opened opened = open();
    const std::string text = errors.text();
    EXPECT_EQ(opened.result, BACKEND_UNKNOWN);
    EXPECT_EQ(opened.channels, 0xEEEEEEEEu);
    EXPECT_NE(text.find(fault.stderrText), std::string::npos) << text;
    EXPECT_EQ(engine.callCount(Call::IMMDevice_Activate), 0);
    EXPECT_FALSE(host.hasLog("WAS::openDevice-leave"));

    was::disarmAllFaults();
    EXPECT_EQ(open().result, BACKEND_OK);
    EXPECT_EQ(start(), BACKEND_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeviceHandshake,
    ::testing::Values(
        HandshakeFault{"CommandEvent", was::FaultPoint::CreateDeviceEvent, 0,
                       "Error int CreateEvent"},
        HandshakeFault{"ReplyEvent", was::FaultPoint::CreateDeviceEvent, 1,
                       "Error int CreateEvent"},
        HandshakeFault{"AudioEvent", was::FaultPoint::CreateDeviceEvent, 2,
                       "Error int CreateEvent"},
        HandshakeFault{"Thread", was::FaultPoint::CreateDeviceThread, 0,
                       "Error creating the device thread"},
        HandshakeFault{"ThreadCoInit", was::FaultPoint::DeviceThreadCoInit, 0,
                       "(-2147417850)"}),
    test::ParamName());

}  // namespace

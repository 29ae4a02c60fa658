// The playback loop on the fake engine: what each span offers the host and
// writes into the endpoint buffer for every kind of host answer, the
// notices, the failures that end the stream, the time-outs that only log,
// stop while the DSP lock is held, and callbacks of both directions never
// overlapping each other or a host section under the DSP lock.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "behaviour/playback_fixture.h"
#include "core/platform.h"
#include "support/param_name.h"
#include "support/wait_limit.h"

namespace {

using fake::Call;
using pbtest::kBuffer;
using pbtest::kFrameBytes;
using pbtest::kPlaybackContext;
using pbtest::kSpeakers;
using pbtest::PlaybackHost;
using pbtest::PlaybackTest;

constexpr BYTE kUnwritten = fake::Endpoint::kUnwrittenByte;

// Checks the bytes of a released span: `copied` frames of the host's
// pattern, then `zeroed` frames of zeros, the rest untouched.
::testing::AssertionResult spanHolds(const fake::Endpoint::RenderSpan& span,
                                     uint32_t copied, uint32_t zeroed) {
    const size_t copiedBytes = size_t(copied) * kFrameBytes;
    const size_t zeroedEnd = copiedBytes + size_t(zeroed) * kFrameBytes;
    for (size_t i = 0; i < span.bytes.size(); ++i) {
        const BYTE expected = i < copiedBytes  ? pbtest::hostByte(i)
                              : i < zeroedEnd ? BYTE(0)
                                              : kUnwritten;
        if (span.bytes[i] != expected)
            return ::testing::AssertionFailure()
                   << "byte " << i << " (frame " << i / kFrameBytes << ") is "
                   << int(span.bytes[i]) << ", expected " << int(expected);
    }
    return ::testing::AssertionSuccess();
}

class PlaybackLoop : public PlaybackTest {};

// Every answer of the host, with 480 frames offered: what is copied, what
// is padded with zeros and how the span is released. The host may also
// change the record; sizes still come from the frames offered.
TEST_F(PlaybackLoop, SpanCopiesWhatTheHostProducedAndPadsTheRest) {
    constexpr uint32_t kOffered = 480;
    struct Case {
        const char* name;
        PlaybackHost::Answer answer;
        uint32_t copied;  // frames of host audio in the endpoint buffer
        uint32_t zeroed;  // frames of zeros after them
        bool silent;      // released with AUDCLNT_BUFFERFLAGS_SILENT, unwritten
    };
    auto fillAndReturn = [](int32_t result) {
        return [result](AudioBufferRecord* r) {
            PlaybackHost::fill(r, r->frameCount);
            return result;
        };
    };
    const Case cases[] = {
        {"returns -1", fillAndReturn(-1), 0, 0, true},
        {"returns 0", fillAndReturn(0), 0, 0, true},
        {"returns 100 of 480", fillAndReturn(100), 100, 380, false},
        {"returns frameCount", fillAndReturn(480), 480, 0, false},
        {"returns frameCount + 1", fillAndReturn(481), 0, 0, true},
        {"raises frameCount and returns beyond the offer",
         [](AudioBufferRecord* r) {
             PlaybackHost::fill(r, kOffered);
             r->frameCount = 4 * kOffered;
             return int32_t(2 * kOffered);
         },
         0, 0, true},
        {"lowers frameCount and returns less",
         [](AudioBufferRecord* r) {
             PlaybackHost::fill(r, kOffered);
             r->frameCount = 100;
             return int32_t(50);
         },
         50, 430, false},
        {"lowers frameCount and returns the offer",
         [](AudioBufferRecord* r) {
             PlaybackHost::fill(r, kOffered);
             r->frameCount = 10;
             return int32_t(kOffered);
         },
         kOffered, 0, false},
        {"clears data and returns the offer",
         [](AudioBufferRecord* r) {
             PlaybackHost::fill(r, kOffered);
             r->data = nullptr;
             return int32_t(kOffered);
         },
         kOffered, 0, false},
    };

    openAndStart();
    size_t spans = 1;  // the pre-fill
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.answer(c.answer);
        ASSERT_TRUE(wake({kBuffer - kOffered}));
        ASSERT_EQ(host.offerCount(), spans);
        const std::vector<fake::Endpoint::RenderSpan> all = speakers->renderSpans();
        ASSERT_EQ(all.size(), ++spans);
        const fake::Endpoint::RenderSpan& span = all.back();
        EXPECT_EQ(span.requested, kOffered);
        EXPECT_EQ(span.released, kOffered);
        EXPECT_EQ(span.flags, c.silent ? DWORD(AUDCLNT_BUFFERFLAGS_SILENT) : 0u);
        EXPECT_TRUE(spanHolds(span, c.copied, c.zeroed));

        const pbtest::Offer offer = host.offers().back();
        EXPECT_EQ(offer.frames, kOffered);
        EXPECT_EQ(offer.contextId, kPlaybackContext);
        EXPECT_EQ(offer.flag, 0);
        EXPECT_EQ(offer.deviceId, kSpeakers);
        EXPECT_FALSE(offer.nullData);
        EXPECT_GE(offer.dspLockCount, 1);
        // The host and the endpoint buffer are served by the device thread.
        EXPECT_EQ(offer.threadId, span.threadId);
        EXPECT_NE(offer.threadId, GetCurrentThreadId());
        EXPECT_EQ(offer.priority, THREAD_PRIORITY_TIME_CRITICAL);
    }
    // The DSP lock is not held between spans.
    EXPECT_EQ(was()->dspLockCount(), 0);
    EXPECT_EQ(stop(), BACKEND_OK);
    ASSERT_TRUE(engine.waitUntil([&] { return speakers->streams().at(0).stops == 1; }));
    EXPECT_TRUE(host.events().empty());
}

// An underrun: the engine played everything (padding 0). The whole buffer
// is free and offered in one span, which is a possible size, not a wrapped
// one: nothing is logged as impossible and the stream goes on.
TEST_F(PlaybackLoop, UnderrunOffersTheWholeBuffer) {
    openAndStart();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(wake({0}));
        ASSERT_EQ(host.offerCount(), size_t(round) + 1);
        EXPECT_EQ(host.offers().back().frames, kBuffer);
        const std::vector<fake::Endpoint::RenderSpan> spans = speakers->renderSpans();
        ASSERT_EQ(spans.size(), size_t(round) + 2);
        EXPECT_EQ(spans.back().requested, kBuffer);
        EXPECT_EQ(spans.back().released, kBuffer);
        EXPECT_EQ(spans.back().flags, 0u);
        EXPECT_TRUE(spanHolds(spans.back(), kBuffer, 0));
    }
    EXPECT_TRUE(lines("[Playback] Got impossibly large render space").empty());
    for (const test::LogLine& line : host.logs())
        EXPECT_NE(line.level, LOG_LEVEL_CRITICAL) << line.message;
    EXPECT_TRUE(host.events().empty());
}

// Every free frame of one wake-up is offered, span after span, and the
// third span of a wake-up is noted once, with free, buffer and padding.
TEST_F(PlaybackLoop, ThreeOrMoreSpansInOneWakeUpAreNotedOnce) {
    const std::string notice = "[Playback] Got 3 or more rendering spaces in same loop ";
    openAndStart();
    ASSERT_TRUE(wake({kBuffer - 100, kBuffer - 100}));
    EXPECT_EQ(host.offerCount(), 2u);
    EXPECT_TRUE(lines(notice).empty());

    ASSERT_TRUE(wake({kBuffer - 100, kBuffer - 100, kBuffer - 100, kBuffer - 100,
                      kBuffer - 300}));
    EXPECT_EQ(host.offerCount(), 7u);
    std::vector<test::LogLine> noted = lines(notice);
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].message, notice + "100 960 860");
    EXPECT_EQ(noted[0].level, LOG_LEVEL_DEBUG);
    const std::vector<pbtest::Offer> offers = host.offers();
    EXPECT_EQ(offers.back().frames, 300u);

    ASSERT_TRUE(wake({kBuffer - 10, kBuffer - 20, kBuffer - 30}));
    noted = lines(notice);
    ASSERT_EQ(noted.size(), 2u);
    EXPECT_EQ(noted[1].message, notice + "30 960 930");
}

TEST_F(PlaybackLoop, SlowHostIsNoted) {
    const std::string notice = "[Playback] RenderDeviceContext inner loop lasted > 20 ms ";
    openAndStart();
    ASSERT_TRUE(wake({kBuffer - 480}));
    EXPECT_TRUE(lines(notice).empty());

    // The host itself takes its time: that is what is measured.
    host.answer([this](AudioBufferRecord*) {
        time.advance(40);
        return 0;
    });
    ASSERT_TRUE(wake({kBuffer - 480}));
    const std::vector<test::LogLine> noted = lines(notice);
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].level, LOG_LEVEL_DEBUG);
    EXPECT_EQ(noted[0].message.substr(notice.size()), "40");
}

// A failure inside the loop ends the stream with its code: the call is
// logged, the client stopped, the host told once, and the stopped context
// cannot start again.
struct FailureCase {
    const char* name;
    Call call;
    int nth;  // counted from the pre-fill's call on
    const char* message;
    size_t offers;  // host calls before the failure
    int32_t atOnce;  // the code when the loop fails at its first call, else 0
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class PlaybackLoopFailure : public PlaybackTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PlaybackLoopFailure, EndsTheStream) {
    const FailureCase& c = GetParam();
    ASSERT_EQ(open().result, BACKEND_OK);
    speakers->failOn(c.call, AUDCLNT_E_DEVICE_INVALIDATED, c.nth);
    // Pre-fill from empty, the loop finds the buffer full, then one span.
    speakers->queuePadding({0, kBuffer, kBuffer - 480});
    if (c.atOnce == BACKEND_OK) {
        ASSERT_EQ(start(), BACKEND_OK);
    } else {
        EXPECT_TRUE(devtest::startedOrFailedAtOnce(start(), c.atOnce));
    }
    speakers->signalAudioEvent();
    ASSERT_TRUE(host.waitForEvents(1));
    EXPECT_EQ(host.events()[0],
              (test::DeviceEvent{DEVICE_EVENT_DEVICE_STATE_CHANGED, kSpeakers,
                                 DEVICE_STATE_VALUE_FORMAT_CHANGED, 0}));
    EXPECT_EQ(host.offerCount(), c.offers);
    const std::vector<test::LogLine> failed = lines(c.message);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, LOG_LEVEL_ERROR);
    EXPECT_NE(failed[0].message.find("AUDCLNT_E_DEVICE_INVALIDATED (0x88890004)"),
              std::string::npos)
        << failed[0].message;
    EXPECT_EQ(speakers->streams().at(0).stops, 1);
    EXPECT_EQ(was()->dspLockCount(), 0);
    EXPECT_EQ(start(), BACKEND_CALL_OUT_OF_ORDER);
    EXPECT_EQ(close(), BACKEND_OK);
    EXPECT_EQ(kvosoundbackend_waitForClosedDevices(backend), BACKEND_OK);
    EXPECT_EQ(host.events().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PlaybackLoopFailure,
    ::testing::Values(
        FailureCase{"FirstPaddingOfTheLoop", Call::IAudioClient_GetCurrentPadding,
                    2, "[Playback] GET_CURRENT_PADDING: ", 0, BACKEND_GET_CURRENT_PADDING},
        FailureCase{"PaddingAfterTheWakeUp", Call::IAudioClient_GetCurrentPadding,
                    3, "[Playback] GET_CURRENT_PADDING: ", 0, BACKEND_OK},
        FailureCase{"PaddingAfterASpan", Call::IAudioClient_GetCurrentPadding, 4,
                    "[Playback] GET_CURRENT_PADDING: ", 1, BACKEND_OK},
        FailureCase{"GetBufferOfASpan", Call::IAudioRenderClient_GetBuffer, 2,
                    "[Playback] GETBUFFER: ", 1, BACKEND_OK},
        FailureCase{"ReleaseBufferOfASpan", Call::IAudioRenderClient_ReleaseBuffer,
                    2, "[Playback] RELEASEBUFFER: ", 1, BACKEND_OK}),
    test::ParamName());

// Padding above the buffer size wraps the free count around: it is logged
// as such, and the span goes straight to GetBuffer, which refuses it. No
// transfer buffer is allocated and the host is not asked.
TEST_F(PlaybackLoop, PaddingAboveTheBufferEndsTheStreamWithoutAskingTheHost) {
    openAndStart();
    ASSERT_TRUE(wake({kBuffer - 480}));
    ASSERT_EQ(host.offerCount(), 1u);

    // An allocation would consume this fault and log "Out of memory".
    was::armFault(was::FaultPoint::AllocateBuffer);
    speakers->queuePadding({kBuffer + 1});
    speakers->signalAudioEvent();
    ASSERT_TRUE(host.waitForEvents(1));
    EXPECT_EQ(host.events()[0],
              (test::DeviceEvent{DEVICE_EVENT_DEVICE_STATE_CHANGED, kSpeakers,
                                 DEVICE_STATE_VALUE_FORMAT_CHANGED, 0}));
    EXPECT_EQ(host.offerCount(), 1u);
    EXPECT_TRUE(lines("[Playback] Out of memory").empty());

    std::vector<std::string> messages;
    for (const test::LogLine& line : host.logs())
        if (line.message.rfind("[Playback] ", 0) == 0) messages.push_back(line.message);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "[Playback] Got impossibly large render space 4294967295");
    EXPECT_EQ(lines(messages[0])[0].level, LOG_LEVEL_CRITICAL);
    EXPECT_EQ(messages[1].rfind("[Playback] GETBUFFER: AUDCLNT_E_BUFFER_TOO_LARGE", 0), 0u)
        << messages[1];
    const fake::CallRecord last = engine.calls(Call::IAudioRenderClient_GetBuffer).back();
    EXPECT_EQ(last.argument, 4294967295u);
    EXPECT_EQ(speakers->renderSpans().size(), 2u);
}

// Without a transfer buffer the host is not called (it never sees a null
// data pointer) and the span goes out as silence; the stream goes on.
TEST_F(PlaybackLoop, TransferBufferThatCannotBeAllocatedGivesASilentSpan) {
    openAndStart();
    was::armFault(was::FaultPoint::AllocateBuffer);
    ASSERT_TRUE(wake({kBuffer - 480}));
    EXPECT_EQ(host.offerCount(), 0u);
    std::vector<fake::Endpoint::RenderSpan> spans = speakers->renderSpans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[1].requested, 480u);
    EXPECT_EQ(spans[1].released, 480u);
    EXPECT_EQ(spans[1].flags, DWORD(AUDCLNT_BUFFERFLAGS_SILENT));
    EXPECT_TRUE(spanHolds(spans[1], 0, 0));
    const std::vector<test::LogLine> noted =
        lines("[Playback] Out of memory: render span of 480 frames released as silence");
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].level, LOG_LEVEL_ERROR);

    ASSERT_TRUE(wake({kBuffer - 480}));
    ASSERT_EQ(host.offerCount(), 1u);
    EXPECT_FALSE(host.offers()[0].nullData);
    spans = speakers->renderSpans();
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[2].flags, 0u);
    EXPECT_TRUE(spanHolds(spans[2], 480, 0));
    EXPECT_TRUE(host.events().empty());
}

// A stop reaches the loop while it waits for the DSP lock: the host is
// not called, nothing is written, and the lock is never taken.
TEST_F(PlaybackLoop, StopWhileTheHostHoldsTheDspLock) {
    openAndStart();
    {
        devtest::DspHold hold(backend);
        const int before = speakers->callCount(Call::IAudioClient_GetCurrentPadding);
        speakers->queuePadding({kBuffer - 480});
        speakers->signalAudioEvent();
        // The loop has the free count and goes for the lock.
        ASSERT_TRUE(engine.waitUntil([&] {
            return speakers->callCount(Call::IAudioClient_GetCurrentPadding) > before;
        }));
        EXPECT_EQ(kvosoundbackend_stopDevice(backend, DEVICE_DIRECTION_PLAYBACK,
                                             kSpeakers, kPlaybackContext),
                  BACKEND_OK);
        ASSERT_TRUE(engine.waitUntil([&] { return speakers->streams().at(0).stops == 1; }));
        EXPECT_EQ(was()->dspLockCount(), 1);
    }
    EXPECT_EQ(host.offerCount(), 0u);
    EXPECT_EQ(speakers->renderSpans().size(), 1u);
    EXPECT_EQ(close(), BACKEND_OK);
    EXPECT_EQ(kvosoundbackend_waitForClosedDevices(backend), BACKEND_OK);
    EXPECT_EQ(host.offerCount(), 0u);
    EXPECT_TRUE(host.events().empty());
}

// Five seconds without a buffer event: one line, then the loop looks at
// the padding and fills what is free. The stream does not fail.
TEST_F(PlaybackLoop, MissingBufferEventOnlyLogs) {
    openAndStart();
    speakers->queuePadding({kBuffer - 480});
    time.expireLongWait();
    ASSERT_TRUE(host.waitForOffers(1));
    const std::vector<test::LogLine> noted =
        lines("[Playback] RenderDeviceContext callbackWaits1 wait exceeded 5 secs ");
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].message,
              "[Playback] RenderDeviceContext callbackWaits1 wait exceeded 5 secs 258");
    EXPECT_EQ(noted[0].level, LOG_LEVEL_ERROR);
    ASSERT_TRUE(engine.waitForRenderSpans(speakers, 2));
    EXPECT_EQ(stop(), BACKEND_OK);
    ASSERT_TRUE(engine.waitUntil([&] { return speakers->streams().at(0).stops == 1; }));
    EXPECT_TRUE(host.events().empty());
}

// The DSP lock held for more than five seconds: one line per five seconds,
// then the span goes on as soon as the lock is free.
TEST_F(PlaybackLoop, DspLockHeldLongOnlyLogs) {
    const std::string timeout =
        "[Playback] RenderDeviceContext callbackWaits2 wait exceeded 5 secs 258";
    openAndStart();
    {
        devtest::DspHold hold(backend);
        speakers->queuePadding({kBuffer - 480});
        speakers->signalAudioEvent();
        time.expireLongWait();
        ASSERT_TRUE(host.waitForLog(timeout));
        EXPECT_EQ(host.offerCount(), 0u);
    }
    ASSERT_TRUE(host.waitForOffers(1));
    ASSERT_TRUE(engine.waitForRenderSpans(speakers, 2));
    const std::vector<test::LogLine> noted = lines(timeout);
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].level, LOG_LEVEL_ERROR);
    EXPECT_TRUE(spanHolds(speakers->renderSpans()[1], 480, 0));
}

// Attempts to take the DSP lock are counted: every 1000 of them make one
// line. Once the loop waits for the lock, the free event is signalled
// again and again while the host holds it, so that the attempts follow
// each other at once.
TEST_F(PlaybackLoop, DspAttemptsAreCountedInThousands) {
    const std::string looped =
        "[Playback] RenderDeviceContext callbackWaits2 wait looped 1000 times";
    openAndStart();
    {
        devtest::DspHold hold(backend);
        speakers->queuePadding({kBuffer - 480});
        speakers->signalAudioEvent();
        // Counted as a waiter once its first attempt failed (no sign of it
        // reaches the fake, so this polls).
        ASSERT_TRUE(test::pollUntil([&] { return was()->dspWaiterCount() != 0; }));
        // Each wake takes the (auto-reset) signal.
        const auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
        while (!host.waitForLog(looped, std::chrono::milliseconds(0))) {
            ASSERT_TRUE(std::chrono::steady_clock::now() < deadline) << "no line";
            SetEvent(was()->dspFreeEvent());
        }
        ResetEvent(was()->dspFreeEvent());
        EXPECT_EQ(host.offerCount(), 0u);
    }
    ASSERT_TRUE(host.waitForOffers(1));
    const std::vector<test::LogLine> noted = lines("[Playback] RenderDeviceContext callbackWaits2");
    ASSERT_GE(noted.size(), 1u);
    for (const test::LogLine& line : noted) {
        EXPECT_EQ(line.message, looped);
        EXPECT_EQ(line.level, LOG_LEVEL_ERROR);
    }
}

// One backend, a capture and a playback stream and a host that keeps
// taking the DSP lock: no two of the three are ever inside at once.
TEST_F(PlaybackLoop, CallbacksNeverOverlapEachOtherOrTheHostsDspSections) {
    constexpr int kRounds = 100;
    auto mic = engine.addEndpoint({.id = devtest::kMicWide,
                                   .flow = eCapture,
                                   .name = std::wstring(L"Microphone")});
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> unlocked{0};
    // Stays inside for a while, so that an overlap would be seen.
    auto occupy = [&] {
        if (inside.fetch_add(1) != 0) ++overlaps;
        LARGE_INTEGER start, now, frequency;
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&start);
        do {
            YieldProcessor();
            QueryPerformanceCounter(&now);
        } while ((now.QuadPart - start.QuadPart) * 10000 < frequency.QuadPart * 2);
        inside.fetch_sub(1);
    };
    auto finalizeFirst = finalizeOnExit();
    host.onEachDelivery([&](const devtest::Delivery& d) {
        if (d.dspLockCount < 1) ++unlocked;
        occupy();
    });
    host.answer([&](AudioBufferRecord* r) {
        if (was()->dspLockCount() < 1) ++unlocked;
        occupy();
        return int32_t(r->frameCount);
    });
    host.watch(backend, kFrameBytes);

    uint32_t a, b, c, d;
    {
        devtest::DspHold hold(backend);
        ASSERT_EQ(kvosoundbackend_openDevice(backend, DEVICE_DIRECTION_CAPTURE,
                                             devtest::kMic, 5, &a, &b, &c, &d),
                  BACKEND_OK);
        ASSERT_EQ(kvosoundbackend_openDevice(backend, DEVICE_DIRECTION_PLAYBACK,
                                             kSpeakers, kPlaybackContext, &a, &b,
                                             &c, &d),
                  BACKEND_OK);
        speakers->queuePadding({0});
        ASSERT_EQ(kvosoundbackend_startDevice(backend, DEVICE_DIRECTION_CAPTURE,
                                              devtest::kMic, 5),
                  BACKEND_OK);
        ASSERT_EQ(kvosoundbackend_startDevice(backend, DEVICE_DIRECTION_PLAYBACK,
                                              kSpeakers, kPlaybackContext),
                  BACKEND_OK);
    }
    for (int round = 0; round < kRounds; ++round) {
        mic->queuePacket({.frames = 48});
        mic->signalAudioEvent();
        speakers->queuePadding({kBuffer - 48});
        speakers->signalAudioEvent();
        kvosoundbackend_lockDSP(backend);
        occupy();
        kvosoundbackend_unlockDSP(backend);
    }
    ASSERT_TRUE(host.waitForDeliveries(kRounds));
    ASSERT_TRUE(host.waitForOffers(kRounds));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(unlocked.load(), 0);
    EXPECT_TRUE(host.events().empty());
}

}  // namespace

// Shared set-up of the playback behaviour tests: a backend on the fake
// engine with one render endpoint ("Speakers", 960-frame buffer, 2 x 32-bit
// float) and a host whose playback callback records every offer and
// answers as the test tells it.
//
// The fake's padding decides how many frames each span offers. The steady
// padding is the full buffer, so the loop offers nothing until a test
// queues smaller values and signals the endpoint's event (wake): every
// queued value below the buffer size is one span of (buffer - value)
// frames, and the loop then finds the buffer full again and waits.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "behaviour/device_fixture.h"
#include "backend/backend.h"
#include "fake/fake_fixture.h"
#include "sound_backend.h"
#include "support/callback_records.h"
#include "support/wait_limit.h"

namespace pbtest {

inline constexpr wchar_t kSpeakersWide[] = L"{0.0.0.00000000}.{speakers}";
inline constexpr char kSpeakers[] = "{0.0.0.00000000}.{speakers}";
inline constexpr char kSpeakersName[] = "Speakers";
inline constexpr uint32_t kPlaybackContext = 21;
inline constexpr UINT32 kBuffer = 960;
inline constexpr size_t kFrameBytes = 8;  // the default mix: 2 x float

// What the host writes at byte i of a span: never 0 and never the fake's
// unwritten byte, so copied, zeroed and untouched bytes tell apart.
inline BYTE hostByte(size_t i) { return static_cast<BYTE>(0x40 + i % 61); }

// One playbackCallback as the host saw it.
struct Offer {
    uint32_t contextId;
    uint8_t flag;
    std::string deviceId;
    uint32_t frames;
    bool nullData;
    int32_t dspLockCount;  // seen from inside the callback
    DWORD threadId;
    int priority;
};

// devtest::DeviceHost (log lines, device events, capture deliveries) plus
// the playback callback.
class PlaybackHost : public devtest::DeviceHost {
public:
    // Writes into the record and returns the host's count.
    using Answer = std::function<int32_t(AudioBufferRecord*)>;

    PlaybackHost() { callbacks().playbackCallback = &PlaybackHost::onPlayback; }

    // The default answer fills every offered frame and returns the count.
    void answer(Answer answer) {
        std::lock_guard<std::mutex> guard(answerMutex_);
        answer_ = std::move(answer);
    }

    std::vector<Offer> offers() const { return offers_.all(); }
    size_t offerCount() const { return offers_.count(); }
    bool waitForOffers(size_t count, std::chrono::milliseconds timeout =
                                         test::kWaitLimit) {
        return offers_.waitFor(count, timeout);
    }

    // Fills `frames` frames of the record's data with hostByte().
    static void fill(AudioBufferRecord* record, uint32_t frames) {
        auto* bytes = static_cast<BYTE*>(record->data);
        for (size_t i = 0; i < size_t(frames) * kFrameBytes; ++i)
            bytes[i] = hostByte(i);
    }

private:
    static int32_t onPlayback(void* context, const char* deviceId,
                              AudioBufferRecord* record) {
        auto* self = static_cast<PlaybackHost*>(
            static_cast<test::HostRecorder*>(context));
        Offer offer{};
        offer.contextId = record->contextId;
        offer.flag = record->flag;
        offer.deviceId = deviceId ? deviceId : "(null)";
        offer.frames = record->frameCount;
        offer.nullData = record->data == nullptr;
        offer.threadId = GetCurrentThreadId();
        offer.priority = GetThreadPriority(GetCurrentThread());
        offer.dspLockCount = self->backend_.dspLockCount();
        Answer answer;
        {
            std::lock_guard<std::mutex> guard(self->answerMutex_);
            answer = self->answer_;
        }
        self->offers_.add(offer);
        if (!record->data) return 0;
        if (answer) return answer(record);
        fill(record, record->frameCount);
        return static_cast<int32_t>(record->frameCount);
    }

    std::mutex answerMutex_;
    Answer answer_;
    test::CallbackRecords<Offer> offers_;
};

class PlaybackTest : public devtest::BackendTest {
protected:
    void SetUp() override {
        speakers = engine.addEndpoint({.id = kSpeakersWide,
                                       .flow = eRender,
                                       .name = std::wstring(L"Speakers"),
                                       .formFactor = fake::kSpeakers});
        speakers->setBufferFrames(kBuffer);
        speakers->setPadding(kBuffer);
        initialize(host.callbacks());
        host.watchBackend(backend);
    }

    devtest::Opened open() {
        return openDevice(DEVICE_DIRECTION_PLAYBACK, kSpeakers, kPlaybackContext);
    }
    int32_t start() {
        return startDevice(DEVICE_DIRECTION_PLAYBACK, kSpeakers, kPlaybackContext);
    }
    int32_t stop() {
        return stopDevice(DEVICE_DIRECTION_PLAYBACK, kSpeakers, kPlaybackContext);
    }
    int32_t close() {
        return closeDevice(DEVICE_DIRECTION_PLAYBACK, kSpeakers, kPlaybackContext);
    }

    // Opens and starts; the pre-fill finds the buffer empty and fills it,
    // after which the loop finds it full and waits for the event. Returns
    // once the loop has had that first look.
    void openAndStart() {
        ASSERT_EQ(open().result, BACKEND_OK);
        speakers->queuePadding({0});
        ASSERT_EQ(start(), BACKEND_OK);
        ASSERT_TRUE(engine.waitForRenderSpans(speakers, 1));
        // The loop's own first look at the padding, after which it waits.
        ASSERT_TRUE(engine.waitUntil([&] {
            return speakers->callCount(fake::Call::IAudioClient_GetCurrentPadding) >= 2;
        }));
    }

    // Queues `paddings` (one span each while below the buffer size) and
    // signals the event; returns once the loop has asked for the padding
    // once more after the last of them, i.e. is done with this wake-up.
    ::testing::AssertionResult wake(const std::vector<UINT32>& paddings) {
        const int before = speakers->callCount(fake::Call::IAudioClient_GetCurrentPadding);
        speakers->queuePadding(paddings);
        speakers->signalAudioEvent();
        const int wanted = before + static_cast<int>(paddings.size()) + 1;
        if (engine.waitUntil([&] {
                return speakers->callCount(
                           fake::Call::IAudioClient_GetCurrentPadding) >= wanted;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the loop asked for the padding "
               << speakers->callCount(fake::Call::IAudioClient_GetCurrentPadding) - before
               << " times, not " << paddings.size() + 1;
    }

    // The playback log lines (source "Speakers") starting with `prefix`.
    std::vector<test::LogLine> lines(const std::string& prefix) const {
        return linesFrom(host, kSpeakersName, prefix);
    }

    std::shared_ptr<fake::Endpoint> speakers;
    PlaybackHost host;
};

}  // namespace pbtest

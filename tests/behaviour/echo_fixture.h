// Shared set-up of the echo-reference behaviour tests: a backend on the
// fake engine with a capture endpoint ("Microphone") and a render endpoint
// ("Speakers") whose loopback is the echo reference, a host that records
// every capture callback with its echo record and can hold the thread that
// logs a chosen line, and the device operations wrapped in the DSP lock as
// a host calls them.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "behaviour/device_fixture.h"
#include "backend/backend.h"
#include "fake/fake_fixture.h"
#include "sound_backend.h"
#include "support/callback_records.h"
#include "support/host_recorder.h"
#include "support/leak_count.h"
#include "support/wait_limit.h"

namespace echotest {

inline constexpr wchar_t kSpeakersWide[] = L"{0.0.0.00000000}.{speakers}";
inline constexpr char kSpeakers[] = "{0.0.0.00000000}.{speakers}";
using devtest::kContext;
using devtest::kMic;
using devtest::kMicWide;
using Packet = fake::Endpoint::Packet;

// The default mix of both endpoints: 2 x 32-bit float at 48000 Hz.
inline constexpr size_t kFrameBytes = 8;
inline constexpr uint32_t kRingFrames = 4 * 480;  // 40 ms
inline constexpr size_t kRingBytes = kRingFrames * kFrameBytes;

// One capture callback: the microphone packet and the echo record.
struct Delivery {
    uint32_t frames;
    bool echo;
    uint32_t echoContextId;
    uint32_t echoFrames;
    std::vector<BYTE> echoBytes;  // echoFrames x kFrameBytes
    int32_t dspLockCount;
};

// Stops the first thread that logs a chosen line inside the log callback,
// until the test lets it go: the thread is then held at a known point of
// the plug-in, with whatever plug-in locks it holds there.
class LineHold {
public:
    // The next line whose message starts with `prefix` holds its thread.
    void arm(std::string prefix) {
        std::lock_guard<std::mutex> guard(mutex_);
        prefix_ = std::move(prefix);
        armed_ = true;
        held_ = false;
        released_ = false;
    }
    // Until a thread is held there; false after the timeout.
    bool waitHeld(std::chrono::milliseconds timeout = test::kWaitLimit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return held_; });
    }
    // Lets the held thread go on (and disarms a hold not reached yet).
    void release() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            armed_ = false;
            released_ = true;
        }
        changed_.notify_all();
    }
    // In the log callback, after the line is recorded.
    void onLine(const char* message) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_ || std::string(message ? message : "").rfind(prefix_, 0) != 0)
            return;
        armed_ = false;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string prefix_;
    bool armed_ = false;
    bool held_ = false;
    bool released_ = false;
};

// A thread of the host that runs `work` at once. Leaving its scope lets
// the line hold go first and then joins it, so that a failed assertion
// never leaves the thread waiting in a hold.
class HostThread {
public:
    HostThread(LineHold& hold, std::function<void()> work)
        : hold_(hold), thread_(std::move(work)) {}
    ~HostThread() { join(); }
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;
    void join() {
        hold_.release();
        if (thread_.joinable()) thread_.join();
    }

private:
    LineHold& hold_;
    std::thread thread_;
};

// hostContext stays the recorder, the first base.
class EchoHost : public test::HostRecorder,
                 public devtest::DeliveryRecords<Delivery> {
public:
    EchoHost() {
        callbacks().captureCallback = &EchoHost::onCapture;
        recordLog_ = callbacks().logCallback;
        callbacks().logCallback = &EchoHost::onLog;
    }

    void watch(void* backend) { backend_.watch(backend); }

    // Waits until `condition` holds; it is checked after every capture
    // callback and every log line.
    template <class Condition>
    bool waitUntil(Condition condition,
                   std::chrono::milliseconds timeout = test::kWaitLimit) {
        return deliveries_.waitUntil(condition, timeout);
    }

    LineHold lineHold;

private:
    static void onLog(void* context, const char* source, const char* message,
                      LogLevel level) {
        auto* self =
            static_cast<EchoHost*>(static_cast<test::HostRecorder*>(context));
        self->recordLog_(context, source, message, level);
        self->deliveries_.notify();
        self->lineHold.onLine(message);
    }

    static void onCapture(void* context, const char*, AudioBufferRecord* capture,
                          AudioBufferRecord* echo) {
        auto* self =
            static_cast<EchoHost*>(static_cast<test::HostRecorder*>(context));
        Delivery delivery{};
        delivery.frames = capture->frameCount;
        delivery.echo = echo != nullptr;
        if (echo) {
            delivery.echoContextId = echo->contextId;
            delivery.echoFrames = echo->frameCount;
            const auto* data = static_cast<const BYTE*>(echo->data);
            delivery.echoBytes.assign(data,
                                      data + size_t(echo->frameCount) * kFrameBytes);
        }
        delivery.dspLockCount = self->backend_.dspLockCount();
        self->deliveries_.add(delivery);
    }

    devtest::WatchedBackend backend_;
    LogCallback recordLog_ = nullptr;
};

// What associateAECDevice reported; the outputs start as 0xEEEEEEEE.
struct Attached {
    int32_t result;
    uint32_t channels;
    uint32_t bits;
    uint32_t rate;
    uint32_t echoId;
};

inline constexpr uint32_t kUntouched = 0xEEEEEEEE;

// Threads of this process now.
using test::processThreads;

// `frames` frames, frame f of the stream holding f + first in both
// 32-bit samples: any byte out of place shows.
inline std::vector<BYTE> numberedFrames(uint32_t frames, uint32_t first) {
    std::vector<BYTE> bytes(size_t(frames) * kFrameBytes);
    for (uint32_t f = 0; f < frames; ++f) {
        const uint32_t n = first + f;
        std::memcpy(&bytes[size_t(f) * kFrameBytes], &n, 4);
        std::memcpy(&bytes[size_t(f) * kFrameBytes + 4], &n, 4);
    }
    return bytes;
}

class EchoTest : public devtest::BackendTest {
protected:
    void SetUp() override {
        mic = engine.addEndpoint({.id = kMicWide,
                                  .flow = eCapture,
                                  .name = std::wstring(L"Microphone")});
        speakers = engine.addEndpoint({.id = kSpeakersWide,
                                       .flow = eRender,
                                       .name = std::wstring(L"Speakers")});
        threadsBefore = processThreads();
        initialize(host.callbacks());
        host.watch(backend);
    }
    void TearDown() override {
        // A thread still held (the test failed before letting it go) must
        // go on before finalize waits for it.
        host.lineHold.release();
        devtest::BackendTest::TearDown();
    }

    int32_t openMic(const char* id = kMic) {
        return openDevice(DEVICE_DIRECTION_CAPTURE, id, kContext).result;
    }
    int32_t startMic(const char* id = kMic) {
        return startDevice(DEVICE_DIRECTION_CAPTURE, id, kContext);
    }
    int32_t closeMic(const char* id = kMic) {
        return closeDevice(DEVICE_DIRECTION_CAPTURE, id, kContext);
    }
    void openAndStartMic() {
        ASSERT_EQ(openMic(), BACKEND_OK);
        ASSERT_EQ(startMic(), BACKEND_OK);
    }
    // associateAECDevice without taking the DSP lock.
    Attached associateUnlocked(const char* echoId, const char* captureId = kMic,
                               uint32_t context = kContext) {
        Attached a{0, kUntouched, kUntouched, kUntouched, kUntouched};
        a.result = kvosoundbackend_associateAECDevice(
            backend, captureId, echoId, context, &a.channels, &a.bits, &a.rate,
            &a.echoId);
        return a;
    }
    Attached attach(const char* echoId = kSpeakers, const char* captureId = kMic,
                    uint32_t context = kContext) {
        devtest::DspHold hold(backend);
        return associateUnlocked(echoId, captureId, context);
    }
    int32_t detach(const char* captureId = kMic) {
        return attach(nullptr, captureId).result;
    }

    // One microphone packet; returns once the host has had it.
    Delivery capture(UINT32 frames = 10) {
        const size_t before = host.deliveryCount();
        mic->queuePacket(Packet{frames, 0, devtest::ramp(frames * kFrameBytes)});
        mic->signalAudioEvent();
        EXPECT_TRUE(host.waitForDeliveries(before + 1));
        std::vector<Delivery> got = host.deliveries();
        return got.size() > before ? got[before] : Delivery{};
    }

    // Queues loopback packets on the speakers and waits until the echo loop
    // has stored every one of them: each is released, and the loop has
    // asked for the next packet after the last release, which it does only
    // once that packet is in the ring (or dropped).
    bool loopback(std::vector<Packet> packets) {
        const size_t before = loopbackProgress().first;
        const size_t count = packets.size();
        for (Packet& packet : packets) speakers->queuePacket(std::move(packet));
        return engine.waitUntil([&] {
            const auto [released, askedAfter] = loopbackProgress();
            return released >= before + count && askedAfter;
        });
    }
    // Releases the echo loop made so far, and whether it asked for another
    // packet after the last one. Records are kept in the order the calls
    // returned.
    std::pair<size_t, bool> loopbackProgress() const {
        size_t released = 0;
        bool askedAfter = false;
        for (const fake::CallRecord& call : engine.calls()) {
            if (call.endpointId != kSpeakersWide) continue;
            if (call.call == fake::Call::IAudioCaptureClient_ReleaseBuffer) {
                ++released;
                askedAfter = false;
            } else if (call.call ==
                       fake::Call::IAudioCaptureClient_GetNextPacketSize) {
                askedAfter = true;
            }
        }
        return {released, askedAfter};
    }
    // GetNextPacketSize calls of the echo loop so far.
    int echoPolls() const {
        return speakers->callCount(fake::Call::IAudioCaptureClient_GetNextPacketSize);
    }

    std::vector<test::LogLine> echoLines(const std::string& prefix) const {
        return linesFrom(host, "Speakers", prefix);
    }

    std::shared_ptr<fake::Endpoint> mic;
    std::shared_ptr<fake::Endpoint> speakers;
    EchoHost host;
    int threadsBefore = 0;
};

}  // namespace echotest

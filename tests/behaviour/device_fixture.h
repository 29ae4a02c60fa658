// Shared set-up of the device, capture and teardown behaviour tests: a
// backend on the fake engine with one capture endpoint ("Microphone"), a
// host that records every capture callback beside the log lines and device
// events of test::HostRecorder, and the device operations wrapped in the
// DSP lock as a host calls them.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/backend.h"
#include "fake/fake_fixture.h"
#include "plugin/sound_backend.h"
#include "support/capture_stream.h"
#include "support/host_recorder.h"

namespace devtest {

inline constexpr wchar_t kMicWide[] = L"{0.0.1.00000000}.{mic}";
inline constexpr char kMic[] = "{0.0.1.00000000}.{mic}";
inline constexpr uint32_t kContext = 7;

// One capture callback as the host saw it.
struct Delivery {
    uint32_t contextId;
    std::string deviceId;
    uint32_t frames;
    std::vector<BYTE> bytes;  // frames x frameBytes, copied in the callback
    bool nullData;
    bool echo;
    DWORD threadId;
    int priority;
    int32_t dspLockCount;  // seen from inside the callback
};

// test::HostRecorder plus the capture callback. hostContext stays the
// recorder, which is the first (and only) base of this class.
class DeviceHost : public test::HostRecorder {
public:
    DeviceHost() {
        callbacks().captureCallback = &DeviceHost::onCapture;
        recordLog_ = callbacks().logCallback;
        callbacks().logCallback = &DeviceHost::onLog;
    }

    // Set before a start: the backend (for its lock count) and the size of
    // one frame of the negotiated format (for the copy of each packet).
    void watch(void* backend, size_t frameBytes) {
        std::lock_guard<std::mutex> guard(mutex_);
        backend_ = static_cast<was::WAS*>(backend);
        frameBytes_ = frameBytes;
    }
    // Runs inside every capture callback, after it is recorded, on the
    // device thread and under the DSP lock.
    void onEachDelivery(std::function<void(const Delivery&)> hook) {
        std::lock_guard<std::mutex> guard(mutex_);
        hook_ = std::move(hook);
    }

    std::vector<Delivery> deliveries() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return deliveries_;
    }
    size_t deliveryCount() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return deliveries_.size();
    }
    bool waitForDeliveries(size_t count, std::chrono::milliseconds timeout =
                                             std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return deliveries_.size() >= count; });
    }

    // Waits until `count` log lines start with `prefix`.
    bool waitForLines(const std::string& prefix, size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return logsStartingWith(prefix).size() >= count;
        });
    }

private:
    // Records through test::HostRecorder, then wakes waitForLines.
    static void onLog(void* context, const char* source, const char* message,
                      LogLevel level) {
        auto* self = static_cast<DeviceHost*>(static_cast<test::HostRecorder*>(context));
        self->recordLog_(context, source, message, level);
        { std::lock_guard<std::mutex> guard(self->mutex_); }
        self->changed_.notify_all();
    }

    static void onCapture(void* context, const char* deviceId,
                          AudioBufferRecord* capture,
                          AudioBufferRecord* echo) {
        auto* self = static_cast<DeviceHost*>(static_cast<test::HostRecorder*>(context));
        Delivery delivery{};
        delivery.contextId = capture->contextId;
        delivery.deviceId = deviceId ? deviceId : "(null)";
        delivery.frames = capture->frameCount;
        delivery.nullData = capture->data == nullptr;
        delivery.echo = echo != nullptr;
        delivery.threadId = GetCurrentThreadId();
        delivery.priority = GetThreadPriority(GetCurrentThread());
        std::function<void(const Delivery&)> hook;
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            delivery.dspLockCount =
                self->backend_ ? self->backend_->dspLockCount() : -1;
            if (capture->data) {
                const auto* data = static_cast<const BYTE*>(capture->data);
                delivery.bytes.assign(
                    data, data + size_t(capture->frameCount) * self->frameBytes_);
            }
            self->deliveries_.push_back(delivery);
            hook = self->hook_;
        }
        self->changed_.notify_all();
        if (hook) hook(delivery);
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    was::WAS* backend_ = nullptr;
    size_t frameBytes_ = 0;
    std::vector<Delivery> deliveries_;
    std::function<void(const Delivery&)> hook_;
    LogCallback recordLog_ = nullptr;
};

struct Opened {
    int32_t result;
    uint32_t channels;
    uint32_t bits;
    uint32_t rate;
    uint32_t mask;
};

// Takes the DSP lock for the scope, as a host does around device
// operations.
class DspHold {
public:
    explicit DspHold(void* backend) : backend_(backend) {
        kvosoundbackend_lockDSP(backend_);
    }
    ~DspHold() { release(); }
    void release() {
        if (backend_) kvosoundbackend_unlockDSP(backend_);
        backend_ = nullptr;
    }
    DspHold(const DspHold&) = delete;
    DspHold& operator=(const DspHold&) = delete;

private:
    void* backend_;
};

class DeviceTest : public fake::EngineTest {
protected:
    void SetUp() override {
        mic = engine.addEndpoint({.id = kMicWide,
                                  .flow = eCapture,
                                  .name = std::wstring(L"Microphone")});
        ASSERT_EQ(kvosoundbackend_initialize(&backend, &host.callbacks()),
                  BACKEND_OK);
    }
    void TearDown() override {
        if (backend) {
            EXPECT_EQ(kvosoundbackend_finalize(backend), BACKEND_OK);
        }
        backend = nullptr;
        fake::EngineTest::TearDown();
    }

    Opened open(const char* id = kMic, uint32_t context = kContext,
                DeviceDirection direction = DEVICE_DIRECTION_CAPTURE) {
        Opened opened{};
        opened.channels = opened.bits = opened.rate = opened.mask = 0xEEEEEEEE;
        DspHold hold(backend);
        opened.result = kvosoundbackend_openDevice(
            backend, direction, id, context, &opened.channels, &opened.bits,
            &opened.rate, &opened.mask);
        return opened;
    }
    // Opens and starts the microphone; the host copies frames of
    // `frameBytes` bytes (the default mix: 2 x 32-bit float).
    void openAndStart(size_t frameBytes = 8) {
        Opened opened = open();
        ASSERT_EQ(opened.result, BACKEND_OK);
        host.watch(backend, frameBytes);
        ASSERT_EQ(start(), BACKEND_OK);
    }
    int32_t start(const char* id = kMic, uint32_t context = kContext,
                  DeviceDirection direction = DEVICE_DIRECTION_CAPTURE) {
        DspHold hold(backend);
        return kvosoundbackend_startDevice(backend, direction, id, context);
    }
    int32_t stop(const char* id = kMic, uint32_t context = kContext,
                 DeviceDirection direction = DEVICE_DIRECTION_CAPTURE) {
        DspHold hold(backend);
        return kvosoundbackend_stopDevice(backend, direction, id, context);
    }
    int32_t close(const char* id = kMic, uint32_t context = kContext,
                  DeviceDirection direction = DEVICE_DIRECTION_CAPTURE) {
        DspHold hold(backend);
        return kvosoundbackend_closeDevice(backend, direction, id, context);
    }
    int32_t waitClosed() { return kvosoundbackend_waitForClosedDevices(backend); }

    // Queues a packet on the microphone and signals its event.
    void deliver(fake::Endpoint::Packet packet) {
        mic->queuePacket(std::move(packet));
        mic->signalAudioEvent();
    }

    // The log lines of one source whose message starts with `prefix`.
    std::vector<test::LogLine> linesFrom(const std::string& source,
                                         const std::string& prefix) const {
        std::vector<test::LogLine> found;
        for (const test::LogLine& line : host.logsStartingWith(prefix))
            if (line.source == source) found.push_back(line);
        return found;
    }

    was::WAS* was() const { return static_cast<was::WAS*>(backend); }

    std::shared_ptr<fake::Endpoint> mic;
    DeviceHost host;
    void* backend = nullptr;
};

// `count` bytes counting up from `first`.
inline std::vector<BYTE> ramp(size_t count, BYTE first = 1) {
    std::vector<BYTE> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<BYTE>(first + i);
    return bytes;
}

}  // namespace devtest

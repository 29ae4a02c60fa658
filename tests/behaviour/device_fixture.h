// Shared set-up of the device, capture and teardown behaviour tests: a
// backend on the fake engine with one capture endpoint ("Microphone"), a
// host that records every capture callback beside the log lines and device
// events of test::HostRecorder, and the device operations wrapped in the
// DSP lock as a host calls them.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "fake/fake_fixture.h"
#include "sound_backend.h"
#include "support/callback_records.h"
#include "support/capture_stream.h"
#include "support/host_recorder.h"
#include "support/scope_exit.h"
#include "support/test_time.h"
#include "support/wait_limit.h"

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

// The backend a host's callbacks look at for the DSP lock count (-1 while
// none is watched).
class WatchedBackend {
public:
    void watch(void* backend) { backend_.store(static_cast<was::WAS*>(backend)); }
    int32_t dspLockCount() const {
        was::WAS* backend = backend_.load();
        return backend ? backend->dspLockCount() : -1;
    }

private:
    std::atomic<was::WAS*> backend_{nullptr};
};

// The capture callbacks a host saw, one `D` each, and waits on them.
template <class D>
class DeliveryRecords {
public:
    // Runs inside every capture callback, after it is recorded, on the
    // device thread and under the DSP lock.
    void onEachDelivery(std::function<void(const D&)> hook) {
        deliveries_.onEach(std::move(hook));
    }
    std::vector<D> deliveries() const { return deliveries_.all(); }
    size_t deliveryCount() const { return deliveries_.count(); }
    bool waitForDeliveries(size_t count, std::chrono::milliseconds timeout =
                                             test::kWaitLimit) {
        return deliveries_.waitFor(count, timeout);
    }

protected:
    test::CallbackRecords<D> deliveries_;
};

// test::HostRecorder plus the capture callback. hostContext stays the
// recorder, which is the first base of this class.
class DeviceHost : public test::HostRecorder, public DeliveryRecords<Delivery> {
public:
    DeviceHost() {
        callbacks().captureCallback = &DeviceHost::onCapture;
        recordLog_ = callbacks().logCallback;
        callbacks().logCallback = &DeviceHost::onLog;
    }

    // Set before a start: the backend (for its lock count) and the size of
    // one frame of the negotiated format (for the copy of each packet).
    void watch(void* backend, size_t frameBytes) {
        watchBackend(backend);
        frameBytes_.store(frameBytes);
    }
    void watchBackend(void* backend) { backend_.watch(backend); }

protected:
    WatchedBackend backend_;

private:
    // Records through test::HostRecorder, then wakes the waits on the
    // deliveries: a subclass's wait may look at the lines too.
    static void onLog(void* context, const char* source, const char* message,
                      LogLevel level) {
        auto* self = static_cast<DeviceHost*>(static_cast<test::HostRecorder*>(context));
        self->recordLog_(context, source, message, level);
        self->deliveries_.notify();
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
        delivery.dspLockCount = self->backend_.dspLockCount();
        if (capture->data) {
            const auto* data = static_cast<const BYTE*>(capture->data);
            delivery.bytes.assign(
                data, data + size_t(capture->frameCount) * self->frameBytes_.load());
        }
        self->deliveries_.add(delivery);
    }

    std::atomic<size_t> frameBytes_{0};
    LogCallback recordLog_ = nullptr;
};

// A call of a device loop's stream that fails, for a table of cases:
// whether the loop needs a packet queued to reach it (else it fails at its
// first call), the line it logs and the loop's result.
struct LoopFault {
    const char* name;
    fake::Call call;
    bool needsPacket;
    const char* line;
    int32_t code;
};

// What a start returns (startDevice, or associateAECDevice for an echo
// reference) when the loop fails at its first call: 0, or the loop's code
// when the loop failed before the start looked at the device thread's
// answer. Which of the two comes first is the machine's choice.
inline ::testing::AssertionResult startedOrFailedAtOnce(int32_t result, int32_t loopCode) {
    if (result == BACKEND_OK || result == loopCode) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "returned " << result << ", neither 0 nor the loop's " << loopCode;
}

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

// A backend on the fake engine, finalised before the engine's own checks,
// and the device operations wrapped in the DSP lock as a host calls them.
class BackendTest : public fake::EngineTest {
protected:
    void TearDown() override {
        finalize();
        fake::EngineTest::TearDown();
    }
    void initialize(SoundBackendCallbacks& callbacks) {
        ASSERT_EQ(kvosoundbackend_initialize(&backend, &callbacks), BACKEND_OK);
    }
    void finalize() {
        if (backend) {
            EXPECT_EQ(kvosoundbackend_finalize(backend), BACKEND_OK);
        }
        backend = nullptr;
    }

    // For a test whose callback hooks use the test's own locals: declared
    // after them (`auto finalizeFirst = finalizeOnExit();`), it finalises
    // the backend before those locals go.
    auto finalizeOnExit() {
        return test::ScopeExit([this] { finalize(); });
    }

    // The outputs start as 0xEEEEEEEE.
    Opened openDevice(DeviceDirection direction, const char* id,
                      uint32_t context) {
        Opened opened{};
        opened.channels = opened.bits = opened.rate = opened.mask = 0xEEEEEEEE;
        DspHold hold(backend);
        opened.result = kvosoundbackend_openDevice(
            backend, direction, id, context, &opened.channels, &opened.bits,
            &opened.rate, &opened.mask);
        return opened;
    }
    int32_t startDevice(DeviceDirection direction, const char* id,
                        uint32_t context) {
        DspHold hold(backend);
        return kvosoundbackend_startDevice(backend, direction, id, context);
    }
    int32_t stopDevice(DeviceDirection direction, const char* id,
                       uint32_t context) {
        DspHold hold(backend);
        return kvosoundbackend_stopDevice(backend, direction, id, context);
    }
    int32_t closeDevice(DeviceDirection direction, const char* id,
                        uint32_t context) {
        DspHold hold(backend);
        return kvosoundbackend_closeDevice(backend, direction, id, context);
    }
    int32_t waitClosed() { return kvosoundbackend_waitForClosedDevices(backend); }

    // The log lines of one source whose message starts with `prefix`.
    static std::vector<test::LogLine> linesFrom(const test::HostRecorder& host,
                                                const std::string& source,
                                                const std::string& prefix) {
        std::vector<test::LogLine> found;
        for (const test::LogLine& line : host.logsStartingWith(prefix))
            if (line.source == source) found.push_back(line);
        return found;
    }

    was::WAS* was() const { return static_cast<was::WAS*>(backend); }

    // Long waits time out and the clock moves only when the test says so.
    test::TestTime time;
    void* backend = nullptr;
};

class DeviceTest : public BackendTest {
protected:
    void SetUp() override {
        mic = engine.addEndpoint({.id = kMicWide,
                                  .flow = eCapture,
                                  .name = std::wstring(L"Microphone")});
        initialize(host.callbacks());
    }

    Opened open(const char* id = kMic, uint32_t context = kContext,
                DeviceDirection direction = DEVICE_DIRECTION_CAPTURE) {
        return openDevice(direction, id, context);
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
        return startDevice(direction, id, context);
    }
    int32_t stop(const char* id = kMic, uint32_t context = kContext,
                 DeviceDirection direction = DEVICE_DIRECTION_CAPTURE) {
        return stopDevice(direction, id, context);
    }
    int32_t close(const char* id = kMic, uint32_t context = kContext,
                  DeviceDirection direction = DEVICE_DIRECTION_CAPTURE) {
        return closeDevice(direction, id, context);
    }

    // Queues a packet on the microphone and signals its event.
    void deliver(fake::Endpoint::Packet packet) {
        mic->queuePacket(std::move(packet));
        mic->signalAudioEvent();
    }

    // The log lines of one source whose message starts with `prefix`.
    std::vector<test::LogLine> linesFrom(const std::string& source,
                                         const std::string& prefix) const {
        return BackendTest::linesFrom(host, source, prefix);
    }

    std::shared_ptr<fake::Endpoint> mic;
    DeviceHost host;
};

// `count` bytes counting up from `first`.
inline std::vector<BYTE> ramp(size_t count, BYTE first = 1) {
    std::vector<BYTE> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<BYTE>(first + i);
    return bytes;
}

}  // namespace devtest

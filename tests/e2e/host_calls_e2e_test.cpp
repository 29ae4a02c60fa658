// A host that calls back into the plug-in from inside the plug-in's own
// callbacks, on Wine's real WASAPI and the private PulseAudio server of
// scripts/audio-env.sh:
//
//   - its log callback stops and closes the device that the lines of
//     closeDevice are about, at closeDevice's first line and at the
//     deletion list's line naming the device;
//   - its event callback, told that a playback stream failed (the server
//     is killed under it), closes that device under the DSP lock and waits
//     for closed devices while another thread of the host finalizes;
//   - its capture callback closes its own device and waits for closed
//     devices, or finalizes.
//
// Each call the host makes returns a result code, nothing crashes, the
// device closed delivers nothing afterwards and finalize returns. A call
// that hangs ends the program through the watchdog (e2e_watchdog.h).
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "e2e/e2e_support.h"
#include "e2e/e2e_watchdog.h"

namespace {

using e2e::returnsWithin;
using e2e::StreamFormat;

constexpr uint32_t kContextId = 7301;
constexpr uint32_t kOtherContextId = 7302;
// The limit of every wait for something the plug-in or Wine does.
constexpr auto kLimit = std::chrono::seconds(20);

// What the host's callbacks saw, and what each of them does on top when
// the test sets its hook. The audio callbacks wake the waiters.
struct Host {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<uint64_t> captures{0}, spans{0};
    std::function<void(const char* source, const char* message)> onLog;
    std::function<void(const char* id)> onFailed;
    std::function<void(const char* id)> onCapture;

    void notify() {
        // A waiter between its test of the counts and its sleep holds the
        // mutex: this wake cannot fall in between.
        { std::lock_guard<std::mutex> guard(mutex); }
        changed.notify_all();
    }
    template <class Condition>
    bool waitUntil(Condition condition) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kLimit, condition);
    }
};

void onEvent(void* context, uint32_t kind, const char* id, uint32_t value) {
    auto* host = static_cast<Host*>(context);
    if (kind == DEVICE_EVENT_DEVICE_STATE_CHANGED &&
        value == DEVICE_STATE_VALUE_FORMAT_CHANGED && id && host->onFailed)
        host->onFailed(id);
}

void onLog(void* context, const char* source, const char* message, LogLevel) {
    auto* host = static_cast<Host*>(context);
    if (host->onLog) host->onLog(source ? source : "", message ? message : "");
}

int32_t onPlayback(void* context, const char*, AudioBufferRecord* record) {
    auto* host = static_cast<Host*>(context);
    ++host->spans;
    host->notify();
    return static_cast<int32_t>(record->frameCount);  // the silence given
}

void onCapture(void* context, const char* id, AudioBufferRecord*,
               AudioBufferRecord*) {
    auto* host = static_cast<Host*>(context);
    ++host->captures;
    if (host->onCapture) host->onCapture(id);
    host->notify();
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

class HostCallsBack : public e2e::PluginTest {
protected:
    // The test sets the hooks it needs, then calls begin(); the hooks stay
    // as they are while the backend lives.
    void begin() {
        ASSERT_EQ(initialize(&host_, onEvent, onPlayback, onCapture, onLog), BACKEND_OK);
    }
    void TearDown() override {
        if (backend_) finalizeWithin();
        clearHooks();
    }
    void clearHooks() {
        host_.onLog = nullptr;
        host_.onFailed = nullptr;
        host_.onCapture = nullptr;
    }

    void finalizeWithin() {
        int32_t result = BACKEND_UNKNOWN;
        returnsWithin("finalize", [&] { result = plugin_.finalize(backend_); });
        backend_ = nullptr;
        EXPECT_EQ(result, BACKEND_OK);
    }

    // Declared after the locals that a test's hooks refer to: finalizes
    // the backend, if it is still there, before they go.
    struct Finalizes {
        HostCallsBack* test;
        ~Finalizes() {
            if (test->backend_) test->finalizeWithin();
        }
    };

    // Opens and starts the endpoint named `name` under the DSP lock and
    // (unless told not to) waits for its first callbacks; its id, "" when
    // that failed.
    std::string openStreaming(DeviceDirection direction, const std::string& name,
                              uint32_t contextId, bool waitForAudio = true) {
        const std::string id = endpointId(direction, name);
        EXPECT_NE(id, "") << name;
        if (id.empty()) return id;
        StreamFormat format;
        EXPECT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
        int32_t result = open(direction, id, contextId, &format);
        if (result == BACKEND_OK)
            result = plugin_.startDevice(backend_, direction, id.c_str(), contextId);
        EXPECT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
        EXPECT_EQ(result, BACKEND_OK) << name;
        if (result != BACKEND_OK) return "";
        if (waitForAudio) {
            EXPECT_TRUE(streamsOn(direction)) << name << " does not stream";
        }
        return id;
    }

    // True once the flow of `direction` has had three more callbacks.
    bool streamsOn(DeviceDirection direction) {
        std::atomic<uint64_t>& count =
            direction == DEVICE_DIRECTION_CAPTURE ? host_.captures : host_.spans;
        const uint64_t from = count;
        return host_.waitUntil([&] { return count >= from + 3; });
    }

    // waitForClosedDevices under the watchdog.
    void expectClosedDevicesGone() {
        int32_t result = BACKEND_UNKNOWN;
        returnsWithin("waitForClosedDevices",
                      [&] { result = plugin_.waitForClosedDevices(backend_); });
        EXPECT_EQ(result, BACKEND_OK);
    }

    Host host_;
};

// The host closes a streaming device; its log callback, at the first line
// of that close that starts with `line`, stops and closes the same device
// (once, on the host's thread). What each of the three calls returns, per
// line and flow.
TEST_F(HostCallsBack, LogCallbackStopsAndClosesTheDeviceBeingClosed) {
    struct Row {
        const char* line;
        DeviceDirection direction;
        const std::string& endpoint;
        int32_t innerStop, innerClose, close;
    };
    // At closeDevice's first line the device is still open: the inner
    // calls close it and the host's own close finds it gone. Once the
    // deletion list has it, it is no longer open to anyone.
    const Row rows[] = {
        {"WAS::closeDevice-enter", DEVICE_DIRECTION_PLAYBACK, e2e::kSpeakers,
         BACKEND_OK, BACKEND_OK, BACKEND_DEVICE_NOT_OPEN},
        {"WAS::closeDevice-enter", DEVICE_DIRECTION_CAPTURE, e2e::kMicrophone,
         BACKEND_OK, BACKEND_OK, BACKEND_DEVICE_NOT_OPEN},
        {"DeviceDeleteList::queue_device_delete - enter: ",
         DEVICE_DIRECTION_PLAYBACK, e2e::kSpeakers, BACKEND_DEVICE_NOT_OPEN,
         BACKEND_DEVICE_NOT_OPEN, BACKEND_OK},
        {"DeviceDeleteList::queue_device_delete - enter: ",
         DEVICE_DIRECTION_CAPTURE, e2e::kMicrophone, BACKEND_DEVICE_NOT_OPEN,
         BACKEND_DEVICE_NOT_OPEN, BACKEND_OK},
    };
    const DWORD hostThread = GetCurrentThreadId();
    // Set and read on the host's thread only.
    const Row* current = nullptr;
    std::string id;
    bool fired = false;
    int32_t innerStop = BACKEND_UNKNOWN, innerClose = BACKEND_UNKNOWN;
    host_.onLog = [&](const char* source, const char* message) {
        if (GetCurrentThreadId() != hostThread || !current || fired) return;
        // The line is about the device: by its id as the source, or by its
        // name at the end of the message.
        const std::string text = message;
        const std::string& name = current->endpoint;
        const bool aboutIt =
            source == id ||
            (text.size() >= name.size() &&
             text.compare(text.size() - name.size(), std::string::npos, name) == 0);
        if (!startsWith(text, current->line) || !aboutIt) return;
        fired = true;
        innerStop = plugin_.stopDevice(backend_, current->direction, id.c_str(), kContextId);
        innerClose = plugin_.closeDevice(backend_, current->direction, id.c_str(), kContextId);
    };
    const Finalizes finalizes{this};
    ASSERT_NO_FATAL_FAILURE(begin());

    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.line) + " of " + row.endpoint);
        id = openStreaming(row.direction, row.endpoint, kContextId);
        ASSERT_NE(id, "");
        fired = false;
        innerStop = innerClose = BACKEND_UNKNOWN;
        int32_t close = BACKEND_UNKNOWN;
        EXPECT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
        current = &row;
        close = plugin_.closeDevice(backend_, row.direction, id.c_str(), kContextId);
        current = nullptr;
        // Closed once: the device is not open any more.
        EXPECT_EQ(plugin_.closeDevice(backend_, row.direction, id.c_str(), kContextId),
                  BACKEND_DEVICE_NOT_OPEN);
        EXPECT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
        expectClosedDevicesGone();
        EXPECT_TRUE(fired) << "no such line during closeDevice";
        EXPECT_EQ(innerStop, row.innerStop);
        EXPECT_EQ(innerClose, row.innerClose);
        EXPECT_EQ(close, row.close);
    }
    const uint64_t captures = host_.captures, spans = host_.spans;
    finalizeWithin();
    EXPECT_EQ(host_.captures, captures) << "capture after the device was gone";
    EXPECT_EQ(host_.spans, spans) << "playback after the device was gone";
}

// The capture callback of a streaming device calls, once, on the device's
// own thread: closeDevice for itself and then waitForClosedDevices (which
// could only return once this very callback had returned), or finalize
// (which waits for the device). Either is refused at once, with one line;
// the host then goes on as usual.
TEST_F(HostCallsBack, CaptureCallbackClosesItselfAndWaitsOrFinalizes) {
    struct Row {
        const char* name;
        bool closeItself;  // else: finalize
        const char* refusal;  // the one line the plug-in logs
    };
    const Row rows[] = {
        {"closes itself and waits", true,
         "waitForClosedDevices refused: it would wait for this thread"},
        {"finalizes", false, "finalize refused: called from a callback"},
    };
    // Set by the host's thread while no capture device is open.
    std::atomic<const Row*> current{nullptr};
    std::string id;
    std::atomic<bool> fired{false}, returned{false};
    int32_t close = BACKEND_UNKNOWN, call = BACKEND_UNKNOWN;
    ULONGLONG callMs = 0;
    host_.onCapture = [&](const char*) {
        const Row* row = current;
        if (!row || fired.exchange(true)) return;
        if (row->closeItself)
            close = plugin_.closeDevice(backend_, DEVICE_DIRECTION_CAPTURE, id.c_str(),
                                        kContextId);
        const ULONGLONG start = GetTickCount64();
        call = row->closeItself ? plugin_.waitForClosedDevices(backend_)
                                : plugin_.finalize(backend_);
        callMs = GetTickCount64() - start;
        returned = true;
    };
    std::atomic<int> refusals{0};
    host_.onLog = [&](const char* source, const char* message) {
        const Row* row = current;
        if (row && std::string(source) == "WAS" && std::string(message) == row->refusal)
            ++refusals;
    };
    const Finalizes finalizes{this};
    ASSERT_NO_FATAL_FAILURE(begin());

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fired = returned = false;
        refusals = 0;
        close = call = BACKEND_UNKNOWN;
        id = endpointId(DEVICE_DIRECTION_CAPTURE, e2e::kMicrophone);
        current = &row;
        ASSERT_EQ(openStreaming(DEVICE_DIRECTION_CAPTURE, e2e::kMicrophone, kContextId,
                                false),
                  id);
        if (!host_.waitUntil([&] { return returned.load(); })) {
            std::printf("watchdog: the capture callback that %s did not return "
                        "within %lld s\n",
                        row.name, static_cast<long long>(kLimit.count()));
            std::fflush(stdout);
            TerminateProcess(GetCurrentProcess(), 4);
        }
        current = nullptr;
        std::printf("capture callback that %s: returned %d after %llu ms\n", row.name,
                    call, callMs);
        EXPECT_EQ(call, BACKEND_CALL_OUT_OF_ORDER);
        EXPECT_EQ(refusals, 1);
        if (row.closeItself) {
            EXPECT_EQ(close, BACKEND_OK);
            // From the host's thread the wait sees the device gone.
            expectClosedDevicesGone();
            EXPECT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
            EXPECT_EQ(plugin_.closeDevice(backend_, DEVICE_DIRECTION_CAPTURE, id.c_str(),
                                          kContextId),
                      BACKEND_DEVICE_NOT_OPEN);
            EXPECT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
        } else {
            // The backend goes on: the device still streams.
            EXPECT_TRUE(streamsOn(DEVICE_DIRECTION_CAPTURE));
            EXPECT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
            stopAndClose(DEVICE_DIRECTION_CAPTURE, id, kContextId);
            EXPECT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
            expectClosedDevicesGone();
        }
    }
    const uint64_t captures = host_.captures;
    finalizeWithin();
    EXPECT_EQ(host_.captures, captures) << "capture after the device was gone";
}

// A playback stream fails (the server is killed under it). The event
// callback, told so, does what a host does: lockDSP, closeDevice,
// unlockDSP, waitForClosedDevices; meanwhile another thread of the host
// finalizes. The deletion worker is held in the host's log callback
// (after deleting another device) until finalize has had a second to
// begin, so that the worker is told to stop before it looks for the
// failed device. The callback's wait and finalize return.
TEST_F(HostCallsBack, EventCallbackClosesAFailedDeviceAndWaitsWhileTheHostFinalizes) {
    if (!std::getenv("WAS_AUDIO_CTL"))
        GTEST_SKIP() << "WAS_AUDIO_CTL is not set (scripts/audio-env.sh)";
    // The worker, once it has deleted Headset, waits in the log callback.
    was::Handle workerHeld(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    was::Handle workerGo(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> holdWorker{false};
    host_.onLog = [&](const char*, const char* message) {
        if (std::string(message) != "DeviceDeleteList::clear_queue - leave " ||
            !holdWorker.exchange(false))
            return;
        SetEvent(workerHeld.Get());
        WaitForSingleObject(workerGo.Get(), e2e::kWatchdogMs);
    };
    was::Handle closed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::string speakers;
    std::atomic<bool> handled{false}, waited{false};
    int32_t close = BACKEND_UNKNOWN, wait = BACKEND_UNKNOWN;
    host_.onFailed = [&](const char* id) {
        if (std::string(id) != speakers || handled.exchange(true)) return;
        EXPECT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
        close = plugin_.closeDevice(backend_, DEVICE_DIRECTION_PLAYBACK, id, kContextId);
        EXPECT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
        SetEvent(closed.Get());
        wait = plugin_.waitForClosedDevices(backend_);
        waited = true;
    };
    const Finalizes finalizes{this};
    // Before finalize, on every way out: the worker goes on.
    const struct Release {
        HANDLE go;
        ~Release() { SetEvent(go); }
    } release{workerGo.Get()};
    ASSERT_NO_FATAL_FAILURE(begin());

    speakers = openStreaming(DEVICE_DIRECTION_PLAYBACK, e2e::kSpeakers, kContextId);
    const std::string headset =
        openStreaming(DEVICE_DIRECTION_PLAYBACK, e2e::kHeadset, kOtherContextId);
    ASSERT_NE(speakers, "");
    ASSERT_NE(headset, "");
    holdWorker = true;
    EXPECT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
    stopAndClose(DEVICE_DIRECTION_PLAYBACK, headset, kOtherContextId);
    EXPECT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
    const bool held = WaitForSingleObject(workerHeld.Get(), e2e::kWatchdogMs) == WAIT_OBJECT_0;
    holdWorker = false;
    ASSERT_TRUE(held) << "the deletion worker logged no pass";

    e2e::ServerBack server{true};
    ASSERT_EQ(e2e::pulse("kill"), 0);
    const bool failed = WaitForSingleObject(closed.Get(), e2e::kWatchdogMs) == WAIT_OBJECT_0;
    EXPECT_TRUE(failed) << "no event (4, 8) for Speakers";
    int32_t finalized = BACKEND_UNKNOWN;
    const ULONGLONG start = GetTickCount64();
    returnsWithin("finalize while the event callback waits", [&] {
        struct Finalize {
            static DWORD WINAPI run(void* backend) {
                return static_cast<DWORD>(plugin_.finalize(backend));
            }
        };
        was::Handle finalizer(
            CreateThread(nullptr, 0, &Finalize::run, backend_, 0, nullptr));
        ASSERT_TRUE(finalizer);
        // Finalize cannot return before the event callback has: this wait
        // only gives it its time to begin.
        WaitForSingleObject(finalizer.Get(), 1000);
        SetEvent(workerGo.Get());
        WaitForSingleObject(finalizer.Get(), INFINITE);
        DWORD code = 0;
        GetExitCodeThread(finalizer.Get(), &code);
        finalized = static_cast<int32_t>(code);
    });
    backend_ = nullptr;
    std::printf("finalize while the event callback closed and waited: %llu ms\n",
                GetTickCount64() - start);
    EXPECT_EQ(finalized, BACKEND_OK);
    EXPECT_TRUE(waited || !failed);
    EXPECT_EQ(close, BACKEND_OK);
    EXPECT_EQ(wait, BACKEND_OK);

    // The tests after this one find the server and its endpoints again.
    ASSERT_EQ(server.start(), 0);
    clearHooks();
    ASSERT_NO_FATAL_FAILURE(begin());
    EXPECT_TRUE(e2e::pollUntil(
        [&] { return endpointId(DEVICE_DIRECTION_PLAYBACK, e2e::kSpeakers) != ""; }))
        << "Speakers is not back after the restart";
}

}  // namespace

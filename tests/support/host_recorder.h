// A host for behaviour tests: a SoundBackendCallbacks table whose callbacks
// record what the plug-in hands over (log lines, device events, with the
// thread each arrived on), and waits on those records that end on what the
// plug-in did, never on a clock.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sound_backend.h"

#include "support/callback_records.h"
#include "support/wait_limit.h"

namespace test {

struct LogLine {
    std::string source;  // "(null)" for a null source
    std::string message;
    int32_t level;
    DWORD threadId;
};

struct DeviceEvent {
    uint32_t kind;
    std::string id;
    uint32_t value;
    DWORD threadId;
    // The thread is left out of the comparison, so an expected event can be written down without
    // knowing which thread will deliver it.
    bool operator==(const DeviceEvent& other) const {
        return kind == other.kind && id == other.id && value == other.value;
    }
};

class HostRecorder {
public:
    HostRecorder() {
        callbacks_.hostContext = this;
        callbacks_.deviceEventCallback = &HostRecorder::onEvent;
        callbacks_.logCallback = &HostRecorder::onLog;
    }
    // A copy's table would still carry the address of the original, and its records would land
    // there.
    HostRecorder(const HostRecorder&) = delete;
    HostRecorder& operator=(const HostRecorder&) = delete;

    SoundBackendCallbacks& callbacks() { return callbacks_; }

    // Runs inside every deviceEventCallback, after the event is recorded.
    void onEachEvent(std::function<void(const DeviceEvent&)> hook) {
        events_.onEach(std::move(hook));
    }

    // Runs inside every logCallback, after the line is recorded.
    void onEachLog(std::function<void(const LogLine&)> hook) {
        logs_.onEach(std::move(hook));
    }

    std::vector<LogLine> logs() const { return logs_.all(); }
    std::vector<DeviceEvent> events() const { return events_.all(); }
    bool hasLog(const std::string& message, int32_t level = -1) const {
        for (const LogLine& line : logs())
            if (line.message == message && (level < 0 || line.level == level))
                return true;
        return false;
    }
    // Lines whose message starts with `prefix`.
    std::vector<LogLine> logsStartingWith(const std::string& prefix) const {
        std::vector<LogLine> found;
        for (const LogLine& line : logs())
            if (startsWith(line, prefix)) found.push_back(line);
        return found;
    }

    bool waitForEvents(size_t count,
                       std::chrono::milliseconds timeout = kWaitLimit) {
        return events_.waitFor(count, timeout);
    }
    bool waitForLog(const std::string& prefix,
                    std::chrono::milliseconds timeout = kWaitLimit) {
        return waitForLogs(prefix, 1, timeout);
    }
    // Until `count` lines start with `prefix`.
    bool waitForLogs(const std::string& prefix, size_t count,
                     std::chrono::milliseconds timeout = kWaitLimit) {
        return logs_.waitForMatching(
            count, [&](const LogLine& line) { return startsWith(line, prefix); },
            timeout);
    }

private:
    static bool startsWith(const LogLine& line, const std::string& prefix) {
        return line.message.rfind(prefix, 0) == 0;
    }
    static void onEvent(void* context, uint32_t kind, const char* id,
                        uint32_t value) {
        static_cast<HostRecorder*>(context)->events_.add(
            {kind, id ? id : "", value, GetCurrentThreadId()});
    }
    static void onLog(void* context, const char* source, const char* message,
                      int32_t level) {
        static_cast<HostRecorder*>(context)->logs_.add(
            {source ? source : "(null)", message ? message : "", level,
             GetCurrentThreadId()});
    }

    SoundBackendCallbacks callbacks_ = {};
    CallbackRecords<LogLine> logs_;
    CallbackRecords<DeviceEvent> events_;
};

}  // namespace test

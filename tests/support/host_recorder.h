// A host for behaviour tests: a SoundBackendCallbacks table whose callbacks
// record what the plug-in hands over (log lines, device events, with the
// thread each arrived on), and waits on those records that end on what the
// plug-in did, never on a clock.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sound_backend.h"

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
    HostRecorder(const HostRecorder&) = delete;
    HostRecorder& operator=(const HostRecorder&) = delete;

    SoundBackendCallbacks& callbacks() { return callbacks_; }

    // Runs inside every deviceEventCallback, after the event is recorded.
    void onEachEvent(std::function<void(const DeviceEvent&)> hook) {
        std::lock_guard<std::mutex> guard(mutex_);
        eventHook_ = std::move(hook);
    }

    // Runs inside every logCallback, after the line is recorded.
    void onEachLog(std::function<void(const LogLine&)> hook) {
        std::lock_guard<std::mutex> guard(mutex_);
        logHook_ = std::move(hook);
    }

    std::vector<LogLine> logs() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return logs_;
    }
    std::vector<DeviceEvent> events() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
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
            if (line.message.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }

    bool waitForEvents(size_t count,
                       std::chrono::milliseconds timeout = kWaitLimit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return events_.size() >= count; });
    }
    bool waitForLog(const std::string& prefix,
                    std::chrono::milliseconds timeout = kWaitLimit) {
        return waitForLogs(prefix, 1, timeout);
    }
    // Until `count` lines start with `prefix`.
    bool waitForLogs(const std::string& prefix, size_t count,
                     std::chrono::milliseconds timeout = kWaitLimit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            size_t found = 0;
            for (const LogLine& line : logs_)
                found += line.message.rfind(prefix, 0) == 0;
            return found >= count;
        });
    }

private:
    static void onEvent(void* context, uint32_t kind, const char* id,
                        uint32_t value) {
        auto* self = static_cast<HostRecorder*>(context);
        DeviceEvent event{kind, id ? id : "", value, GetCurrentThreadId()};
        std::function<void(const DeviceEvent&)> hook;
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->events_.push_back(event);
            hook = self->eventHook_;
        }
        self->changed_.notify_all();
        if (hook) hook(event);
    }
    static void onLog(void* context, const char* source, const char* message,
                      int32_t level) {
        auto* self = static_cast<HostRecorder*>(context);
        const LogLine line{source ? source : "(null)", message ? message : "",
                           level, GetCurrentThreadId()};
        std::function<void(const LogLine&)> hook;
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->logs_.push_back(line);
            hook = self->logHook_;
        }
        self->changed_.notify_all();
        if (hook) hook(line);
    }

    SoundBackendCallbacks callbacks_ = {};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LogLine> logs_;
    std::vector<DeviceEvent> events_;
    std::function<void(const DeviceEvent&)> eventHook_;
    std::function<void(const LogLine&)> logHook_;
};

}  // namespace test

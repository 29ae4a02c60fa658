// The plug-in as a host sees it: the library loaded by name, its fifteen
// entry points resolved with GetProcAddress, and a backend wrapper that
// owns one backend object from kvosoundbackend_initialize to
// kvosoundbackend_finalize.
//
// Threads: Plugin and Backend are used from the tool's main thread. The
// plug-in calls HostCallbacks from its own threads (device events from its
// event thread, audio from device threads, log lines from any thread);
// every callback is caught here, so that no exception goes back into the
// plug-in.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sound_backend.h"

namespace refhost {

// One member per entry point, named as in the host header's
// SOUND_BACKEND_ENTRY_POINTS.
struct EntryPoints {
#define REFHOST_DECLARE(name, ret, params) \
    PFN_kvosoundbackend_##name name = nullptr;
    SOUND_BACKEND_ENTRY_POINTS(REFHOST_DECLARE)
#undef REFHOST_DECLARE
};

inline constexpr const wchar_t* kPluginFileName =
    L"windowsaudiosession_win64.dll";

// The loaded library. Owns the module handle; FreeLibrary at destruction.
class Plugin {
public:
    Plugin() = default;
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Loads `path` (a bare file name is searched for as LoadLibrary does:
    // the tool's own folder first) and resolves every entry point. On
    // failure `error` holds one line naming what went wrong.
    bool load(const std::wstring& path, std::string& error);

    const EntryPoints& api() const { return api_; }
    // The full path of the loaded library (UTF-8).
    std::string path() const;

    // The static name of a result code ("GETTING_AUDIOENDPOINTS").
    std::string codeName(int32_t code) const;
    // "-101 GETTING_AUDIOENDPOINTS".
    std::string describe(int32_t code) const;

private:
    HMODULE module_ = nullptr;
    EntryPoints api_;
};

// One endpoint as the tool keeps it.
struct Endpoint {
    std::string id;
    std::string name;
};

// Reads a record the plug-in filled. The texts are taken up to their NUL
// (never past the field); `problem` is set when the length bytes or the
// reserved bytes disagree with the record.
Endpoint endpointFromRecord(const SoundDeviceInfo& record,
                            std::string& problem);

const char* directionName(DeviceDirection direction);  // "playback"/"capture"
const char* logLevelName(LogLevel level);              // "Debug" ...

// What a command does with the plug-in's callbacks. The defaults ignore
// device events, produce no playback frames and drop capture packets.
// Called on the plug-in's threads; an exception thrown here is caught and
// reported, never passed back to the plug-in.
class HostCallbacks {
public:
    virtual ~HostCallbacks() = default;
    virtual void deviceEvent(uint32_t kind, const char* deviceId,
                             uint32_t value);
    // Returns the frames written from the start of record.data.
    virtual int32_t playback(const char* deviceId, AudioBufferRecord& record);
    virtual void capture(const char* deviceId, const AudioBufferRecord& capture,
                         const AudioBufferRecord* echo);
};

// Backend options.
struct BackendOptions {
    // Log lines at or below this level go to standard error; below 0 means
    // the table carries no log callback at all.
    int logLevel = LOG_LEVEL_ERROR;
    // Whether the table carries a deviceEventCallback.
    bool deviceEvents = false;
};

// Owns one backend object. The callback table lives in this object, which
// neither moves nor copies, so it stays valid until finalize has returned.
class Backend {
public:
    Backend(const Plugin& plugin, HostCallbacks& callbacks,
            const BackendOptions& options);
    ~Backend();  // finalizes
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    int32_t initialize();
    int32_t finalize();
    void* handle() const { return backend_; }
    const Plugin& plugin() const { return plugin_; }
    const EntryPoints& api() const { return plugin_.api(); }

    // All active endpoints of one direction, in the plug-in's order. Any
    // inconsistency of a record is reported on standard error.
    int32_t enumDevices(DeviceDirection direction,
                        std::vector<Endpoint>& endpoints);
    int32_t defaultDevice(DeviceDirection direction, Endpoint& endpoint);

    // Callbacks that threw (reported once each on standard error).
    uint32_t callbackFailures() const { return callbackFailures_.load(); }

private:
    static void onDeviceEvent(void* context, uint32_t kind,
                              const char* deviceId, uint32_t value);
    static int32_t onPlayback(void* context, const char* deviceId,
                              AudioBufferRecord* record);
    static void onCapture(void* context, const char* deviceId,
                          AudioBufferRecord* capture, AudioBufferRecord* echo);
    static void onLog(void* context, const char* source, const char* message,
                      LogLevel level);
    void callbackFailed(const char* which) noexcept;

    const Plugin& plugin_;
    HostCallbacks& callbacks_;
    BackendOptions options_;
    SoundBackendCallbacks table_{};
    void* backend_ = nullptr;
    std::atomic<uint32_t> callbackFailures_{0};
};

// Holds the backend's DSP lock for a scope.
class DspLock {
public:
    explicit DspLock(Backend& backend) : backend_(backend) {
        backend_.api().lockDSP(backend_.handle());
    }
    ~DspLock() { backend_.api().unlockDSP(backend_.handle()); }
    DspLock(const DspLock&) = delete;
    DspLock& operator=(const DspLock&) = delete;

private:
    Backend& backend_;
};

}  // namespace refhost

// The plug-in as a host drives it: the host's callbacks, and a backend with
// the device operations under the DSP lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "sound_backend.h"
#include "stream.h"

namespace fakebench {

struct Host {
    std::vector<Stream*> streams;  // by context id - 1
    std::atomic<int> errors{0};
};

// The host's log callback: the first 20 errors go to standard error.
void onLog(void* context, const char* source, const char* message, LogLevel level);

// A backend on the current fake engine, and the device operations as a
// host calls them: under the DSP lock.
class Plugin {
public:
    explicit Plugin(Host& host);
    ~Plugin() {
        if (backend_) kvosoundbackend_finalize(backend_);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    void* backend() const { return backend_; }

    // Opens and starts; false (with a line) when either fails.
    bool openAndStart(Stream& s) {
        Hold hold(backend_);
        uint32_t channels = 0, bits = 0, rate = 0, mask = 0;
        int32_t code = kvosoundbackend_openDevice(backend_, direction(s), s.idUtf8.c_str(),
                                                  s.contextId, &channels, &bits, &rate, &mask);
        if (code == BACKEND_OK && (channels != kChannels || bits != 32)) code = BACKEND_UNKNOWN;
        if (code == BACKEND_OK)
            code = kvosoundbackend_startDevice(backend_, direction(s), s.idUtf8.c_str(), s.contextId);
        return check("open and start", code);
    }
    void stopAndClose(Stream& s) {
        if (!backend_) return;
        Hold hold(backend_);
        kvosoundbackend_stopDevice(backend_, direction(s), s.idUtf8.c_str(), s.contextId);
        kvosoundbackend_closeDevice(backend_, direction(s), s.idUtf8.c_str(), s.contextId);
    }

    static DeviceDirection direction(const Stream& s) {
        return s.flow == Flow::Capture ? DEVICE_DIRECTION_CAPTURE : DEVICE_DIRECTION_PLAYBACK;
    }
    static bool check(const char* what, int32_t code) {
        if (code == BACKEND_OK) return true;
        std::fprintf(stderr, "wasbench_fake: %s failed: %d %s\n", what, static_cast<int>(code),
                     kvosoundbackend_getErrorString(code, nullptr));
        return false;
    }

    // The DSP lock for a scope.
    class Hold {
    public:
        explicit Hold(void* backend) : backend_(backend) { kvosoundbackend_lockDSP(backend_); }
        ~Hold() { kvosoundbackend_unlockDSP(backend_); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        void* backend_;
    };

private:
    SoundBackendCallbacks callbacks_{};
    void* backend_ = nullptr;
};

}  // namespace fakebench

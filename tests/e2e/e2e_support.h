// The end-to-end tests' view of the plug-in: the DLL loaded by name with
// LoadLibrary and its entry points resolved with GetProcAddress, exactly as
// a host does (test::Plugin), a fixture around it, and the names of the
// virtual devices that scripts/audio-env.sh creates on its private
// PulseAudio server.
#pragma once

#include <windows.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/e2e_signal.h"
#include "sound_backend.h"
#include "support/plugin_loader.h"

namespace e2e {

// Descriptions of the virtual devices (scripts/audio-env.sh makes them).
// Wine lists each sink as a render endpoint and its monitor as a capture
// endpoint "Monitor of <description>".
inline const std::string kSpeakers = "Speakers";
inline const std::string kHeadset = "Headset";
inline const std::string kMicrophone = "Microphone";
// "Haut-parleurs_Ü_€" in UTF-8.
inline const std::string kNonAscii = "Haut-parleurs_\xC3\x9C_\xE2\x82\xAC";
inline std::string monitorOf(const std::string& sink) {
    return "Monitor of " + sink;
}

// True inside the environment of scripts/audio-env.sh.
inline bool inAudioEnvironment() {
    const char* flag = std::getenv("WAS_AUDIO_ENV");
    return flag && std::string(flag) == "1";
}

// The sink description that is longer than a device record holds.
inline std::string longDescription() {
    const char* text = std::getenv("WAS_AUDIO_LONG_DESCRIPTION");
    return text ? text : std::string();
}

using Plugin = test::Plugin;

// A log callback that keeps the plug-in's errors: each line of level 0 or
// 1 as "SOURCE: MESSAGE" in the host's `errors`, under its `mutex`.
template <class Host>
void keepErrors(void* context, const char* source, const char* message, LogLevel level) {
    if (level > LOG_LEVEL_ERROR) return;
    auto* host = static_cast<Host*>(context);
    std::lock_guard<std::mutex> guard(host->mutex);
    host->errors.push_back(std::string(source ? source : "(null)") + ": " +
                           (message ? message : ""));
}

inline void collect(const SoundDeviceInfo* device, void* context) {
    static_cast<std::vector<SoundDeviceInfo>*>(context)->push_back(*device);
}

// The fixture of the end-to-end tests: the DLL loaded once per suite, a
// backend of the test's own, and the device operations as the tests call
// them (the caller holds the DSP lock where it is needed).
class PluginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (inAudioEnvironment()) loadError_ = plugin_.load();
    }
    static void TearDownTestSuite() { plugin_.unload(); }

    void SetUp() override { prepare(); }
    void TearDown() override {
        if (backend_) {
            EXPECT_EQ(plugin_.finalize(backend_), BACKEND_OK);
        }
        backend_ = nullptr;
    }

    // Skips outside the audio environment and, given a Unix program by its
    // Z: path, without it (`package` names what installs it); fails when
    // the DLL did not load.
    void prepare(const wchar_t* program = nullptr, const char* name = nullptr,
                 const char* package = nullptr) {
        if (!inAudioEnvironment()) {
            GTEST_SKIP() << "needs the audio environment of scripts/audio-env.sh";
        }
        if (program && GetFileAttributesW(program) == INVALID_FILE_ATTRIBUTES) {
            GTEST_SKIP() << name << " (" << package << ") is not installed";
        }
        ASSERT_EQ(loadError_, "");
    }

    // Initialises the test's backend with `host` as the callbacks' context
    // and these hooks (nullptr: none; each has a type of its own, so that
    // they cannot be given in the wrong order).
    int32_t initialize(void* host, DeviceEventCallback onEvent, PlaybackCallback onPlayback,
                       CaptureCallback onCapture, LogCallback onLog) {
        callbacks_ = {host, onEvent, onPlayback, onCapture, onLog};
        return plugin_.initialize(&backend_, &callbacks_);
    }

    // The id of the endpoint of `direction` named `name`; "" if none.
    std::string endpointId(DeviceDirection direction, const std::string& name) {
        std::vector<SoundDeviceInfo> endpoints;
        plugin_.enumDevices(backend_, direction, collect, &endpoints);
        for (const SoundDeviceInfo& d : endpoints)
            if (std::string(d.name) == name) return d.id;
        return "";
    }

    int32_t open(DeviceDirection direction, const std::string& id,
                 uint32_t contextId, StreamFormat* format) {
        return plugin_.openDevice(backend_, direction, id.c_str(), contextId,
                                  &format->channels, &format->bits,
                                  &format->rate, &format->mask);
    }
    void expectStopped(DeviceDirection direction, const std::string& id,
                       uint32_t contextId) {
        EXPECT_EQ(plugin_.stopDevice(backend_, direction, id.c_str(), contextId),
                  BACKEND_OK);
    }
    void expectClosed(DeviceDirection direction, const std::string& id,
                      uint32_t contextId) {
        EXPECT_EQ(plugin_.closeDevice(backend_, direction, id.c_str(), contextId),
                  BACKEND_OK);
    }
    void stopAndClose(DeviceDirection direction, const std::string& id,
                      uint32_t contextId) {
        expectStopped(direction, id, contextId);
        expectClosed(direction, id, contextId);
    }

    inline static Plugin plugin_;
    inline static std::string loadError_;
    SoundBackendCallbacks callbacks_{};
    void* backend_ = nullptr;
};

// Sends what the process writes to standard error (C runtime descriptor 2,
// which the DLL shares with the test program) to a temporary file while it
// lives; text() returns what was written so far.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        wchar_t folder[MAX_PATH];
        wchar_t path[MAX_PATH];
        if (!GetTempPathW(MAX_PATH, folder) ||
            !GetTempFileNameW(folder, L"err", 0, path))
            return;
        path_ = path;
        file_ = _wfopen(path, L"w+b");
        if (!file_) return;
        saved_ = _dup(2);
        if (saved_ < 0 || _dup2(_fileno(file_), 2) != 0) restore();
    }
    ~StderrCapture() {
        restore();
        if (file_) std::fclose(file_);
        if (!path_.empty()) DeleteFileW(path_.c_str());
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    bool active() const { return saved_ >= 0; }

    std::string text() {
        std::fflush(stderr);
        if (!file_) return {};
        std::string all;
        std::fseek(file_, 0, SEEK_SET);
        char chunk[512];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file_)) > 0)
            all.append(chunk, got);
        return all;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            _dup2(saved_, 2);
            _close(saved_);
            saved_ = -1;
        }
    }

    std::wstring path_;
    FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace e2e

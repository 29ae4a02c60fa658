// The end-to-end tests' view of the plug-in: the DLL loaded by name with
// LoadLibrary and its entry points resolved with GetProcAddress, exactly as
// a host does, plus the names of the virtual devices that
// scripts/audio-env.sh creates on its private PulseAudio server.
#pragma once

#include <windows.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "plugin/sound_backend.h"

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

// The fifteen entry points of one loaded copy of the DLL.
struct Plugin {
    HMODULE module = nullptr;
    PFN_kvosoundbackend_isSupported isSupported = nullptr;
    PFN_kvosoundbackend_getInfo getInfo = nullptr;
    PFN_kvosoundbackend_getErrorString getErrorString = nullptr;
    PFN_kvosoundbackend_initialize initialize = nullptr;
    PFN_kvosoundbackend_finalize finalize = nullptr;
    PFN_kvosoundbackend_lockDSP lockDSP = nullptr;
    PFN_kvosoundbackend_unlockDSP unlockDSP = nullptr;
    PFN_kvosoundbackend_enumDevices enumDevices = nullptr;
    PFN_kvosoundbackend_getDefaultDevice getDefaultDevice = nullptr;
    PFN_kvosoundbackend_openDevice openDevice = nullptr;
    PFN_kvosoundbackend_closeDevice closeDevice = nullptr;
    PFN_kvosoundbackend_startDevice startDevice = nullptr;
    PFN_kvosoundbackend_stopDevice stopDevice = nullptr;
    PFN_kvosoundbackend_associateAECDevice associateAECDevice = nullptr;
    PFN_kvosoundbackend_waitForClosedDevices waitForClosedDevices = nullptr;

    // Loads the DLL by name (the loader finds it beside the test program)
    // and resolves every name; returns what is missing, empty on success.
    std::string load() {
        module = LoadLibraryW(L"windowsaudiosession_win64.dll");
        if (!module) {
            return "LoadLibrary(windowsaudiosession_win64.dll) failed, error " +
                   std::to_string(GetLastError());
        }
        std::string missing;
        resolve(isSupported, "kvosoundbackend_isSupported", missing);
        resolve(getInfo, "kvosoundbackend_getInfo", missing);
        resolve(getErrorString, "kvosoundbackend_getErrorString", missing);
        resolve(initialize, "kvosoundbackend_initialize", missing);
        resolve(finalize, "kvosoundbackend_finalize", missing);
        resolve(lockDSP, "kvosoundbackend_lockDSP", missing);
        resolve(unlockDSP, "kvosoundbackend_unlockDSP", missing);
        resolve(enumDevices, "kvosoundbackend_enumDevices", missing);
        resolve(getDefaultDevice, "kvosoundbackend_getDefaultDevice", missing);
        resolve(openDevice, "kvosoundbackend_openDevice", missing);
        resolve(closeDevice, "kvosoundbackend_closeDevice", missing);
        resolve(startDevice, "kvosoundbackend_startDevice", missing);
        resolve(stopDevice, "kvosoundbackend_stopDevice", missing);
        resolve(associateAECDevice, "kvosoundbackend_associateAECDevice",
                missing);
        resolve(waitForClosedDevices, "kvosoundbackend_waitForClosedDevices",
                missing);
        return missing;
    }

    void unload() {
        if (module) FreeLibrary(module);
        module = nullptr;
    }

private:
    template <typename Fn>
    void resolve(Fn& fn, const char* name, std::string& missing) {
        fn = reinterpret_cast<Fn>(
            reinterpret_cast<void*>(GetProcAddress(module, name)));
        if (!fn) missing += std::string(missing.empty() ? "" : ", ") + name;
    }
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

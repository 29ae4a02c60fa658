// The plug-in as a host sees it: the DLL loaded by name with LoadLibrary
// (the loader finds it beside the test program) and its fifteen entry
// points resolved with GetProcAddress.
#pragma once

#include <windows.h>

#include <string>

#include "sound_backend.h"

namespace test {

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

    // Loads the DLL and resolves every name; returns what failed (the
    // LoadLibrary error or the names that are missing), empty on success.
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

}  // namespace test

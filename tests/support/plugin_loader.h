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
#define TEST_PLUGIN_MEMBER(name, ret, params) \
    PFN_kvosoundbackend_##name name = nullptr;
    SOUND_BACKEND_ENTRY_POINTS(TEST_PLUGIN_MEMBER)
#undef TEST_PLUGIN_MEMBER

    // Loads the DLL and resolves every name; returns what failed (the
    // LoadLibrary error or the names that are missing), empty on success.
    std::string load() {
        module = LoadLibraryW(L"windowsaudiosession_win64.dll");
        if (!module) {
            return "LoadLibrary(windowsaudiosession_win64.dll) failed, error " +
                   std::to_string(GetLastError());
        }
        std::string missing;
#define TEST_PLUGIN_RESOLVE(name, ret, params) \
    resolve(name, "kvosoundbackend_" #name, missing);
        SOUND_BACKEND_ENTRY_POINTS(TEST_PLUGIN_RESOLVE)
#undef TEST_PLUGIN_RESOLVE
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

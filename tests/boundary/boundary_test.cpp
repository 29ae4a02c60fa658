// The built DLL as a host sees it: loaded by name with LoadLibrary, its
// entry points resolved with GetProcAddress, its records and the calls
// that need no device.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sound_backend.h"
#include "support/plugin_loader.h"
#include "support/wait_limit.h"

namespace {

// Checks the plugin DLL from the outside, through its mapped image and its resolved entry points.
// One fixture loads the DLL for each test and unloads it afterwards; a second builds on it by
// creating a backend before the test and finalizing it before the unload. The early tests read the
// export and import tables and the resources straight from memory, and the later ones call the
// entry points and compare return codes. Calls that a backend logs reach the test through a
// callback that stores them under a mutex.
constexpr const char* kEntryPoints[] = {
    "kvosoundbackend_associateAECDevice", "kvosoundbackend_closeDevice",
    "kvosoundbackend_enumDevices",        "kvosoundbackend_finalize",
    "kvosoundbackend_getDefaultDevice",   "kvosoundbackend_getErrorString",
    "kvosoundbackend_getInfo",            "kvosoundbackend_initialize",
    "kvosoundbackend_isSupported",        "kvosoundbackend_lockDSP",
    "kvosoundbackend_openDevice",         "kvosoundbackend_startDevice",
    "kvosoundbackend_stopDevice",         "kvosoundbackend_unlockDSP",
    "kvosoundbackend_waitForClosedDevices",
};

using test::Plugin;

class Boundary : public ::testing::Test {
public:
    // The DLL must load; a missing entry point shows in the test that
    // checks the exports.
    void SetUp() override {
        // The error text is kept for the failure message; only a null module stops the test here.
        const std::string failed = p.load();
        ASSERT_NE(p.module, nullptr) << failed;
    }
    // GoogleTest runs this even after a fatal failure in SetUp, so unload also follows a load that
    // failed.
    void TearDown() override { p.unload(); }

    // Parses the loaded image's data directory `index`.
    template <class T>
    const T* directory(int index) const {
        // A module handle is the address where the image is mapped, so a relative virtual address
        // can be added to it directly, without the section lookup a file on disk would need.
        auto base = reinterpret_cast<const BYTE*>(p.module);
        auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[index];
        // A zero address means the image has no such directory; without this check the caller
        // would get the DOS header cast to T.
        if (entry.VirtualAddress == 0) return nullptr;
        return reinterpret_cast<const T*>(base + entry.VirtualAddress);
    }
    const char* at(DWORD rva) const {
        return reinterpret_cast<const char*>(p.module) + rva;
    }

    Plugin p;
};

TEST_F(Boundary, ExportsExactlyTheFifteenEntryPoints) {
    auto exports = directory<IMAGE_EXPORT_DIRECTORY>(IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_NE(exports, nullptr);
    auto names = reinterpret_cast<const DWORD*>(at(exports->AddressOfNames));
    std::vector<std::string> exported;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) exported.push_back(at(names[i]));
    // The comparison below is element by element, so kEntryPoints must stay in alphabetical order
    // when a name is added.
    std::sort(exported.begin(), exported.end());
    std::vector<std::string> expected(std::begin(kEntryPoints), std::end(kEntryPoints));
    EXPECT_EQ(exported, expected);
    // This counts the slots of the address table, so an extra function exported by ordinal alone
    // fails here although the names match.
    EXPECT_EQ(exports->NumberOfFunctions, 15u);
    for (const char* name : kEntryPoints)
        EXPECT_NE(GetProcAddress(p.module, name), nullptr) << name;
}

TEST_F(Boundary, ImportsOnlyWindowsSystemLibraries) {
    // Keep these in lower case, because each imported name is lowered before the lookup.
    const std::set<std::string> system = {
        "kernel32.dll", "msvcrt.dll", "ole32.dll", "avrt.dll", "user32.dll",
        "advapi32.dll", "oleaut32.dll", "ucrtbase.dll"};
    auto imports =
        directory<IMAGE_IMPORT_DESCRIPTOR>(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(imports, nullptr);
    int count = 0;
    // The import table stores no length; a descriptor whose Name is zero ends it.
    for (auto d = imports; d->Name != 0; ++d, ++count) {
        std::string name = at(d->Name);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // rfind with position 0 can match only at the start, which makes it a prefix test for the
        // API set libraries.
        EXPECT_TRUE(system.count(name) || name.rfind("api-ms-win-", 0) == 0)
            << "imports " << name;
    }
    // Without this, an empty table would pass, since the loop would check nothing.
    EXPECT_GT(count, 0);
}

TEST_F(Boundary, CarriesAVersionResource) {
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(p.module, path, MAX_PATH), 0u);
    HRSRC version = FindResourceW(p.module, MAKEINTRESOURCEW(1),
                                  MAKEINTRESOURCEW(16) /* RT_VERSION */);
    ASSERT_NE(version, nullptr);
    EXPECT_GT(SizeofResource(p.module, version), 0u);
}

TEST_F(Boundary, InfoRecordIsStatic) {
    const SoundBackendInfo* info = p.getInfo();
    ASSERT_NE(info, nullptr);
    // Compares addresses, not contents: both calls must return the same record.
    EXPECT_EQ(info, p.getInfo());
    EXPECT_EQ(info->apiVersion, 1);
    EXPECT_EQ(info->reserved0, 0);
    EXPECT_STREQ(info->name, "Windows Audio Session");
    EXPECT_EQ(info->priority, 100);
    EXPECT_EQ(info->reserved1, 0);
    // Read as 64-bit integers the numbers are the same.
    int64_t first, second;
    // Each 8-byte read spans a 32-bit number and the reserved field after it. On little-endian
    // Windows the reserved half is the upper one, so 100 followed by 0 reads as 100, while a
    // reserved 1 would add 4294967296.
    std::memcpy(&first, reinterpret_cast<const char*>(info), 8);
    std::memcpy(&second, reinterpret_cast<const char*>(info) + 16, 8);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 100);
}

TEST_F(Boundary, ErrorStringStoresAndReturnsTheStaticName) {
    const char* text = nullptr;
    const char* returned = p.getErrorString(0, &text);
    // On char pointers EXPECT_EQ compares addresses, so the stored and the returned pointer must
    // be the same one.
    EXPECT_EQ(returned, text);
    EXPECT_STREQ(text, "OK");
    EXPECT_STREQ(p.getErrorString(-1, &text), "unknown error");
    EXPECT_STREQ(p.getErrorString(-120, nullptr), "DEVICE_ALREADY_OPEN");
}

TEST_F(Boundary, IsSupportedOnThisSystem) { EXPECT_EQ(p.isSupported(), 0); }

TEST_F(Boundary, InitializeRefusesNullArguments) {
    SoundBackendCallbacks callbacks = {};
    EXPECT_EQ(p.initialize(nullptr, &callbacks), BACKEND_INIT_WAS_IMPL);
    // Starts as a non-null dummy, so the null check below proves that the refused call cleared it.
    void* backend = reinterpret_cast<void*>(1);
    EXPECT_EQ(p.initialize(&backend, nullptr), BACKEND_INIT_WAS_IMPL);
    EXPECT_EQ(backend, nullptr);
    EXPECT_EQ(p.finalize(nullptr), 0);
}

// Holds its own copies of the text, so a line stays readable after the callback has returned.
struct LogLine {
    std::string source;
    std::string message;
    int32_t level;
};

struct Log {
    std::mutex mutex;
    std::vector<LogLine> lines;
    static void callback(void* context, const char* source, const char* message,
                         int32_t level) {
        auto* log = static_cast<Log*>(context);
        std::lock_guard<std::mutex> guard(log->mutex);
        // Only the source may be null; a null message would be undefined behaviour when the string
        // is built.
        log->lines.push_back({source ? source : "(null)", message, level});
    }
};

class BoundaryBackend : public Boundary {
public:
    void SetUp() override {
        Boundary::SetUp();
        // The log is a member of the fixture, so it outlives the backend, which TearDown
        // finalizes.
        callbacks.hostContext = &log;
        callbacks.logCallback = &Log::callback;
        ASSERT_EQ(p.initialize(&backend, &callbacks), 0);
        ASSERT_NE(backend, nullptr);
    }
    void TearDown() override {
        // Stays null when initialize was not reached or gave no backend. Finalizing has to come
        // before the base TearDown, which unloads the code it runs.
        if (backend) {
            EXPECT_EQ(p.finalize(backend), 0);
        }
        Boundary::TearDown();
    }
    SoundBackendCallbacks callbacks = {};
    Log log;
    void* backend = nullptr;
};

TEST_F(BoundaryBackend, DspLockIsRecursiveAndUnlockWithoutLockIsHarmless) {
    EXPECT_EQ(p.unlockDSP(backend), 0);
    EXPECT_EQ(p.lockDSP(backend), 0);
    EXPECT_EQ(p.lockDSP(backend), 0);
    EXPECT_EQ(p.unlockDSP(backend), 0);
    EXPECT_EQ(p.unlockDSP(backend), 0);
    // The third unlock for two locks: the surplus one must return 0 and leave the lock usable.
    EXPECT_EQ(p.unlockDSP(backend), 0);
    // Still free for another thread.
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* self) -> DWORD {
            // A second thread is needed because a recursive lock would let this thread in even if
            // it still held it.
            auto* test = static_cast<BoundaryBackend*>(self);
            test->p.lockDSP(test->backend);
            test->p.unlockDSP(test->backend);
            return 0;
        },
        this, 0, nullptr);
    // The limit turns a lock that was never released into a failed check instead of an endless
    // wait.
    EXPECT_EQ(WaitForSingleObject(thread, test::kWaitLimitMs), WAIT_OBJECT_0);
    CloseHandle(thread);
}

TEST_F(BoundaryBackend, DeviceOperationsCheckDirectionThenLockThenArguments) {
    uint32_t a = 0, b = 0, c = 0, d = 0;
    // Direction first, even without the lock.
    EXPECT_EQ(p.openDevice(backend, 3, "x", 1, &a, &b, &c, &d), BACKEND_UNKNOWN_DEVICETYPE);
    // Only 1 and 2 are accepted as directions; 0, 3 and -1 cover both sides of that range.
    EXPECT_EQ(p.closeDevice(backend, 0, "x", 1), BACKEND_UNKNOWN_DEVICETYPE);
    EXPECT_EQ(p.startDevice(backend, 3, "x", 1), BACKEND_UNKNOWN_DEVICETYPE);
    EXPECT_EQ(p.stopDevice(backend, -1, "x", 1), BACKEND_UNKNOWN_DEVICETYPE);
    // Then the lock, before null out-pointers.
    EXPECT_EQ(p.openDevice(backend, 1, "x", 1, nullptr, nullptr, nullptr, nullptr),
              BACKEND_CALL_OUT_OF_ORDER);
    EXPECT_EQ(p.closeDevice(backend, 2, "x", 1), BACKEND_CALL_OUT_OF_ORDER);
    EXPECT_EQ(p.startDevice(backend, 1, "x", 1), BACKEND_CALL_OUT_OF_ORDER);
    EXPECT_EQ(p.stopDevice(backend, 2, "x", 1), BACKEND_CALL_OUT_OF_ORDER);
    EXPECT_EQ(p.associateAECDevice(backend, "x", nullptr, 1, &a, &b, &c, &d),
              BACKEND_CALL_OUT_OF_ORDER);

    ASSERT_EQ(p.lockDSP(backend), 0);
    EXPECT_EQ(p.openDevice(backend, 1, "x", 1, &a, nullptr, &c, &d), BACKEND_INVALID_PARAM);
    EXPECT_EQ(p.openDevice(backend, 2, nullptr, 1, &a, &b, &c, &d), BACKEND_INVALID_PARAM);
    EXPECT_EQ(p.closeDevice(backend, 1, "x", 1), BACKEND_DEVICE_NOT_OPEN);
    // With the lock held, a null id counts as a device that is not open, not as an invalid
    // parameter.
    EXPECT_EQ(p.closeDevice(backend, 1, nullptr, 1), BACKEND_DEVICE_NOT_OPEN);
    EXPECT_EQ(p.startDevice(backend, 2, nullptr, 1), BACKEND_DEVICE_NOT_OPEN);
    EXPECT_EQ(p.stopDevice(backend, 1, "x", 1), BACKEND_DEVICE_NOT_OPEN);
    // The search for the open device decides before the null out-pointers do.
    EXPECT_EQ(p.associateAECDevice(backend, "x", nullptr, 1, nullptr, nullptr, nullptr, nullptr),
              BACKEND_DEVICE_NOT_OPEN);
    EXPECT_EQ(p.associateAECDevice(backend, nullptr, "y", 1, &a, &b, &c, &d),
              BACKEND_DEVICE_NOT_OPEN);
    // An endpoint that does not exist cannot be opened.
    int32_t opened = p.openDevice(backend, 1, "no such endpoint", 1, &a, &b, &c, &d);
    // The exact code is left open; it must be negative and show that the call got past the
    // argument and lock checks.
    EXPECT_LT(opened, 0);
    EXPECT_NE(opened, BACKEND_INVALID_PARAM);
    EXPECT_NE(opened, BACKEND_CALL_OUT_OF_ORDER);
    EXPECT_EQ(p.unlockDSP(backend), 0);
    EXPECT_EQ(p.waitForClosedDevices(backend), 0);

    std::lock_guard<std::mutex> guard(log.mutex);
    ASSERT_FALSE(log.lines.empty());
    // The first call above was refused for its direction, yet its entry line is expected at the
    // front, so logging precedes the checks. The device id serves as the source.
    EXPECT_EQ(log.lines.front().message, "WAS::openDevice-enter");
    EXPECT_EQ(log.lines.front().source, "x");
    EXPECT_EQ(log.lines.front().level, LOG_LEVEL_DEBUG);
}

TEST_F(BoundaryBackend, EnumerationChecksDirectionAndArguments) {
    SoundDeviceInfo info;
    // A fill pattern makes any write to idLength by the refused calls visible below.
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(p.getDefaultDevice(backend, 0, &info), BACKEND_UNKNOWN_DEVICETYPE);
    EXPECT_EQ(p.getDefaultDevice(backend, 1, nullptr), BACKEND_INVALID_PARAM);
    EXPECT_EQ(static_cast<unsigned char>(info.idLength), 0x5A);
    auto never = [](const SoundDeviceInfo*, void* user) { ++*static_cast<int*>(user); };
    int calls = 0;
    EXPECT_EQ(p.enumDevices(backend, 3, never, &calls), BACKEND_UNKNOWN_DEVICETYPE);
    EXPECT_EQ(p.enumDevices(backend, 2, nullptr, &calls), BACKEND_INVALID_PARAM);
    EXPECT_EQ(calls, 0);
}

TEST_F(Boundary, TwoBackendsLiveSideBySide) {
    // All callbacks are null here, which initialize accepts; it refuses only a null pointer to the
    // record.
    SoundBackendCallbacks callbacks = {};
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(p.initialize(&first, &callbacks), 0);
    ASSERT_EQ(p.initialize(&second, &callbacks), 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(p.lockDSP(first), 0);
    // The second backend's lock is its own.
    EXPECT_EQ(p.lockDSP(second), 0);
    EXPECT_EQ(p.unlockDSP(second), 0);
    EXPECT_EQ(p.unlockDSP(first), 0);
    // Finalizing one backend must leave the other intact, so that its own finalize still returns
    // 0.
    EXPECT_EQ(p.finalize(second), 0);
    EXPECT_EQ(p.finalize(first), 0);
}

}  // namespace

// Streams that Wine's WASAPI loses, and streams opened and closed many
// times, on the private PulseAudio server of scripts/audio-env.sh:
//
//   - A playback stream whose null sink is unloaded (Wine fails it about a
//     second later with 0x88890004), and capture, playback and echo
//     streams under a server that is frozen (SIGSTOP) and then killed:
//     every stream that fails gives the host exactly one event
//     DeviceStateChanged with value 8 for its device id, none of the
//     plug-in's device threads spins meanwhile, close and finalize return,
//     and once the server is back the same device ids open and stream
//     again. Repeated as often as fits a bounded time; the figures (events,
//     CPU of the device threads, of the busiest other thread and of the
//     process) are printed. The device threads are told from Wine's own by
//     their descriptions; only theirs are checked (a busy thread of Wine's
//     is named, not blamed on the plug-in), and a thread found busy is
//     sampled for where it runs.
//   - Capture and playback opened, started, stopped and closed again and
//     again: the process's threads and handles come back to where they
//     were after the first cycle.
//
// The test controls the server through `audio-env.sh pulse` (path in
// WAS_AUDIO_CTL) and pactl, started through /bin/sh.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/e2e_unix_process.h"
#include "e2e/e2e_watchdog.h"
#include "procfig/process_figures.h"
#include "support/wait_limit.h"

namespace {

using e2e::pulse;
using e2e::returnsWithin;
using e2e::ServerBack;
using e2e::StreamFormat;

constexpr uint32_t kCaptureContextId = 9101;
constexpr uint32_t kPlaybackContextId = 9102;
// How long the devices may take to open again after a server restart.
constexpr DWORD kReconnectMs = test::kWaitLimitMs;
// A device thread that waits for its stream uses next to no CPU (1-2 % of
// a core); one that spins uses what the machine gives it: a whole core
// when idle, a quarter on a loaded one. The bound lies far from both: this
// share, or half of what a spinning thread gets (spinningThreadShare),
// whichever is lower; a spinning thread must get at least twice this floor.
constexpr double kSpinShare = 0.3;
constexpr double kSpinFloor = 0.1;

struct Event {
    uint32_t kind;
    std::string id;
    uint32_t value;
};

// What the host's callbacks saw. The audio callbacks count and signal
// `progress`; the event callback records and signals `eventArrived`.
struct Host {
    std::atomic<uint64_t> captures{0}, spans{0}, echoes{0};
    HANDLE progress = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE eventArrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::mutex mutex;
    std::vector<Event> events;
    std::vector<std::string> errors;  // log lines of levels 0 and 1

    ~Host() {
        CloseHandle(progress);
        CloseHandle(eventArrived);
    }

    size_t eventsFor(const std::string& id, uint32_t kind, uint32_t value) {
        std::lock_guard<std::mutex> guard(mutex);
        return std::count_if(events.begin(), events.end(), [&](const Event& e) {
            return e.id == id && e.kind == kind && e.value == value;
        });
    }
    std::string describeEvents() {
        std::lock_guard<std::mutex> guard(mutex);
        std::string text;
        for (const Event& e : events)
            text += " (" + std::to_string(e.kind) + ", " + e.id + ", " +
                    std::to_string(e.value) + ")";
        return text.empty() ? " none" : text;
    }
    // The error lines so far, each once, with how often it came.
    std::string describeErrors() {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> seen;
        std::string text;
        for (const std::string& line : errors) {
            if (std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
            seen.push_back(line);
            text += "\n    " + line + " (x" +
                    std::to_string(std::count(errors.begin(), errors.end(), line)) + ")";
        }
        return text;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex);
        events.clear();
        errors.clear();
        captures = spans = echoes = 0;
    }
};

void onEvent(void* context, uint32_t kind, const char* id, uint32_t value) {
    auto* host = static_cast<Host*>(context);
    {
        std::lock_guard<std::mutex> guard(host->mutex);
        host->events.push_back({kind, id ? id : "(null)", value});
    }
    SetEvent(host->eventArrived);
}

int32_t onPlayback(void* context, const char*, AudioBufferRecord* record) {
    auto* host = static_cast<Host*>(context);
    ++host->spans;
    SetEvent(host->progress);
    return static_cast<int32_t>(record->frameCount);  // the silence given
}

void onCapture(void* context, const char*, AudioBufferRecord*,
               AudioBufferRecord* echo) {
    auto* host = static_cast<Host*>(context);
    ++host->captures;
    if (echo) ++host->echoes;
    SetEvent(host->progress);
}

// "module+0xoffset" of an address, or where no module lies.
std::string codeAt(DWORD64 address) {
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH] = L"";
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(address), &module) ||
        !GetModuleFileNameW(module, path, MAX_PATH))
        return "outside any module";
    const wchar_t* file = std::wcsrchr(path, L'\\');
    char text[MAX_PATH + 32];
    std::snprintf(text, sizeof text, "%ls+0x%llx", file ? file + 1 : path,
                  static_cast<unsigned long long>(address -
                                                  reinterpret_cast<DWORD64>(module)));
    return text;
}

// The module of an address, "" where none lies.
std::string moduleAt(DWORD64 address) {
    const std::string code = codeAt(address);
    return code == "outside any module" ? "" : code.substr(0, code.find('+'));
}

// NtQueryInformationThread (ntdll, looked up once): true on success.
bool queryThread(HANDLE thread, int infoClass, void* info, ULONG size) {
    using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    return query && query(thread, infoClass, info, size, nullptr) == 0;
}

// Who a thread of this process is: its description (the plug-in names its
// device threads "WAS capture", "WAS playback" and "WAS echo reference";
// Wine names its own, e.g. "audio_client_timer" for a stream's timer),
// else the file of the module its start address lies in. Read while the
// thread runs: an ended thread is "ended".
std::string whoIs(DWORD id) {
    const std::string number = " (thread " + std::to_string(id) + ")";
    was::Handle thread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, id));
    if (!thread) return "ended" + number;
    using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR description = nullptr;
    std::string text;
    if (describe && SUCCEEDED(describe(thread.Get(), &description)) && description)
        for (const wchar_t* c = description; *c; ++c)
            text += *c < 128 ? static_cast<char>(*c) : '?';
    if (description) LocalFree(description);
    if (text.empty()) {
        void* start = nullptr;  // ThreadQuerySetWin32StartAddress
        queryThread(thread.Get(), 9, &start, sizeof start);
        const std::string module = moduleAt(reinterpret_cast<DWORD64>(start));
        text = "unnamed, started in " + (module.empty() ? "no module" : module);
    }
    return text + number;
}

// One of the plug-in's device threads (by its description).
bool isDeviceThread(DWORD id) { return whoIs(id).rfind("WAS ", 0) == 0; }

std::vector<DWORD> deviceThreads(const std::vector<DWORD>& threads) {
    std::vector<DWORD> devices;
    std::copy_if(threads.begin(), threads.end(), std::back_inserter(devices),
                 isDeviceThread);
    return devices;
}

// The first three callers outside the system's modules (ntdll,
// kernelbase, kernel32, win32u, msvcrt) of the place `context` stands at,
// found by unwinding `stack`: a copy of the stack from context.Rsp up, so
// that the unwind reads no memory the thread may be changing.
std::string callersOf(CONTEXT context, const std::vector<DWORD64>& stack) {
    static const char* const kSystem[] = {"ntdll.dll", "kernelbase.dll", "kernel32.dll",
                                          "win32u.dll", "msvcrt.dll"};
    const DWORD64 original = context.Rsp;
    const DWORD64 copy = reinterpret_cast<DWORD64>(stack.data());
    const DWORD64 size = stack.size() * sizeof stack[0];
    // Stack addresses in the registers are moved into the copy.
    auto relocate = [&](DWORD64* reg) {
        if (*reg >= original && *reg < original + size) *reg = *reg - original + copy;
    };
    relocate(&context.Rsp);
    relocate(&context.Rbp);
    std::string callers;
    int found = 0;
    for (int frame = 0; frame < 64 && found < 3; ++frame) {
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
        if (function) {
            void* handlerData = nullptr;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context,
                             &handlerData, &establisher, nullptr);
        } else if (context.Rsp >= copy && context.Rsp + 8 <= copy + size) {
            // A leaf function: the return address is on top.
            context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
            context.Rsp += 8;
        } else {
            break;
        }
        relocate(&context.Rbp);
        if (context.Rip < 0x10000 || context.Rsp < copy || context.Rsp >= copy + size) break;
        const std::string module = moduleAt(context.Rip);
        if (module.empty() ||
            std::any_of(std::begin(kSystem), std::end(kSystem), [&](const char* name) {
                return _stricmp(name, module.c_str()) == 0;
            }))
            continue;
        callers += (callers.empty() ? "" : " < ") + codeAt(context.Rip);
        ++found;
    }
    return callers.empty() ? "no caller found" : callers;
}

// Where a busy thread runs: its instruction pointer and the top of its
// stack read `samples` times (the thread suspended for each read only),
// each place, with its callers outside the system's modules, and how often
// it came, the most frequent first.
std::string whereIs(DWORD id, int samples = 20) {
    was::Handle thread(OpenThread(
        THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, id));
    // The top of its stack, from its NT_TIB (ThreadBasicInformation: the
    // TEB's address follows the exit status). Read with plain loads while
    // it is suspended: a system call could wait for a lock it holds.
    struct {
        LONG exitStatus;
        const NT_TIB* teb;
        void* rest[4];
    } basic = {};
    DWORD64 stackBase = 0;
    if (thread && queryThread(thread.Get(), 0, &basic, sizeof basic) && basic.teb)
        stackBase = reinterpret_cast<DWORD64>(basic.teb->StackBase);
    std::vector<std::pair<std::string, int>> places;
    for (int i = 0; thread && i < samples; ++i) {
        if (i) Sleep(5);  // spreads the samples over the thread's loop
        if (SuspendThread(thread.Get()) == static_cast<DWORD>(-1)) break;
        alignas(16) CONTEXT context = {};
        context.ContextFlags = CONTEXT_FULL;
        const BOOL read = GetThreadContext(thread.Get(), &context);
        std::vector<DWORD64> stack;
        if (read && stackBase > context.Rsp) {
            stack.resize(std::min<DWORD64>(8192, (stackBase - context.Rsp) / 8));
            std::memcpy(stack.data(), reinterpret_cast<const void*>(context.Rsp),
                        stack.size() * sizeof stack[0]);
        }
        ResumeThread(thread.Get());
        // Looked up after the resume: the thread may hold the loader lock.
        if (!read) break;
        const std::string place = codeAt(context.Rip) + " from " + callersOf(context, stack);
        auto known = std::find_if(places.begin(), places.end(),
                                  [&](const auto& p) { return p.first == place; });
        if (known == places.end())
            places.push_back({place, 1});
        else
            ++known->second;
    }
    std::sort(places.begin(), places.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& [place, count] : places)
        text += (text.empty() ? "" : ", ") + place + " x" + std::to_string(count);
    return text.empty() ? "not sampled" : text;
}

// CPU use of threads over an interval of wall time.
struct ThreadCpu {
    std::vector<DWORD> ids;
    std::vector<double> start;
    double processStart = 0;
    ULONGLONG wallStart = 0;

    void begin(const std::vector<DWORD>& threads) {
        ids = threads;
        start.clear();
        for (DWORD id : ids) start.push_back(procfig::threadCpuSeconds(id));
        processStart = procfig::processCpuSeconds();
        wallStart = GetTickCount64();
    }
    // The largest share of the interval one of the threads used, and the
    // process's share; threads that ended count as idle. `busiest` (when
    // given) is the thread with the largest share, 0 when none used any.
    void end(double* maxThread, double* process, DWORD* busiest = nullptr) const {
        const double wall = std::max(1e-3, (GetTickCount64() - wallStart) / 1000.0);
        *maxThread = 0;
        DWORD busiestId = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            const double now = procfig::threadCpuSeconds(ids[i]);
            if (now >= 0 && start[i] >= 0 && (now - start[i]) / wall > *maxThread) {
                *maxThread = (now - start[i]) / wall;
                busiestId = ids[i];
            }
        }
        *process = (procfig::processCpuSeconds() - processStart) / wall;
        if (busiest) *busiest = busiestId;
    }
};

// The share ThreadCpu reports for a thread that spins for 300 ms: the
// check that the thread figures can tell a spin at all.
double spinningThreadShare() {
    std::atomic<bool> stop{false};
    struct Spin {
        static DWORD WINAPI run(void* flag) {
            while (!static_cast<std::atomic<bool>*>(flag)->load()) {
            }
            return 0;
        }
    };
    DWORD id = 0;
    was::Handle thread(CreateThread(nullptr, 0, &Spin::run, &stop, 0, &id));
    if (!thread) return -1;
    ThreadCpu cpu;
    cpu.begin({id});
    Sleep(300);  // the interval over which CPU time is measured
    double share = 0, process = 0;
    cpu.end(&share, &process);
    stop = true;
    WaitForSingleObject(thread.Get(), INFINITE);
    return share;
}

std::vector<DWORD> newThreads(const std::vector<DWORD>& before) {
    std::vector<DWORD> added;
    for (DWORD id : procfig::threadIds())
        if (std::find(before.begin(), before.end(), id) == before.end())
            added.push_back(id);
    return added;
}

class LostDevices : public e2e::PluginTest {
protected:
    void SetUp() override {
        e2e::PluginTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!std::getenv("WAS_AUDIO_CTL"))
            GTEST_SKIP() << "WAS_AUDIO_CTL is not set (scripts/audio-env.sh)";
        ASSERT_EQ(initialize(&host_, onEvent, onPlayback, onCapture, e2e::keepErrors<Host>),
                  BACKEND_OK);
    }
    void TearDown() override {
        if (backend_) finalizeWithin();
    }

    void finalizeWithin() {
        int32_t result = BACKEND_UNKNOWN;
        returnsWithin("finalize", [&] { result = plugin_.finalize(backend_); });
        backend_ = nullptr;
        EXPECT_EQ(result, BACKEND_OK);
    }

    // Waits until every stream of the set has had `count` more callbacks.
    bool streams(bool capture, bool playback, bool echo, uint64_t count,
                 DWORD timeoutMs) {
        const uint64_t c = host_.captures, s = host_.spans, e = host_.echoes;
        const ULONGLONG end = GetTickCount64() + timeoutMs;
        for (;;) {
            if ((!capture || host_.captures >= c + count) &&
                (!playback || host_.spans >= s + count) &&
                (!echo || host_.echoes >= e + count))
                return true;
            const ULONGLONG now = GetTickCount64();
            if (now >= end) return false;
            WaitForSingleObject(host_.progress, static_cast<DWORD>(end - now));
        }
    }

    // Waits until `id` has had an event (4, 8).
    bool failedEvent(const std::string& id, DWORD timeoutMs) {
        const ULONGLONG end = GetTickCount64() + timeoutMs;
        while (host_.eventsFor(id, DEVICE_EVENT_DEVICE_STATE_CHANGED,
                               DEVICE_STATE_VALUE_FORMAT_CHANGED) == 0) {
            const ULONGLONG now = GetTickCount64();
            if (now >= end) return false;
            WaitForSingleObject(host_.eventArrived, static_cast<DWORD>(end - now));
        }
        return true;
    }

    // The devices of one round: a capture device (with the echo reference
    // of `echo` when given) and a playback device, opened and started
    // under the DSP lock. After a server restart Wine may need a moment to
    // reconnect, so there the open is tried again for up to `retryMs`.
    struct Round {
        std::string capture, playback, echo;
        bool echoAttached = false;
        int32_t result = BACKEND_UNKNOWN;
        int attempts = 0;
    };
    Round openAndStart(const std::string& capture, const std::string& playback,
                       const std::string& echo, DWORD retryMs = 0) {
        Round round{capture, playback, echo};
        const ULONGLONG end = GetTickCount64() + retryMs;
        do {
            if (round.attempts++ > 0) Sleep(100);  // Wine reconnects on its own clock
            round.result = openOnce(&round);
        } while (round.result != BACKEND_OK && GetTickCount64() < end);
        return round;
    }
    int32_t openOnce(Round* round) {
        StreamFormat format;
        EXPECT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
        int32_t result = BACKEND_OK;
        bool captureOpen = false, playbackOpen = false;
        if (!round->capture.empty()) {
            result = open(DEVICE_DIRECTION_CAPTURE, round->capture,
                          kCaptureContextId, &format);
            captureOpen = result == BACKEND_OK;
        }
        if (result == BACKEND_OK && captureOpen && !round->echo.empty()) {
            StreamFormat echo;
            uint32_t echoId = 0;
            const int32_t attached = plugin_.associateAECDevice(
                backend_, round->capture.c_str(), round->echo.c_str(),
                kCaptureContextId, &echo.channels, &echo.bits, &echo.rate,
                &echoId);
            // Wine 8 has no loopback capture service: -128.
            round->echoAttached = attached == BACKEND_OK;
            if (attached != BACKEND_OK && attached != BACKEND_GET_CAPTURECLIENT)
                result = attached;
        }
        if (result == BACKEND_OK && !round->playback.empty()) {
            result = open(DEVICE_DIRECTION_PLAYBACK, round->playback,
                          kPlaybackContextId, &format);
            playbackOpen = result == BACKEND_OK;
        }
        if (result == BACKEND_OK && captureOpen)
            result = plugin_.startDevice(backend_, DEVICE_DIRECTION_CAPTURE,
                                         round->capture.c_str(), kCaptureContextId);
        if (result == BACKEND_OK && playbackOpen)
            result = plugin_.startDevice(backend_, DEVICE_DIRECTION_PLAYBACK,
                                         round->playback.c_str(), kPlaybackContextId);
        if (result != BACKEND_OK) {
            if (captureOpen) expectClosed(DEVICE_DIRECTION_CAPTURE, round->capture,
                                          kCaptureContextId);
            if (playbackOpen) expectClosed(DEVICE_DIRECTION_PLAYBACK, round->playback,
                                           kPlaybackContextId);
        }
        EXPECT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
        return result;
    }

    // Stops and closes what openAndStart opened, under the watchdog. The
    // stop's result is not looked at: a device that failed has ended on its
    // own.
    void closeWithin(const Round& round) {
        returnsWithin("stop and close", [&] {
            EXPECT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
            if (!round.capture.empty()) {
                plugin_.stopDevice(backend_, DEVICE_DIRECTION_CAPTURE,
                                   round.capture.c_str(), kCaptureContextId);
                expectClosed(DEVICE_DIRECTION_CAPTURE, round.capture, kCaptureContextId);
            }
            if (!round.playback.empty()) {
                plugin_.stopDevice(backend_, DEVICE_DIRECTION_PLAYBACK,
                                   round.playback.c_str(), kPlaybackContextId);
                expectClosed(DEVICE_DIRECTION_PLAYBACK, round.playback,
                             kPlaybackContextId);
            }
            EXPECT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
            EXPECT_EQ(plugin_.waitForClosedDevices(backend_), BACKEND_OK);
        });
    }

    // CPU over `ms` of the plug-in's device threads `devices` (what the
    // checks look at) and of every other thread of the process (Wine's
    // own among them: named in the figures, never blamed on the plug-in).
    // A thread at `bound` or above is sampled for where it runs.
    struct Idle {
        double device = 0, other = 0, process = 0;
        std::string busiestDevice = "none", busiestOther = "none";
    };
    static Idle idleOver(const std::vector<DWORD>& devices, DWORD ms, double bound) {
        std::vector<DWORD> others;
        for (DWORD id : procfig::threadIds())
            if (std::find(devices.begin(), devices.end(), id) == devices.end())
                others.push_back(id);
        ThreadCpu mine, theirs;
        mine.begin(devices);
        theirs.begin(others);
        Sleep(ms);  // the interval over which CPU time is measured
        Idle idle;
        double unused = 0;
        DWORD device = 0, other = 0;
        mine.end(&idle.device, &idle.process, &device);
        theirs.end(&idle.other, &unused, &other);
        auto name = [&](DWORD id, double share) {
            if (!id) return std::string("none");
            return whoIs(id) + (share >= bound ? ", running at " + whereIs(id) : "");
        };
        idle.busiestDevice = name(device, idle.device);
        idle.busiestOther = name(other, idle.other);
        return idle;
    }
    static std::string describe(const Idle& idle) {
        return "busiest device thread " + percent(idle.device) + " (" +
               idle.busiestDevice + "), busiest other thread " + percent(idle.other) +
               " (" + idle.busiestOther + "), process " + percent(idle.process);
    }
    static std::string percent(double share) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f %%", 100 * share);
        return text;
    }

    // Waits for the failure event of each of `ids` (`failedAfterMs`: the
    // last one's time since `start`) and then measures the threads for a
    // second (idleOver).
    Idle expectFailedAndIdle(const std::vector<std::string>& ids,
                             const std::vector<DWORD>& devices, ULONGLONG start,
                             double bound, DWORD* failedAfterMs) {
        for (const std::string& id : ids)
            EXPECT_TRUE(failedEvent(id, test::kWaitLimitMs))
                << "no event (4, 8) for " << id << "; events:" << host_.describeEvents();
        *failedAfterMs = static_cast<DWORD>(GetTickCount64() - start);
        return idleOver(devices, 1000, bound);
    }

    Host host_;
};

// The null sink of a running playback stream goes away; the server is
// then restarted so that every sink is back in its place and order.
TEST_F(LostDevices, PlaybackWhoseSinkIsUnloadedFailsOnce) {
    const std::string headset = endpointId(DEVICE_DIRECTION_PLAYBACK, e2e::kHeadset);
    ASSERT_NE(headset, "");
    const std::vector<DWORD> before = procfig::threadIds();
    Round round = openAndStart("", headset, "");
    ASSERT_EQ(round.result, BACKEND_OK);
    ASSERT_TRUE(streams(false, true, false, 5, test::kWaitLimitMs)) << "playback does not stream";
    const std::vector<DWORD> devices = deviceThreads(newThreads(before));
    EXPECT_EQ(devices.size(), 1u) << "the playback thread, by its description";

    const ULONGLONG unloaded = GetTickCount64();
    ASSERT_EQ(e2e::runUnix("pactl unload-module $(pactl list short modules | "
                           "awk '/sink_name=headset /{print $1}')",
                           "was-lost-unload", test::kWaitLimitMs),
              0);
    DWORD failedAfter = 0;
    const Idle idle = expectFailedAndIdle({headset}, devices, unloaded, kSpinShare, &failedAfter);
    closeWithin(round);
    finalizeWithin();
    std::printf("lost sink: event %lu ms after the unload began; events:%s; over 1 s after it: %s\n",
                static_cast<unsigned long>(failedAfter), host_.describeEvents().c_str(),
                describe(idle).c_str());
    EXPECT_EQ(host_.eventsFor(headset, DEVICE_EVENT_DEVICE_STATE_CHANGED,
                              DEVICE_STATE_VALUE_FORMAT_CHANGED),
              1u);
    EXPECT_LT(idle.device, kSpinShare) << describe(idle);

    ServerBack server{true};
    ASSERT_EQ(pulse("kill"), 0);
    ASSERT_EQ(server.start(), 0);
    ASSERT_EQ(plugin_.initialize(&backend_, &callbacks_), BACKEND_OK);
    host_.clear();
    round = openAndStart("", headset, "", kReconnectMs);
    ASSERT_EQ(round.result, BACKEND_OK) << "after " << round.attempts << " attempts";
    EXPECT_TRUE(streams(false, true, false, 5, test::kWaitLimitMs)) << "no playback after the restart";
    closeWithin(round);
    EXPECT_EQ(host_.describeEvents(), " none");
}

// Capture of the Microphone with the loopback of Speakers as echo
// reference (where Wine has loopback capture) and playback to Headset;
// the server is frozen, killed and started again, round after round.
TEST_F(LostDevices, StreamsOfAFrozenThenKilledServerFailOnceAndReopen) {
    const std::string mic = endpointId(DEVICE_DIRECTION_CAPTURE, e2e::kMicrophone);
    const std::string headset = endpointId(DEVICE_DIRECTION_PLAYBACK, e2e::kHeadset);
    const std::string speakers = endpointId(DEVICE_DIRECTION_PLAYBACK, e2e::kSpeakers);
    ASSERT_NE(mic, "");
    ASSERT_NE(headset, "");
    ASSERT_NE(speakers, "");

    const double spin = spinningThreadShare();
    ASSERT_GT(spin, 2 * kSpinFloor) << "thread CPU times do not show a spinning thread";
    const double spinBound = std::min(kSpinShare, spin / 2);

    constexpr int kRounds = 20;
    constexpr ULONGLONG kBudgetMs = 90000;
    const ULONGLONG begin = GetTickCount64();
    int rounds = 0;
    double worstThread = 0, worstFrozenThread = 0, worstProcess = 0;
    Idle worstOther;  // the interval with the busiest thread not the plug-in's
    DWORD slowestFailure = 0;
    int maxAttempts = 0;
    size_t echoEvents = 0;
    bool echo = false;
    for (;;) {
        if (!backend_) {
            ASSERT_EQ(plugin_.initialize(&backend_, &callbacks_), BACKEND_OK);
        }
        host_.clear();
        const std::vector<DWORD> before = procfig::threadIds();
        const Round round = openAndStart(mic, headset, speakers, kReconnectMs);
        ASSERT_EQ(round.result, BACKEND_OK)
            << "round " << rounds << ", after " << round.attempts << " attempts";
        maxAttempts = std::max(maxAttempts, round.attempts);
        echo = round.echoAttached;
        ASSERT_TRUE(streams(true, true, round.echoAttached, 5, test::kWaitLimitMs))
            << "round " << rounds << ": no audio (" << host_.captures << " packets, "
            << host_.spans << " spans, " << host_.echoes << " echo records)";
        const bool last = rounds == kRounds || GetTickCount64() - begin > kBudgetMs;
        if (last) {
            closeWithin(round);
            EXPECT_EQ(host_.describeEvents(), " none");
            break;
        }
        // Capture, playback and (when attached) the echo reference.
        const std::vector<DWORD> devices = deviceThreads(newThreads(before));
        EXPECT_EQ(devices.size(), round.echoAttached ? 3u : 2u)
            << "device threads found by their description";

        ServerBack server{true};
        ASSERT_EQ(pulse("freeze"), 0);
        const Idle frozen = idleOver(devices, 500, spinBound);  // the server stays frozen this long
        const ULONGLONG killed = GetTickCount64();
        ASSERT_EQ(pulse("kill"), 0);

        DWORD failedAfter = 0;
        const Idle failed = expectFailedAndIdle({mic, headset}, devices, killed, spinBound,
                                                &failedAfter);
        closeWithin(round);
        finalizeWithin();
        ++rounds;
        SCOPED_TRACE("round " + std::to_string(rounds) + ", events:" +
                     host_.describeEvents());
        EXPECT_EQ(host_.eventsFor(mic, DEVICE_EVENT_DEVICE_STATE_CHANGED,
                                  DEVICE_STATE_VALUE_FORMAT_CHANGED), 1u);
        EXPECT_EQ(host_.eventsFor(headset, DEVICE_EVENT_DEVICE_STATE_CHANGED,
                                  DEVICE_STATE_VALUE_FORMAT_CHANGED), 1u);
        // The echo reference does not fail when its endpoint goes (it keeps
        // polling); should its GetBuffer fail, that is one event at most.
        const size_t forSpeakers = host_.eventsFor(
            speakers, DEVICE_EVENT_DEVICE_STATE_CHANGED, DEVICE_STATE_VALUE_FORMAT_CHANGED);
        EXPECT_LE(forSpeakers, 1u);
        echoEvents += forSpeakers;
        EXPECT_LT(frozen.device, spinBound)
            << "while the server was frozen: " << describe(frozen);
        EXPECT_LT(failed.device, spinBound)
            << "after the streams failed: " << describe(failed);
        worstThread = std::max(worstThread, failed.device);
        worstFrozenThread = std::max(worstFrozenThread, frozen.device);
        if (failed.other > worstOther.other) worstOther = failed;
        if (frozen.other > worstOther.other) worstOther = frozen;
        worstProcess = std::max({worstProcess, failed.process, frozen.process});
        slowestFailure = std::max(slowestFailure, failedAfter);
        if (rounds == 1 || HasFailure())
            std::printf("lost server: round %d, errors logged:%s\n", rounds,
                        host_.describeErrors().c_str());
        if (HasFailure()) break;
        ASSERT_EQ(server.start(), 0);
    }
    std::printf(
        "lost server: %d rounds of freeze (0.5 s), kill and restart in %.1f s "
        "(echo reference %s, %zu echo events); each round one event (4, 8) for "
        "the capture and the playback device, the slowest %lu ms after the "
        "kill; busiest device thread %.1f %% CPU while frozen, %.1f %% after "
        "the failure (a spinning thread: %.1f %%, the bound %.1f %%); busiest "
        "thread not the plug-in's %.1f %% (%s); process at most %.1f %%; "
        "reopened after at most %d attempts\n",
        rounds, (GetTickCount64() - begin) / 1000.0, echo ? "attached" : "not available",
        echoEvents, static_cast<unsigned long>(slowestFailure), 100 * worstFrozenThread,
        100 * worstThread, 100 * spin, 100 * spinBound, 100 * worstOther.other,
        worstOther.busiestOther.c_str(), 100 * worstProcess, maxAttempts);
    EXPECT_GE(rounds, 1);
}

// Capture and playback opened, started (until both have audio), stopped
// and closed, over and over, on one backend.
TEST_F(LostDevices, OpenStartStopCloseCyclesLeaveNoThreadsOrHandles) {
    const std::string mic = endpointId(DEVICE_DIRECTION_CAPTURE, e2e::kMicrophone);
    const std::string speakers = endpointId(DEVICE_DIRECTION_PLAYBACK, e2e::kSpeakers);
    ASSERT_NE(mic, "");
    ASSERT_NE(speakers, "");
    auto cycle = [&] {
        const Round round = openAndStart(mic, speakers, "");
        if (round.result != BACKEND_OK) return round.result;
        const bool flowing = streams(true, true, false, 1, test::kWaitLimitMs);
        closeWithin(round);
        return flowing ? BACKEND_OK : BACKEND_UNKNOWN;
    };
    // The first use of real audio leaves a few handles and Wine threads for
    // good, and starts the plug-in's deletion worker.
    ASSERT_EQ(cycle(), BACKEND_OK);
    const size_t threads0 = procfig::threadCount(), handles0 = procfig::handleCount();

    constexpr int kCycles = 1000;
    constexpr ULONGLONG kBudgetMs = 60000;
    const ULONGLONG begin = GetTickCount64();
    const double cpu0 = procfig::processCpuSeconds();
    int cycles = 0;
    while (cycles < kCycles && GetTickCount64() - begin < kBudgetMs) {
        ASSERT_EQ(cycle(), BACKEND_OK) << "cycle " << cycles;
        ++cycles;
    }
    const double seconds = (GetTickCount64() - begin) / 1000.0;
    const double cpu = procfig::processCpuSeconds() - cpu0;
    // Threads that were joined may take a moment to leave the snapshot.
    e2e::pollUntil([&] { return procfig::threadCount() <= threads0; });
    const size_t threads1 = procfig::threadCount(), handles1 = procfig::handleCount();
    std::printf(
        "device cycles: %d capture+playback open/start/stop/close cycles in "
        "%.1f s (%.1f ms each, process CPU %.1f %%); threads %zu -> %zu, "
        "handles %zu -> %zu; events:%s\n",
        cycles, seconds, cycles ? 1000 * seconds / cycles : 0.0,
        seconds > 0 ? 100 * cpu / seconds : 0.0, threads0,
        threads1, handles0, handles1, host_.describeEvents().c_str());
    EXPECT_GT(cycles, 0);
    EXPECT_EQ(threads1, threads0);
    EXPECT_EQ(handles1, handles0);
    EXPECT_EQ(host_.describeEvents(), " none");
}

}  // namespace

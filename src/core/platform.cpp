/*
 * Sends platform calls through process-wide atomics that a caller may override. A null override
 * falls through to the real system call, so untouched state gives normal behaviour. Faults are
 * counters that createEvent and beginThread consult through faultHit before they reach the system.
 */
#include "core/platform.h"

#include <process.h>

#include <atomic>

namespace was {

namespace {

HRESULT coCreateEnumerator(DWORD classContext, IMMDeviceEnumerator** out) {
    return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr,
                            classContext, __uuidof(IMMDeviceEnumerator),
                            reinterpret_cast<void**>(out));
}

std::atomic<EnumeratorFactory> gFactory{nullptr};

// Per point: -1 disarmed, otherwise the number of calls still to pass.
std::atomic<int> gFaults[static_cast<int>(FaultPoint::Count)] = {};
// Static storage leaves gFaults at 0, which faultHit would read as "fail the next call". Until
// this flag is set, faultHit ignores the counters altogether.
std::atomic<bool> gFaultsInitialised{false};

void initialiseFaults() {
    bool expected = false;
    // The exchange lets a single caller do the reset, so a later armFault does not wipe points
    // that are already armed.
    if (gFaultsInitialised.compare_exchange_strong(expected, true))
        for (auto& fault : gFaults) fault.store(-1);
}

struct HookSlot {
    std::atomic<Hook> hook{nullptr};
    std::atomic<void*> context{nullptr};
};
HookSlot gHooks[static_cast<int>(HookPoint::Count)];

std::atomic<LongWait> gLongWait{nullptr};
std::atomic<Counter> gCounter{nullptr};
std::atomic<int64_t> gCounterFrequency{0};

}  // namespace

DWORD waitLong(DWORD count, const HANDLE* handles) {
    LongWait wait = gLongWait.load();
    return wait ? wait(count, handles)
                : WaitForMultipleObjects(count, handles, FALSE, kLongWaitMs);
}

int64_t performanceCounter() {
    if (Counter counter = gCounter.load()) return counter();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

int64_t performanceFrequency() {
    if (gCounter.load()) return gCounterFrequency.load();
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

void setLongWait(LongWait wait) { gLongWait.store(wait); }

void setCounter(Counter counter, int64_t frequency) {
    // The frequency goes in before the counter because performanceFrequency tests gCounter first:
    // whoever sees the new counter also finds its frequency.
    gCounterFrequency.store(frequency);
    gCounter.store(counter);
}

HRESULT createDeviceEnumerator(DWORD classContext, IMMDeviceEnumerator** out) {
    EnumeratorFactory factory = gFactory.load();
    return factory ? factory(classContext, out)
                   : coCreateEnumerator(classContext, out);
}

void setEnumeratorFactory(EnumeratorFactory factory) { gFactory.store(factory); }

void armFault(FaultPoint point, int afterCalls) {
    initialiseFaults();
    gFaults[static_cast<int>(point)].store(afterCalls);
}

void disarmAllFaults() {
    initialiseFaults();
    for (auto& fault : gFaults) fault.store(-1);
}

bool faultHit(FaultPoint point) {
    if (!gFaultsInitialised.load()) return false;
    std::atomic<int>& fault = gFaults[static_cast<int>(point)];
    int remaining = fault.load();
    // A failed exchange reloads `remaining` and tries again, so concurrent calls each use up one
    // count. Armed with 2, the first two calls pass (2 to 1, 1 to 0), the third fails (0 to -1)
    // and later ones pass.
    while (remaining >= 0) {
        int next = remaining == 0 ? -1 : remaining - 1;
        if (fault.compare_exchange_weak(remaining, next)) return remaining == 0;
    }
    return false;
}

void setHook(HookPoint point, Hook hook, void* context) {
    HookSlot& slot = gHooks[static_cast<int>(point)];
    // With the hook cleared first and stored last, a thread that loads the new hook finds its
    // context already in place.
    slot.hook.store(nullptr);
    slot.context.store(context);
    slot.hook.store(hook);
}

void runHook(HookPoint point) {
    HookSlot& slot = gHooks[static_cast<int>(point)];
    if (Hook hook = slot.hook.load()) hook(slot.context.load());
}

HANDLE createEvent(FaultPoint point, bool manualReset) {
    if (faultHit(point)) {
        // Callers may read GetLastError after a null handle, so the simulated failure sets a code
        // as a real one would.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
}

HANDLE beginThread(FaultPoint point, unsigned(__stdcall* entry)(void*),
                   void* argument) {
    if (faultHit(point)) return nullptr;
    // _beginthreadex returns 0 on failure, which becomes the same null handle as an armed fault.
    // The caller has to close a real handle.
    return reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, entry, argument, 0, nullptr));
}

void describeCurrentThread(const wchar_t* description) {
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (describe) describe(GetCurrentThread(), description);
}

}  // namespace was
